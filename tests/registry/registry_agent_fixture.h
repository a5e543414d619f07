// Test support for the tool's "local" certificate mode: a temporary registry store holding the
// installed agent's settings keys in one of the states the tool must answer, and the certificate
// path the agent's first account yields.
//
// The agent keeps one subkey per account, named by the account's e-mail address, under
// HKEY_LOCAL_MACHINE "SOFTWARE\Quorvel\Salvindo\Settings\OnlineBackup\Default" and, as a fall-back,
// "...\OnlineBackup\FesAddressCache\Default" (64-bit view). The certificate of an account is
// "<online-backup folder>/Default/<e-mail>.crt".
#pragma once

#include <memory>
#include <stdexcept>

#include "../platform/registry_temp_root.h"
#include "core/types.h"
#include "file/agent_folder.h"
#include "registry/reg_key.h"

namespace KestrinTest {

inline constexpr const char16_t* kAgentSettingsKey =
    u"SOFTWARE\\Quorvel\\Salvindo\\Settings\\OnlineBackup\\Default";
inline constexpr const char16_t* kAgentCacheKey =
    u"SOFTWARE\\Quorvel\\Salvindo\\Settings\\OnlineBackup\\FesAddressCache\\Default";

enum class AgentKeys {
    Settings,      // the first key holds the account (the second one holds another)
    OnlyCache,     // only the fall-back key exists, holding the account
    Neither,       // no agent key at all
    EmptySettings, // the first key exists without any account; the fall-back holds one
};

class AgentRegistry {
public:
    // Fills a fresh store with the keys of `state`; `email` names the account that answers.
    AgentRegistry(AgentKeys state, const Common::WString& email) {
        switch (state) {
        case AgentKeys::Settings:
            Add(kAgentSettingsKey, email);
            Add(kAgentCacheKey, u"other@example.org");
            break;
        case AgentKeys::OnlyCache: Add(kAgentCacheKey, email); break;
        case AgentKeys::Neither: break;
        case AgentKeys::EmptySettings:
            Add(kAgentSettingsKey, Common::WString());
            Add(kAgentCacheKey, email);
            break;
        }
    }

    // The path of the agent's certificate for an account.
    static Common::WString CertificatePath(const Common::WString& email) {
        return FileUtils::GetOnlineBackupDirectory() + u"/Default/" + email + u".crt";
    }

    const RegistryTempRoot& Store() const { return m_store; }

private:
    // Creates `key` and, unless `account` is empty, the account's subkey with a value in it.
    void Add(const Common::WString& key, const Common::WString& account) {
        std::unique_ptr<Common::RegKey> root, created, subkey;
        if (!Common::MakeRootRegKey(Windows::HKEY_LOCAL_MACHINE, nullptr, false, 0, root).IsSuccess() ||
            !root->CreateSubkey(key, created).IsSuccess())
            throw std::runtime_error("cannot create the agent key");
        if (account.empty()) return;
        std::unique_ptr<Common::RegValue> value;
        if (!created->CreateSubkey(account, subkey).IsSuccess() ||
            !subkey->CreateValue(u"Host", value).IsSuccess() ||
            !value->SetValue(Common::WString(u"storage.example.org"), false).IsSuccess())
            throw std::runtime_error("cannot create the agent account");
    }

    RegistryTempRoot m_store;
};

} // namespace KestrinTest
