// Windows::Registry over a temporary store.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../platform/registry_temp_root.h"
#include "platform/last_error.h"
#include "registry/explicit_acl.h"
#include "registry/registry.h"

using Common::WString;
using Windows::Registry;
namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary store and a registry object on the 64-bit view. The store is
// declared first, so it is built before the registry object and destroyed after it.
class RegistryAccessTest : public ::testing::Test {
protected:
    // Writes raw bytes with a type.
    void Put(const WString& key, const WString& name, std::vector<uint8_t> bytes, uint32_t type) {
        // A failed assertion here leaves only this helper; the test itself goes on and then
        // reports the wrong reads as well.
        ASSERT_TRUE(m_registry.SetValue(key, name, bytes.data(), static_cast<uint32_t>(bytes.size()), type));
    }

    KestrinTest::RegistryTempRoot m_store;
    Registry m_registry{Windows::HKEY_LOCAL_MACHINE, 1};
};

TEST(RegistryViews, ViewCodesChooseFlags) {
    // 0x100 and 0x200 are the Windows flags for the 64-bit and the 32-bit view. Codes 1 and 2 both
    // choose the 64-bit one, 3 the 32-bit one, and codes outside that range, such as 4 and 99, add
    // no flag.
    const std::pair<uint32_t, uint32_t> table[] = {{0, 0},     {1, 0x100}, {2, 0x100},
                                                   {3, 0x200}, {4, 0},     {99, 0}};
    for (const auto& [code, flags] : table)
        EXPECT_EQ(Registry(Windows::HKEY_LOCAL_MACHINE, code).ViewFlags(), flags) << code;
}

TEST_F(RegistryAccessTest, RawStringValues) {
    // The bytes are UTF-16 with the low byte first, so these four are the two characters "ab"
    // without a closing zero.
    Put(u"S", u"NoTerminator", {'a', 0, 'b', 0}, Platform::REG_SZ);
    Put(u"S", u"OneByte", {'a'}, Platform::REG_SZ);
    Put(u"S", u"Empty", {0, 0}, Platform::REG_SZ);
    Put(u"S", u"TwoZeros", {'x', 0, 0, 0, 0, 0}, Platform::REG_SZ);
    Put(u"S", u"Binary", {'h', 0, 'i', 0}, Platform::REG_BINARY); // any type reads as text
    // A single byte is less than one character and reads as the default, while a stored empty
    // string reads as empty, so callers can tell it from a missing value. The expected text with a
    // zero inside needs its explicit length 2, or it would end at that zero.
    const std::pair<const char16_t*, WString> table[] = {
        {u"NoTerminator", u"ab"}, {u"OneByte", u"default"},
        {u"Empty", u""},          {u"TwoZeros", WString(u"x\0", 2)}, // only one zero is dropped here
        {u"Binary", u"hi"},       {u"Missing", u"default"},
    };
    for (const auto& [name, expected] : table)
        EXPECT_EQ(m_registry.GetRawStringValue(u"S", name, u"default"), expected);
    // A missing key gives the same default as a missing value, with no separate sign of failure.
    EXPECT_EQ(m_registry.GetRawStringValue(u"NoSuchKey", u"x", u"default"), u"default");
}

TEST_F(RegistryAccessTest, StringValuesExpandOnlyExpandableOnes) {
    ::setenv("KESTRIN_REG_TEST_DIR", "/opt/agent", 1);
    // Both values hold the same text, so the stored type alone decides whether GetStringValue
    // expands it.
    ASSERT_TRUE(
        m_registry.SetStringValue(u"S", u"Expand", u"%KESTRIN_REG_TEST_DIR%/lib", Platform::REG_EXPAND_SZ));
    ASSERT_TRUE(m_registry.SetStringValue(u"S", u"Plain", u"%KESTRIN_REG_TEST_DIR%/lib", Platform::REG_SZ));
    EXPECT_EQ(m_registry.GetStringValue(u"S", u"Expand", u""), u"/opt/agent/lib");
    EXPECT_EQ(m_registry.GetStringValue(u"S", u"Plain", u""), u"%KESTRIN_REG_TEST_DIR%/lib");
    // The raw reader leaves the variable alone even in a value of the expandable type.
    EXPECT_EQ(m_registry.GetRawStringValue(u"S", u"Expand", u""), u"%KESTRIN_REG_TEST_DIR%/lib");
    EXPECT_EQ(m_registry.GetStringValue(u"S", u"Missing", u"d"), u"d");
    ::unsetenv("KESTRIN_REG_TEST_DIR");
    uint32_t size = 0, type = 0;
    // With a null buffer the query gives only the size and the type.
    ASSERT_TRUE(m_registry.QueryValue(u"S", u"Plain", &size, &type, nullptr));
    // The text has 26 characters: 22 for the name with its two percent signs and 4 for "/lib".
    // With the closing zero that makes 27 units of 2 bytes, or 54.
    EXPECT_EQ(size, 2u * (26 + 1)); // characters and the terminating zero
}

TEST_F(RegistryAccessTest, DwordValuesNeedExactlyFourBytes) {
    // The length decides, not the type: four bytes of REG_BINARY read as a number, while a
    // REG_DWORD of two bytes gives the default. The four different bytes of this number would also
    // reveal a wrong byte order.
    ASSERT_TRUE(m_registry.SetDwordValue(u"D", u"Dword", 0x01020304));
    Put(u"D", u"EightBytes", {1, 0, 0, 0, 0, 0, 0, 0}, Platform::REG_QWORD);
    Put(u"D", u"FourBinary", {5, 0, 0, 0}, Platform::REG_BINARY);
    Put(u"D", u"Short", {5, 0}, Platform::REG_DWORD);
    EXPECT_EQ(m_registry.GetDwordValue(u"D", u"Dword", 9), 0x01020304u);
    EXPECT_EQ(m_registry.GetDwordValue(u"D", u"EightBytes", 9), 9u);
    EXPECT_EQ(m_registry.GetDwordValue(u"D", u"FourBinary", 9), 5u);
    EXPECT_EQ(m_registry.GetDwordValue(u"D", u"Short", 9), 9u);
    EXPECT_EQ(m_registry.GetDwordValue(u"D", u"Missing", 9), 9u);
}

TEST_F(RegistryAccessTest, ReadBinaryReadsOnlyWhatFits) {
    Put(u"B", u"Five", {1, 2, 3, 4, 5}, Platform::REG_BINARY);
    uint8_t buffer[8] = {};
    // The result is the full stored size even when the buffer is too small. A caller must compare
    // it with the capacity: here 5 is more than 4, so the buffer holds no data.
    EXPECT_EQ(m_registry.ReadBinary(u"B", u"Five", buffer, 4), 5u);
    EXPECT_EQ(buffer[0], 0); // not read: too small
    EXPECT_EQ(m_registry.ReadBinary(u"B", u"Five", buffer, 8), 5u);
    EXPECT_EQ(buffer[4], 5);
    // A missing value answers size 0, not an error code.
    EXPECT_EQ(m_registry.ReadBinary(u"B", u"Missing", buffer, 8), 0u);
}

TEST_F(RegistryAccessTest, KeysAreCreatedEnumeratedAndDeletedAsATree) {
    uint32_t error = 0;
    EXPECT_FALSE(m_registry.KeyExists(u"Tree", 0, true, &error));
    EXPECT_EQ(error, 2u);
    // One call makes the keys on the way too: "Tree", "b" and "deep" come into being together with
    // "deeper".
    ASSERT_TRUE(m_registry.CreateKey(u"Tree\\b\\deep\\deeper", 0, nullptr, &error));
    ASSERT_TRUE(m_registry.CreateKey(u"Tree\\A", 0, nullptr, &error));
    ASSERT_TRUE(m_registry.SetDwordValue(u"Tree\\b\\deep", u"v", 1));
    ASSERT_TRUE(m_registry.SetDwordValue(u"Tree", u"top", 1));
    // Key names are found without regard to case, although they keep the spelling they were
    // created with, as the enumeration below shows.
    EXPECT_TRUE(m_registry.KeyExists(u"tree\\B", 0, false, &error));
    WString name;
    // "A" comes before "b" although it was created later, so the index does not follow creation
    // order. Only direct subkeys count, which is why index 2 is already past the end.
    ASSERT_TRUE(m_registry.EnumKey(u"Tree", 0, &name));
    EXPECT_EQ(name, u"A");
    ASSERT_TRUE(m_registry.EnumKey(u"Tree", 1, &name));
    EXPECT_EQ(name, u"b");
    EXPECT_FALSE(m_registry.EnumKey(u"Tree", 2, &name));
    uint32_t type = 0, size = 0;
    // Values have their own index, apart from the subkeys, and the size is in bytes.
    ASSERT_TRUE(m_registry.EnumValue(u"Tree", 0, &name, &type, &size));
    EXPECT_EQ(name, u"top");
    EXPECT_EQ(type, Platform::REG_DWORD);
    EXPECT_EQ(size, 4u);

    // Starts as the opposite of the expected answer, so the check after the deletion shows that
    // DeleteKey really set it.
    bool notFound = true;
    // The key goes with its nested subkeys and their values; it need not be emptied first.
    ASSERT_TRUE(m_registry.DeleteKey(u"Tree", &notFound));
    EXPECT_FALSE(notFound);
    EXPECT_FALSE(m_registry.KeyExists(u"Tree", 0, true, &error));
    EXPECT_FALSE(m_registry.DeleteKey(u"Tree", &notFound));
    EXPECT_TRUE(notFound);
    // This test never creates "S", so a value whose whole key is missing is reported as not found,
    // too.
    EXPECT_FALSE(m_registry.DeleteValue(u"S", u"Missing", &notFound));
    EXPECT_TRUE(notFound);
}

TEST_F(RegistryAccessTest, ViewsDoNotShareKeys) {
    // Three objects on one root: code 3 for the 32-bit view, code 0 for no flag, and the fixture's
    // code 1 for the 64-bit view.
    Registry view32(Windows::HKEY_LOCAL_MACHINE, 3);
    Registry noFlag(Windows::HKEY_LOCAL_MACHINE, 0);
    ASSERT_TRUE(view32.SetDwordValue(u"Software\\Vendor", u"Bits", 32));
    ASSERT_TRUE(m_registry.SetDwordValue(u"Software\\Vendor", u"Bits", 64));
    EXPECT_EQ(view32.GetDwordValue(u"Software\\Vendor", u"Bits", 0), 32u);
    EXPECT_EQ(m_registry.GetDwordValue(u"Software\\Vendor", u"Bits", 0), 64u);
    // Without a flag the read lands in the 64-bit view, so it sees 64 and not 32.
    EXPECT_EQ(noFlag.GetDwordValue(u"Software\\Vendor", u"Bits", 0), 64u);
    bool notFound = false;
    // Deleting the key in one view must leave the key of the same path in the other.
    ASSERT_TRUE(view32.DeleteKey(u"Software\\Vendor", &notFound));
    EXPECT_EQ(m_registry.GetDwordValue(u"Software\\Vendor", u"Bits", 0), 64u);
}

TEST_F(RegistryAccessTest, ForcedDeletionTakesControlOfALockedTree) {
    // The tree is built before the modes are changed, since the missing write permission would
    // block an ordinary user from adding to it.
    ASSERT_TRUE(m_registry.SetDwordValue(u"Locked\\Inner\\Deep", u"v", 1));
    ASSERT_TRUE(m_registry.SetDwordValue(u"Locked\\Inner", u"v", 1));
    ASSERT_TRUE(m_registry.SetDwordValue(u"Locked\\Other", u"v", 1));
    const fs::path locked = m_store.Root() / "HKLM" / "Locked";
    // Without write permission on these directories an ordinary user cannot remove their entries,
    // though they can still be listed and entered.
    for (const fs::path& p : {locked / "Inner" / "Deep", locked / "Inner", locked / "Other", locked})
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
    // The superuser is not held back by permission bits, so a plain deletion would remove the tree
    // and leave nothing for the forced one.
    if (::geteuid() != 0) {
        bool notFound = false;
        EXPECT_FALSE(m_registry.DeleteKey(u"Locked", &notFound)); // the plain deletion cannot
    }
    // The function returns the error code itself, so 0 is success.
    EXPECT_EQ(
        Windows::ForceDeleteRegistryKey(Windows::HKEY_LOCAL_MACHINE, u"Locked", Platform::KEY_WOW64_64KEY),
        0u);
    EXPECT_FALSE(fs::exists(locked));
    // The tree is gone by now, so a second call answers 2, not success.
    EXPECT_EQ(Windows::ForceDeleteRegistryKey(Windows::HKEY_LOCAL_MACHINE, u"Locked", 0), 2u);
}

TEST_F(RegistryAccessTest, ForcedDeletionStaysInItsView) {
    Registry view32(Windows::HKEY_LOCAL_MACHINE, 3);
    ASSERT_TRUE(view32.SetDwordValue(u"Shared", u"v", 32));
    ASSERT_TRUE(m_registry.SetDwordValue(u"Shared", u"v", 64));
    // The view comes from the flag passed here, as the function takes a root and a path and no
    // Registry object.
    EXPECT_EQ(
        Windows::ForceDeleteRegistryKey(Windows::HKEY_LOCAL_MACHINE, u"Shared", Platform::KEY_WOW64_32KEY),
        0u);
    uint32_t error = 0;
    EXPECT_FALSE(view32.KeyExists(u"Shared", 0, true, &error));
    EXPECT_EQ(m_registry.GetDwordValue(u"Shared", u"v", 0), 64u);
}

// The security given to key creation decides who may read the key (and the keys made on the way)
// and its values, or is refused before anything is made.
TEST_F(RegistryAccessTest, CreationAppliesOrRefusesTheSecurityGiven) {
    using Windows::CONTAINER_INHERIT_ACE;
    using Windows::ExplicitAclSecurityAttributes;
    constexpr uint32_t kAll = Platform::KEY_ALL_ACCESS, kRead = Platform::KEY_READ;
    // Gives a key's permission bits, or 0 when the path does not exist, so 0 below means that
    // nothing was made. Keys are directories and values are files whose names start with "#",
    // hence paths such as "Shared/Deep/#V".
    auto modeOf = [&](const std::string& key) {
        struct stat st {};
        return ::lstat((m_store.Root() / "HKLM" / key).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // The error starts at 0xFFFF, so a success passes only if CreateKey itself sets it to 0. The
    // return value and the error must agree as well.
    auto create = [&](const WString& key, const ExplicitAclSecurityAttributes* attributes) {
        uint32_t error = 0xFFFF;
        const bool ok = m_registry.CreateKey(key, 0, attributes ? attributes->Get() : nullptr, &error);
        EXPECT_EQ(ok, error == 0);
        return error;
    };

    // The default and the user alone: the owner's key.
    EXPECT_EQ(create(u"Default", nullptr), 0u);
    EXPECT_EQ(modeOf("Default"), 0700u);
    const ExplicitAclSecurityAttributes mine({{u"!CurUser", kAll, CONTAINER_INHERIT_ACE}});
    EXPECT_EQ(create(u"Mine", &mine), 0u);
    EXPECT_EQ(modeOf("Mine"), 0700u);

    // Readable by everyone: the key, the key made on the way, and the values written later.
    const ExplicitAclSecurityAttributes shared(
        {{u"!CurUser", kAll, CONTAINER_INHERIT_ACE}, {u"S-1-1-0", kRead, CONTAINER_INHERIT_ACE}});
    ASSERT_EQ(create(u"Shared\\Deep", &shared), 0u);
    // The user's full access gives 7, and reading for everyone gives 5 to both group and others,
    // since a directory must be entered as well as read.
    EXPECT_EQ(modeOf("Shared"), 0755u);
    EXPECT_EQ(modeOf("Shared/Deep"), 0755u);
    // No security is passed with a value: its file follows the key. Under the 0755 key it becomes
    // 0644, under the 0700 key 0600.
    ASSERT_TRUE(m_registry.SetDwordValue(u"Shared\\Deep", u"V", 7));
    EXPECT_EQ(modeOf("Shared/Deep/#V"), 0644u);
    ASSERT_TRUE(m_registry.SetDwordValue(u"Mine", u"V", 7));
    EXPECT_EQ(modeOf("Mine/#V"), 0600u);
    // An existing key keeps its readers.
    EXPECT_EQ(create(u"Mine", &shared), 0u);
    // The second creation succeeded, but its wider list was not applied: the mode would otherwise
    // be 0755.
    EXPECT_EQ(modeOf("Mine"), 0700u);

    // The superuser's entries stand for the user when it is the superuser, and are passed over
    // otherwise.
    const ExplicitAclSecurityAttributes system(
        {{u"S-1-5-18", kAll, 0}, {u"S-1-5-32-544", kAll, 0}, {u"S-1-5-32-545", kRead, 0}});
    // For the superuser the first two entries count as its own and the third opens the key to
    // readers, giving 0755. For another user no full access of its own remains, so the creation is
    // refused.
    EXPECT_EQ(create(u"System", &system), ::geteuid() == 0 ? 0u : Platform::kErrorNotSupported);
    EXPECT_EQ(modeOf("System"), ::geteuid() == 0 ? 0755u : 0u);

    // What the store cannot express is refused, and nothing is made.
    const std::string other = "S-1-22-1-" + std::to_string(::geteuid() + 1);
    // The number is one above the running user's, so with user 1000 the text is S-1-22-1-1001, a
    // different account. It is plain ASCII, so widening it character by character is correct.
    const WString otherSid(other.begin(), other.end());
    const ExplicitAclSecurityAttributes everyoneWrites(
        {{u"!CurUser", kAll, 0}, {u"S-1-1-0", Platform::KEY_WRITE, 0}});
    const ExplicitAclSecurityAttributes anotherUser({{u"!CurUser", kAll, 0}, {otherSid.c_str(), kRead, 0}});
    const ExplicitAclSecurityAttributes userReadsOnly({{u"!CurUser", kRead, 0}, {u"S-1-1-0", kRead, 0}});
    const ExplicitAclSecurityAttributes nobody({{u"S-1-1-0", kRead, 0}});
    const std::pair<const char*, const ExplicitAclSecurityAttributes*> refused[] = {
        {"Writes", &everyoneWrites},
        {"Another", &anotherUser},
        {"ReadsOnly", &userReadsOnly},
        {"Nobody", &nobody}};
    for (const auto& [name, attributes] : refused) {
        SCOPED_TRACE(name);
        // The lists themselves are well formed, so the refusal below comes from key creation and
        // not from a bad entry.
        ASSERT_EQ(attributes->Error(), 0u);
        EXPECT_EQ(create(WString(name, name + std::strlen(name)), attributes), Platform::kErrorNotSupported);
        // A mode of 0 shows that the refusal came before the directory was made.
        EXPECT_EQ(modeOf(name), 0u);
    }
}

} // namespace
