// Common::RegKey, Common::RegValue and their iterators over a temporary store.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../platform/registry_temp_root.h"
#include "core/text_conversion.h"
#include "platform/last_error.h"
#include "registry/reg_win32.h"

using namespace Common;
namespace fs = std::filesystem;

namespace {

constexpr Windows::HKEY kMachine = Windows::HKEY_LOCAL_MACHINE;

// A null text becomes "(null)", so a field that is missing does not pass for one that is empty.
std::string Narrow(const WChar* text) { return text ? UnicodeToUtf8(text) : std::string("(null)"); }

// The head's code, fields and system reason of an error.
void ExpectRegError(const Error& error, uint32_t code, const char* path, const char* name,
                    uint32_t systemError = 0) {
    EXPECT_EQ(error.GetCode(), code);
    EXPECT_STREQ(error.GetFieldNames(), "path,name,$module");
    EXPECT_EQ(Narrow(error.GetWString("path")), path);
    EXPECT_EQ(Narrow(error.GetWString("name")), name);
    const Error reason = error.GetReason();
    // A system error of 0 means that the error must carry no reason at all.
    if (systemError == 0) {
        EXPECT_TRUE(reason.IsSuccess());
    } else {
        EXPECT_EQ(reason.GetCode(), 0xFFF0u);
        // The reason holds the Windows error in its HRESULT form: 2, for example, becomes
        // 0x80070002.
        EXPECT_EQ(reason.GetNumber("code"), 0x80070000u | systemError);
    }
}

// Reaches one store in two ways: the key objects under test, and m_raw, which writes odd bytes and
// checks what was really stored. The store is declared first, so it outlives the objects that use
// it.
class RegKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The null path opens the root itself; "false" makes it writable, and view selector 0
        // shares its keys with the 64-bit view of m_raw.
        ASSERT_TRUE(MakeRootRegKey(kMachine, nullptr, false, 0, m_root).IsSuccess());
        // Creates "Software" on the way, so the tests start with an existing, empty vendor key.
        ASSERT_TRUE(m_root->CreateSubkey(u"Software\\Vendor", m_vendor).IsSuccess());
    }
    // The type and size the store holds for a value.
    std::pair<uint32_t, uint32_t> Stored(const WString& key, const WString& name) {
        // QueryValue takes the size before the type, but the pair is returned with the type first.
        uint32_t size = 0, type = 0;
        EXPECT_TRUE(m_raw.QueryValue(key, name, &size, &type, nullptr));
        return {type, size};
    }
    // A value that cannot be opened is reported and gives default data. The null check keeps the
    // helper from using an object that is not there.
    RegData Read(RegKey& key, const WString& name, bool expand = false) {
        std::unique_ptr<RegValue> value;
        EXPECT_TRUE(key.OpenValue(name, value).IsSuccess());
        RegData data;
        if (value) {
            EXPECT_TRUE(value->GetValue(data, expand).IsSuccess());
        }
        return data;
    }

    KestrinTest::RegistryTempRoot m_store;
    Windows::Registry m_raw{kMachine, 1};
    std::unique_ptr<RegKey> m_root, m_vendor;
};

TEST_F(RegKeyTest, TypedValuesRoundTripWithTheirTypes) {
    struct Case {
        const char16_t* name;
        RegData value;
        uint32_t type;
        uint32_t size;
    };
    // Sizes are in bytes with the closing zeros: "abc" is 4 units, so 8 bytes. The list of "a" and
    // "b" is 2 + 2 units and a final one, so 10 bytes, and an empty list is just that final zero,
    // 2 bytes. Empty binary data has no terminator and stays at 0.
    const Case cases[] = {
        {u"String", WString(u"abc"), Platform::REG_SZ, 8},
        {u"EmptyString", WString(), Platform::REG_SZ, 2},
        {u"List", std::vector<WString>{u"a", u"b"}, Platform::REG_MULTI_SZ, 10},
        {u"EmptyList", std::vector<WString>{}, Platform::REG_MULTI_SZ, 2},
        {u"Dword", uint32_t{0xDEADBEEF}, Platform::REG_DWORD, 4},
        {u"Qword", uint64_t{0x0102030405060708}, Platform::REG_QWORD, 8},
        {u"Bytes", std::vector<uint8_t>{0, 1, 2}, Platform::REG_BINARY, 3},
        {u"NoBytes", std::vector<uint8_t>{}, Platform::REG_BINARY, 0},
        {u"Link", RegRawData{Platform::REG_LINK, {'l', 0, 'k', 0}}, Platform::REG_LINK, 4},
        {u"BigEndian", RegRawData{Platform::REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
         Platform::REG_DWORD_BIG_ENDIAN, 4},
    };
    for (const Case& c : cases) {
        std::unique_ptr<RegValue> value;
        ASSERT_TRUE(m_vendor->CreateValue(c.name, value).IsSuccess());
        ASSERT_TRUE(value->SetValue(c.value, false).IsSuccess()) << Narrow(c.name);
        // The check goes through the raw registry, so a mistake made alike in writing and reading
        // would still show.
        EXPECT_EQ(Stored(u"Software\\Vendor", c.name), std::make_pair(c.type, c.size)) << Narrow(c.name);
        const RegData back = Read(*m_vendor, c.name);
        // Compares the kind of data first, so that a number returned as raw bytes is reported as
        // such and not only as a difference.
        EXPECT_EQ(back.which(), c.value.which()) << Narrow(c.name);
        EXPECT_TRUE(back == c.value) << Narrow(c.name);
    }
    // The stored bytes of a list: every entry with its zero, then one more zero.
    uint8_t bytes[10] = {};
    // The buffer has exactly the expected size; ReadBinary copies nothing when the value is
    // larger.
    EXPECT_EQ(m_raw.ReadBinary(u"Software\\Vendor", u"List", bytes, sizeof bytes), 10u);
    const uint8_t expected[10] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

TEST_F(RegKeyTest, OddValuesReadAsSpecified) {
    // Writes past the typed setter, which derives the size from the data and so could not store a
    // two-byte DWORD.
    const auto put = [&](const WString& name, std::vector<uint8_t> bytes, uint32_t type) {
        ASSERT_TRUE(m_raw.SetValue(u"Software\\Vendor", name, bytes.data(),
                                   static_cast<uint32_t>(bytes.size()), type));
    };
    put(u"TwoZeros", {'x', 0, 0, 0, 0, 0}, Platform::REG_SZ);
    put(u"ShortDword", {7, 0}, Platform::REG_DWORD);
    put(u"LongDword", {7, 0, 0, 0, 0}, Platform::REG_DWORD);
    put(u"LinkValue", {'t', 0}, Platform::REG_LINK);
    put(u"ListNoEnd", {'a', 0, 0, 0, 'b', 0}, Platform::REG_MULTI_SZ);
    put(u"LongQword", {1, 2, 3, 4, 5, 6, 7, 8, 9}, Platform::REG_QWORD);
    // Both closing zeros are dropped here, whereas GetRawStringValue drops only one of them.
    EXPECT_TRUE(Read(*m_vendor, u"TwoZeros") == RegData(WString(u"x")));
    // A REG_DWORD of the wrong length, shorter or longer, reads successfully as 0. Callers cannot
    // tell it from a stored 0, and the 7 in its first byte is not used.
    EXPECT_TRUE(Read(*m_vendor, u"ShortDword") == RegData(uint32_t{0}));
    EXPECT_TRUE(Read(*m_vendor, u"LongDword") == RegData(uint32_t{0}));
    // The last entry lacks its own zero and the list's final one; the end of the data closes it,
    // and "b" is kept.
    EXPECT_TRUE(Read(*m_vendor, u"ListNoEnd") == RegData(std::vector<WString>{u"a", u"b"}));
    const RegData link = Read(*m_vendor, u"LinkValue");
    // Stops the test if the data is not the raw kind, because boost::get throws on any other
    // alternative.
    ASSERT_EQ(link.which(), 5);
    EXPECT_EQ(boost::get<RegRawData>(link).Type, Platform::REG_LINK);
    // A link written back stays what it was.
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(m_vendor->OpenValue(u"LinkValue", value).IsSuccess());
    // Raw data carries its own type, so writing it back needs no type argument and the value does
    // not turn into plain binary.
    ASSERT_TRUE(value->SetValue(link, false).IsSuccess());
    EXPECT_EQ(Stored(u"Software\\Vendor", u"LinkValue"), std::make_pair(Platform::REG_LINK, 2u));
    // A QWORD that is longer than 8 bytes cannot be read.
    ASSERT_TRUE(m_vendor->OpenValue(u"LongQword", value).IsSuccess());
    RegData data;
    // Unlike a DWORD of the wrong length, this is an error, and it names both the key's path and
    // the value.
    ExpectRegError(value->GetValue(data, false), RegistryError::kReadQword, "Software\\Vendor", "LongQword");
}

TEST_F(RegKeyTest, ExpandableStrings) {
    ::setenv("KESTRIN_REGKEY_HOME", "/home/agent", 1);
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(m_vendor->CreateValue(u"Path", value).IsSuccess());
    // The second argument chooses REG_EXPAND_SZ in place of REG_SZ. The text is stored unexpanded.
    ASSERT_TRUE(value->SetValue(WString(u"%KESTRIN_REGKEY_HOME%/data"), true).IsSuccess());
    EXPECT_EQ(Stored(u"Software\\Vendor", u"Path").first, Platform::REG_EXPAND_SZ);
    // Expansion happens at reading and only on request, so the same stored value gives two
    // different texts.
    EXPECT_TRUE(Read(*m_vendor, u"Path", true) == RegData(WString(u"/home/agent/data")));
    EXPECT_TRUE(Read(*m_vendor, u"Path", false) == RegData(WString(u"%KESTRIN_REGKEY_HOME%/data")));
    ::unsetenv("KESTRIN_REGKEY_HOME");
}

TEST_F(RegKeyTest, MissingEntriesAnswerTheirErrors) {
    std::unique_ptr<RegValue> value;
    std::unique_ptr<RegKey> key;
    // A missing value or subkey has its own error code and carries no system reason.
    ExpectRegError(m_vendor->OpenValue(u"Nothing", value), RegistryError::kValueNotFound, "Software\\Vendor",
                   "Nothing");
    // After a failed open there is no object to use.
    EXPECT_EQ(value, nullptr);
    ExpectRegError(m_vendor->DeleteValue(u"Nothing"), RegistryError::kValueNotFound, "Software\\Vendor",
                   "Nothing");
    ExpectRegError(m_vendor->OpenSubkey(u"Nothing", key), RegistryError::kSubkeyNotFound, "Software\\Vendor",
                   "Nothing");
    ExpectRegError(m_vendor->DeleteSubkey(u"Nothing"), RegistryError::kSubkeyNotFound, "Software\\Vendor",
                   "Nothing");
    // The forced deletion has one code of its own for this failure, so a caller must look at the
    // reason, here 2, to learn that the key was missing.
    ExpectRegError(m_vendor->DeleteSubkeyForced(u"Nothing", 0), RegistryError::kDeleteSubkeyForced,
                   "Software\\Vendor", "Nothing", 2);
    // CreateValue succeeds without writing anything; the value comes into being with SetValue. Its
    // absence therefore shows only when it is read.
    ASSERT_TRUE(m_vendor->CreateValue(u"Nothing", value).IsSuccess()); // an object for a missing value
    RegData data;
    ExpectRegError(value->GetValue(data, false), RegistryError::kValueNotFound, "Software\\Vendor",
                   "Nothing");
    // The slash makes the name invalid, and the system reason says so. The path field holds the
    // parent and the name field the text as it was asked for.
    ExpectRegError(m_vendor->CreateSubkey(u"a/b", key), RegistryError::kCreateSubkey, "Software\\Vendor",
                   "a/b", Platform::kErrorInvalidName);
    // Any other failure to open (here also for the superuser, who passes permission checks).
    ExpectRegError(m_vendor->OpenSubkey(u"a/b", key), RegistryError::kOpenSubkey, "Software\\Vendor", "a/b",
                   Platform::kErrorInvalidName);
    // Texts come from the catalogue.
    EXPECT_EQ(m_vendor->OpenSubkey(u"Nothing", key).GetText(), u"The subkey cannot be found.");
    EXPECT_EQ(m_vendor->DeleteValue(u"Nothing").GetText(), u"The value cannot be found.");
}

TEST_F(RegKeyTest, ValueWithoutRegistryIsNotInitialized) {
    // With no registry behind it the object can be made, but both writing and reading answer with
    // an error in place of using the null pointer.
    WinRegValue value(nullptr, u"Software", u"x");
    RegData data = uint32_t{1};
    const Error set = value.SetValue(data, false);
    EXPECT_EQ(set.GetCode(), RegistryError::kNotInitialized);
    EXPECT_EQ(set.GetText(), u"The registry is not initialized.");
    EXPECT_EQ(value.GetValue(data, false).GetCode(), RegistryError::kNotInitialized);
}

TEST_F(RegKeyTest, ReadOnlyKeysNeverCreate) {
    std::unique_ptr<RegKey> readOnly, key;
    const WString path = u"Software\\Vendor";
    // With a path given, the call opens that key in place of the root, and "true" makes it
    // read-only.
    ASSERT_TRUE(MakeRootRegKey(kMachine, &path, true, 0, readOnly).IsSuccess());
    // On a read-only key CreateSubkey only tries to open, so a missing subkey is "not found" and
    // not a failed creation.
    ExpectRegError(readOnly->CreateSubkey(u"New", key), RegistryError::kSubkeyNotFound, "Software\\Vendor",
                   "New");
    uint32_t error = 0;
    // Asks the store directly, to show that the refused call left no key behind.
    EXPECT_FALSE(m_raw.KeyExists(u"Software\\Vendor\\New", 0, true, &error));
    // Keys made from it are read-only too.
    std::unique_ptr<RegKey> writable;
    // The child has to be made through the writable key, so that the read-only one has something
    // to walk.
    ASSERT_TRUE(m_vendor->CreateSubkey(u"Child", writable).IsSuccess());
    auto it = readOnly->GetKeyIterator();
    ASSERT_TRUE(it->IsValid());
    std::unique_ptr<RegKey> child = it->GetKey();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->CreateSubkey(u"Grandchild", key).GetCode(), RegistryError::kSubkeyNotFound);
    // The same call on the same key works through the writable object, so the refusal above came
    // from the read-only mark and not from the path or the permissions.
    EXPECT_TRUE(writable->CreateSubkey(u"Grandchild", key).IsSuccess());
}

TEST_F(RegKeyTest, KeysWhoseOpenIsDeniedAnswerOpenError) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser passes every permission check";
    const fs::path vendor = m_store.Root() / "HKLM" / "Software" / "Vendor";
    // The key can still be read and entered but not written, which separates a writable open from
    // a read-only one.
    fs::permissions(vendor, fs::perms::owner_read | fs::perms::owner_exec);
    std::unique_ptr<RegKey> key, readOnlyRoot;
    // Opening through a writable root asks for write access, so it is denied although reading
    // would be allowed. The path is empty because the parent is the root.
    ExpectRegError(m_root->OpenSubkey(u"Software\\Vendor", key), RegistryError::kOpenSubkey, "",
                   "Software\\Vendor", Platform::kErrorAccessDenied);
    // The creation fails at the existing "Vendor" on the way, but the error names the whole path
    // asked for.
    ExpectRegError(m_root->CreateSubkey(u"Software\\Vendor\\New", key), RegistryError::kCreateSubkey, "",
                   "Software\\Vendor\\New", Platform::kErrorAccessDenied);
    ASSERT_TRUE(MakeRootRegKey(kMachine, true, readOnlyRoot).IsSuccess());
    // A read-only open does not need the missing permission, so it succeeds on the very key that
    // was just denied.
    EXPECT_TRUE(readOnlyRoot->OpenSubkey(u"Software\\Vendor", key).IsSuccess());
}

TEST_F(RegKeyTest, IteratorsWalkSubkeysAndValues) {
    // Created out of order and in mixed case, so the sorted result below cannot come from creation
    // order.
    for (const char16_t* name : {u"zulu", u"Alpha", u"mike"}) {
        std::unique_ptr<RegKey> key;
        ASSERT_TRUE(m_vendor->CreateSubkey(name, key).IsSuccess());
    }
    std::unique_ptr<RegValue> value;
    // The empty name stands for the key's default value, which is stored and listed like the
    // others.
    ASSERT_TRUE(m_vendor->CreateValue(u"", value).IsSuccess());
    ASSERT_TRUE(value->SetValue(WString(u"default"), false).IsSuccess());
    ASSERT_TRUE(m_vendor->CreateValue(u"Second", value).IsSuccess());
    ASSERT_TRUE(value->SetValue(uint32_t{2}, false).IsSuccess());

    std::vector<std::string> keys;
    // A new iterator already stands on the first entry, so the loop reads before it calls Next.
    for (auto it = m_vendor->GetKeyIterator(); it->IsValid(); it->Next()) {
        std::unique_ptr<RegKey> key = it->GetKey();
        ASSERT_NE(key, nullptr);
        WString name;
        ASSERT_TRUE(key->GetName(name).IsSuccess());
        keys.push_back(UnicodeToUtf8(name));
        // Get offers the entry through a more general type; the cast shows that it is the same
        // kind of object as GetKey gives.
        EXPECT_NE(dynamic_cast<RegKey*>(it->Get().get()), nullptr);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "mike", "zulu"}));

    std::vector<std::string> values;
    // Declared outside the loop, because its behaviour past the end is checked afterwards.
    auto vit = m_vendor->GetValueIterator();
    for (; vit->IsValid(); vit->Next()) {
        std::unique_ptr<RegValue> v = vit->GetValue();
        ASSERT_NE(v, nullptr);
        WString name;
        ASSERT_TRUE(v->GetName(name).IsSuccess());
        values.push_back(UnicodeToUtf8(name));
        EXPECT_NE(dynamic_cast<RegValue*>(vit->Get().get()), nullptr);
    }
    // The default value comes first with an empty name, so an empty name must not be taken for the
    // end of the list.
    EXPECT_EQ(values, (std::vector<std::string>{"", "Second"})); // the default value is valid
    vit->Next();                                                 // past the end it stays invalid
    EXPECT_FALSE(vit->IsValid());
    // Past the end the iterator gives a null pointer, not the last value again.
    EXPECT_EQ(vit->GetValue(), nullptr);

    // A key without subkeys: not valid at once, no key to get.
    std::unique_ptr<RegKey> leaf;
    ASSERT_TRUE(m_vendor->OpenSubkey(u"zulu", leaf).IsSuccess());
    auto empty = leaf->GetKeyIterator();
    EXPECT_FALSE(empty->IsValid());
    EXPECT_EQ(empty->GetKey(), nullptr);
    EXPECT_EQ(empty->Get(), nullptr);
    EXPECT_FALSE(leaf->GetValueIterator()->IsValid());
}

TEST_F(RegKeyTest, IteratorOfASubkeyDeletedMeanwhileGivesNoKey) {
    std::unique_ptr<RegKey> key;
    ASSERT_TRUE(m_vendor->CreateSubkey(u"Going", key).IsSuccess());
    // The iterator is taken while the subkey still exists, and the deletion goes around it.
    auto it = m_vendor->GetKeyIterator();
    ASSERT_TRUE(it->IsValid());
    ASSERT_TRUE(m_vendor->DeleteSubkey(u"Going").IsSuccess());
    // A valid iterator is no promise that its key still exists, so callers must check the result
    // of GetKey for null.
    EXPECT_EQ(it->GetKey(), nullptr);
}

TEST_F(RegKeyTest, NamesAndPaths) {
    WString name = u"x";
    ASSERT_TRUE(m_vendor->GetName(name).IsSuccess());
    EXPECT_EQ(name, u"Vendor");
    // The root has no last path part. That is a success with an empty name, and the "Vendor" left
    // from the call before must be overwritten.
    ASSERT_TRUE(m_root->GetName(name).IsSuccess());
    EXPECT_EQ(name, u"");
    // A closing backslash does not make the name empty. The registry pointer can be null, since
    // the name comes from the path alone.
    WinRegKey trailing(nullptr, u"Software\\Vendor\\", false);
    ASSERT_TRUE(trailing.GetName(name).IsSuccess());
    EXPECT_EQ(name, u"Vendor");
    // A backslash is added only when the base is not empty and lacks one. An empty leaf still gets
    // it, so "base" and "" give "base\".
    const std::tuple<const char16_t*, const char16_t*, const char16_t*> joins[] = {
        {u"", u"a", u"a"},
        {u"base", u"a", u"base\\a"},
        {u"base\\", u"a", u"base\\a"},
        {u"base", u"", u"base\\"}};
    for (const auto& [base, leaf, joined] : joins) EXPECT_EQ(JoinRegPath(base, leaf), WString(joined));
}

TEST_F(RegKeyTest, SubkeysAreDeletedWithTheirTree) {
    std::unique_ptr<RegKey> key;
    // One call makes three levels, and the object returned is the deepest, so the value below
    // lands in "b".
    ASSERT_TRUE(m_vendor->CreateSubkey(u"Tree\\a\\b", key).IsSuccess());
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(key->CreateValue(u"v", value).IsSuccess());
    ASSERT_TRUE(value->SetValue(uint32_t{1}, false).IsSuccess());
    // Upper case finds the key "Tree", which is removed although it still holds subkeys and a
    // value.
    ASSERT_TRUE(m_vendor->DeleteSubkey(u"TREE").IsSuccess());
    EXPECT_EQ(m_vendor->OpenSubkey(u"Tree", key).GetCode(), RegistryError::kSubkeyNotFound);
    ASSERT_TRUE(m_vendor->CreateSubkey(u"Forced\\x", key).IsSuccess());
    // The forced variant also removes a key that still has a subkey.
    ASSERT_TRUE(m_vendor->DeleteSubkeyForced(u"Forced", 0).IsSuccess());
    EXPECT_EQ(m_vendor->OpenSubkey(u"Forced", key).GetCode(), RegistryError::kSubkeyNotFound);
    ASSERT_TRUE(m_vendor->DeleteValue(u"Missing").GetCode() == RegistryError::kValueNotFound);
}

TEST_F(RegKeyTest, ViewSelectorsOpenTheirViews) {
    const WString path = u"Software\\Vendor";
    std::unique_ptr<RegKey> key32, value64, noFlag, selector2;
    std::unique_ptr<RegKey> root32;
    // Selector 3 is the 32-bit view of the same store.
    ASSERT_TRUE(MakeRootRegKey(kMachine, nullptr, false, 3, root32).IsSuccess());
    // The fixture made this key through selector 0, so it does not exist in the 32-bit view.
    EXPECT_EQ(MakeRootRegKey(kMachine, &path, false, 3, key32).GetCode(), RegistryError::kSubkeyNotFound);
    ASSERT_TRUE(root32->CreateSubkey(u"Software\\Only32", key32).IsSuccess());
    EXPECT_TRUE(MakeRootRegKey(kMachine, &path, false, 1, noFlag).IsSuccess());
    // Selectors 1 and 2 both find the fixture's key, so they share the view that selector 0 writes
    // to.
    EXPECT_TRUE(MakeRootRegKey(kMachine, &path, false, 2, selector2).IsSuccess());
    const WString only32 = u"Software\\Only32";
    // The reverse case: a key made in the 32-bit view stays hidden from selector 0.
    EXPECT_EQ(MakeRootRegKey(kMachine, &only32, true, 0, value64).GetCode(), RegistryError::kSubkeyNotFound);
}

TEST_F(RegKeyTest, SubkeyIteratorOfAPath) {
    std::unique_ptr<RegKey> key;
    ASSERT_TRUE(m_vendor->CreateSubkey(u"Accounts\\user@example.com", key).IsSuccess());
    std::unique_ptr<RegKey::KeyIterator> it;
    // The path is spelled in another case than the created key and still matches.
    ASSERT_TRUE(OpenRegSubkeyIterator(kMachine, u"SOFTWARE\\VENDOR\\accounts", it, true).IsSuccess());
    ASSERT_NE(it, nullptr);
    ASSERT_TRUE(it->IsValid());
    // A failure leaves a former iterator as it was.
    RegKey::KeyIterator* before = it.get();
    // The search starts at the root, so the path field is empty and the name field holds the full
    // path.
    ExpectRegError(OpenRegSubkeyIterator(kMachine, u"Software\\Missing\\Path", it, true),
                   RegistryError::kSubkeyNotFound, "", "Software\\Missing\\Path");
    // The pointer is unchanged, so the former iterator was neither replaced nor reset; it is still
    // on its entry. A caller must therefore go by the returned error, not by a null check.
    EXPECT_EQ(it.get(), before);
    EXPECT_TRUE(it->IsValid());
}

} // namespace
