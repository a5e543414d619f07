// Explicit access lists for the registry, and their application to keys of the store.
#include "registry/explicit_acl.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform/registry_temp_root.h"
#include "core/thread/thread_token.h"
#include "file/security_descriptor.h"
#include "platform/last_error.h"
#include "registry/registry.h"

namespace {

namespace fs = std::filesystem;
using Windows::ExplicitAclSecurityAttributes;

// Reads the built bytes back through the library's parser, so the tests check the descriptor
// itself and not the entries handed in. A failed parse is reported but does not stop the caller.
SecurityDescriptorParts Parse(const ExplicitAclSecurityAttributes& acl) {
    SecurityDescriptorParts parts;
    EXPECT_TRUE(ParseSecurityDescriptor(acl.Descriptor().data(), acl.Descriptor().size(), parts));
    return parts;
}

TEST(ExplicitAcl, CurrentUserAndSidTexts) {
    // The three spellings show that the word for the current user is matched without regard to
    // case.
    for (const Common::WChar* me : {u"!CurUser", u"!curuser", u"!CURUSER"}) {
        const ExplicitAclSecurityAttributes acl({{me, 0xF003F, Windows::CONTAINER_INHERIT_ACE},
                                                 {u"S-1-5-32-544", 0x20019, Windows::OBJECT_INHERIT_ACE}});
        ASSERT_EQ(acl.Error(), 0u);
        EXPECT_EQ(acl.Get()->Length, sizeof(Windows::SecurityAttributes));
        EXPECT_EQ(acl.Get()->InheritHandle, 0);
        // The attributes point into the object's own descriptor bytes, so what Get() gives is
        // usable only while the object lives.
        EXPECT_EQ(acl.Get()->SecurityDescriptor, acl.Descriptor().data());
        const SecurityDescriptorParts parts = Parse(acl);
        EXPECT_FALSE(parts.hasOwner);
        EXPECT_FALSE(parts.hasGroup);
        ASSERT_TRUE(parts.hasDacl);
        // These two checks stop the test, because the lines below index entries 0 and 1.
        ASSERT_EQ(parts.dacl.size(), 2u);
        // The word resolves to the effective user, not the real one, which matters when the two
        // differ.
        EXPECT_TRUE(parts.dacl[0].sid == UnixUserSid(::geteuid()));
        EXPECT_EQ(parts.dacl[0].mask, 0xF003Fu);
        EXPECT_EQ(parts.dacl[0].flags, Windows::CONTAINER_INHERIT_ACE);
        EXPECT_EQ(parts.dacl[0].type, AccessEntry::Allowed);
        EXPECT_TRUE(parts.dacl[1].sid == *Windows::StringToSid(u"S-1-5-32-544"));
        EXPECT_EQ(parts.dacl[1].mask, 0x20019u);
        // The access list is the descriptor's.
        EXPECT_EQ(acl.Acl(), BuildAcl(parts.dacl));
    }
}

TEST(ExplicitAcl, NoAccountAndBadSid) {
    // A null account in first place ends the list before anything is read, so the valid second
    // entry is ignored too. The result is no error and no descriptor, unlike a malformed SID.
    const ExplicitAclSecurityAttributes none({{nullptr, 0xF003F, 0}, {u"!CurUser", 1, 0}});
    EXPECT_EQ(none.Error(), 0u);
    EXPECT_EQ(none.Get()->SecurityDescriptor, nullptr);
    EXPECT_TRUE(none.Descriptor().empty());

    // One malformed account spoils the whole list, although the first entry is good. Empty text is
    // malformed as well; only a null pointer ends a list.
    for (const Common::WChar* text : {u"S-1-x", u"not a sid", u""}) {
        const ExplicitAclSecurityAttributes bad({{u"!CurUser", 1, 0}, {text, 1, 0}});
        EXPECT_EQ(bad.Error(), Platform::kErrorInvalidParameter);
        EXPECT_EQ(bad.Get()->SecurityDescriptor, nullptr);
        EXPECT_TRUE(bad.Descriptor().empty());
        EXPECT_TRUE(bad.Acl().empty());
    }

    // Entries after a null account are not read.
    const ExplicitAclSecurityAttributes cut({{u"!CurUser", 1, 0}, {nullptr, 0, 0}, {u"S-1-x", 1, 0}});
    EXPECT_EQ(cut.Error(), 0u);
    EXPECT_EQ(Parse(cut).dacl.size(), 1u);
}

class KeySecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing a value also creates its key, which gives the tests a directory to work on.
        ASSERT_TRUE(m_registry.SetDwordValue(u"Key", u"v", 1));
        m_folder = m_store.Root() / "HKLM" / "Key";
        // The starting mode 0500 differs from the 0700 that an applied list gives, so an applied
        // list and a refused one can be told apart.
        fs::permissions(m_folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    uint32_t Mode() const {
        struct stat st {};
        EXPECT_EQ(::stat(m_folder.c_str(), &st), 0);
        // The mask drops the file type, so a directory's 040500 compares as 0500.
        return st.st_mode & 07777;
    }
    KestrinTest::RegistryTempRoot m_store;
    Windows::Registry m_registry{Windows::HKEY_LOCAL_MACHINE, 1};
    fs::path m_folder;
};

TEST_F(KeySecurityTest, OwnerOnlyAccessIsApplied) {
    const ExplicitAclSecurityAttributes acl(
        {{u"!CurUser", Platform::KEY_ALL_ACCESS, Windows::CONTAINER_INHERIT_ACE}});
    EXPECT_EQ(Windows::SetKeySecurity(Windows::HKEY_LOCAL_MACHINE, u"Key", 0, acl.Descriptor()), 0);
    EXPECT_EQ(Mode(), 0700u);
}

TEST_F(KeySecurityTest, OtherListsAreRefusedAndChangeNothing) {
    struct Row {
        const char* what;
        std::vector<uint8_t> descriptor;
        Windows::LSTATUS expected;
    };
    // Full access for the user plus reading for S-1-1-0 is refused on an existing key, although
    // key creation accepts such a pair.
    const ExplicitAclSecurityAttributes others(
        {{u"!CurUser", Platform::KEY_ALL_ACCESS, 0}, {u"S-1-1-0", Platform::KEY_READ, 0}});
    const ExplicitAclSecurityAttributes readOnly({{u"!CurUser", Platform::KEY_READ, 0}});
    const Windows::Sid owner = UnixUserSid(::geteuid());
    // A list that is present but does not fit answers "not supported"; a missing list or an empty
    // descriptor answers "invalid parameter".
    const Row rows[] = {
        {"someone else too", others.Descriptor(),
         static_cast<Windows::LSTATUS>(Platform::kErrorNotSupported)},
        {"less than full access", readOnly.Descriptor(),
         static_cast<Windows::LSTATUS>(Platform::kErrorNotSupported)},
        {"no access list", BuildSecurityDescriptor(&owner, nullptr, nullptr),
         static_cast<Windows::LSTATUS>(Platform::kErrorInvalidParameter)},
        {"no descriptor", {}, static_cast<Windows::LSTATUS>(Platform::kErrorInvalidParameter)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Windows::SetKeySecurity(Windows::HKEY_LOCAL_MACHINE, u"Key", 0, row.descriptor),
                  row.expected);
        // The rows share one key, so the mode is checked after each call, before the next row
        // runs.
        EXPECT_EQ(Mode(), 0500u);
    }
    const ExplicitAclSecurityAttributes mine({{u"!CurUser", Platform::KEY_ALL_ACCESS, 0}});
    // This list is one that can be applied, so the code 2 (not found) comes from the missing key
    // alone.
    EXPECT_EQ(Windows::SetKeySecurity(Windows::HKEY_LOCAL_MACHINE, u"Missing", 0, mine.Descriptor()), 2);
}

} // namespace
