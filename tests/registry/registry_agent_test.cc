// The agent's settings keys as the tool's "local" certificate mode walks them: the first key's
// subkey iterator, else the fall-back key's, then the first subkey's name.
#include <gtest/gtest.h>

#include "core/text_conversion.h"
#include "registry_agent_fixture.h"

using namespace KestrinTest;
using Common::WString;

namespace {

struct Lookup {
    Common::Error firstFailure;  // of the first key, empty when it opened
    Common::Error secondFailure; // of the fall-back key, when it was tried
    bool keyFound = false;       // one of the keys opened
    WString account;             // the first subkey's name, empty when there is none
};

Lookup FindAccount() {
    Lookup result;
    std::unique_ptr<Common::RegKey::KeyIterator> it;
    result.firstFailure =
        Common::OpenRegSubkeyIterator(Windows::HKEY_LOCAL_MACHINE, kAgentSettingsKey, it, true);
    if (!result.firstFailure.IsSuccess()) {
        result.secondFailure =
            Common::OpenRegSubkeyIterator(Windows::HKEY_LOCAL_MACHINE, kAgentCacheKey, it, true);
        if (!result.secondFailure.IsSuccess()) return result;
    }
    result.keyFound = true;
    if (std::unique_ptr<Common::RegKey> key = it->GetKey()) {
        EXPECT_TRUE(key->GetName(result.account).IsSuccess());
    }
    return result;
}

std::string U8(const WString& text) { return Common::UnicodeToUtf8(text); }

TEST(AgentRegistry, FirstKeyPresent) {
    AgentRegistry agent(AgentKeys::Settings, u"user@example.com");
    const Lookup found = FindAccount();
    EXPECT_TRUE(found.firstFailure.IsSuccess());
    EXPECT_EQ(U8(found.account), "user@example.com");
    EXPECT_EQ(U8(AgentRegistry::CertificatePath(found.account)),
              "/var/lib/Quorvel/Salvindo/OnlineBackup/Default/user@example.com.crt");
}

TEST(AgentRegistry, OnlyTheSecondKeyPresent) {
    AgentRegistry agent(AgentKeys::OnlyCache, u"cached@example.com");
    const Lookup found = FindAccount();
    EXPECT_EQ(found.firstFailure.GetCode(), Common::RegistryError::kSubkeyNotFound);
    EXPECT_TRUE(found.secondFailure.IsSuccess());
    EXPECT_EQ(U8(found.account), "cached@example.com");
    EXPECT_EQ(U8(AgentRegistry::CertificatePath(found.account)),
              "/var/lib/Quorvel/Salvindo/OnlineBackup/Default/cached@example.com.crt");
}

TEST(AgentRegistry, NeitherKeyPresent) {
    AgentRegistry agent(AgentKeys::Neither, u"user@example.com");
    const Lookup found = FindAccount();
    EXPECT_FALSE(found.keyFound);
    for (const auto& [failure, path] :
         {std::pair{found.firstFailure, kAgentSettingsKey}, std::pair{found.secondFailure, kAgentCacheKey}}) {
        EXPECT_EQ(failure.GetCode(), Common::RegistryError::kSubkeyNotFound);
        EXPECT_EQ(U8(failure.GetWString("name")), U8(path));
        EXPECT_EQ(U8(failure.GetWString("path")), "");
    }
}

TEST(AgentRegistry, EmptyFirstKeyHasNoAccountAndNoFallBack) {
    AgentRegistry agent(AgentKeys::EmptySettings, u"cached@example.com");
    const Lookup found = FindAccount();
    EXPECT_TRUE(found.firstFailure.IsSuccess());
    EXPECT_TRUE(found.keyFound);
    EXPECT_TRUE(found.account.empty()); // the first key opened, so the second is not tried
}

} // namespace
