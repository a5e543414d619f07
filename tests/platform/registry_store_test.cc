/*
 * Exercises a registry kept in the file system, where a key is a folder below its hive's folder
 * and a value is a file whose name starts with '#'. The fixture gives each test its own root, and
 * handles recorded in m_open are closed when the test ends. Tests act through the Reg functions
 * and then often look at the files under m_root directly, or plant files there first, so they pin
 * the layout on disk as well as the returned codes. The last test works on the environment
 * variable that names the root and needs no fixture.
 */
#include "platform/registry_store.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <locale.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/last_error.h"
#include "registry_temp_root.h"

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// A store in a fresh temporary folder; the keys a test opens are closed at its end.
class RegistryStoreTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the handles are closed while m_store still exists.
    // A test that closes a recorded handle itself has to take it out of m_open.
    void TearDown() override {
        for (HKEY key : m_open) RegCloseKey(key);
    }

    // Uses EXPECT because the ASSERT macros cannot return from a function with a result. After a
    // failure the test therefore goes on with whatever handle the call left.
    HKEY Create(HKEY root, const std::string& path, uint32_t sam = KEY_ALL_ACCESS) {
        HKEY key{};
        EXPECT_EQ(RegCreateKey(root, path, 0, sam, &key, nullptr), 0u) << path;
        m_open.push_back(key);
        return key;
    }
    // Records the handle only on success, so a refused open leaves nothing for TearDown to close.
    uint32_t Open(HKEY root, const std::string& path, uint32_t sam, HKEY* key) {
        const uint32_t err = RegOpenKey(root, path, 0, sam, key);
        if (err == 0) m_open.push_back(*key);
        return err;
    }
    // Asks for index 0, 1, 2 and so on until an error comes. That error must be the one for the
    // end of the list; otherwise a failure halfway would pass for a short list.
    std::vector<std::string> Subkeys(HKEY key) {
        std::vector<std::string> names;
        std::string name;
        uint32_t err = 0;
        for (uint32_t i = 0; (err = RegEnumKey(key, i, &name)) == 0; ++i) names.push_back(name);
        EXPECT_EQ(err, kErrorNoMoreItems);
        return names;
    }

    // Must stay ahead of the two references below, which are bound to it in order of declaration.
    // m_root lies inside m_base, which leaves room for files that are in the temporary folder but
    // outside the store.
    KestrinTest::RegistryTempRoot m_store;
    const fs::path& m_base = m_store.Base();
    const fs::path& m_root = m_store.Root();
    std::vector<HKEY> m_open;
};

// The superuser is not held back by folder modes, so a test that relies on a refusal has to be
// skipped for it.
bool IsRoot() { return ::geteuid() == 0; }

TEST_F(RegistryStoreTest, OperationsAnswerWindowsCodes) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Vendor");
    // Stored as four bytes, lowest first on a little-endian machine, which is why the checks below
    // expect {7, 0, 0, 0}.
    const uint32_t data = 7;
    ASSERT_EQ(RegSetValue(key, "Level", REG_DWORD, &data, 4), 0u);
    // Values of "Software", enough that its folder lists one before the subkey "Vendor": a
    // deletion that cleared values before it looked for subkeys would lose that one.
    HKEY software = Create(HKEY_LOCAL_MACHINE, "Software");
    // Looks at the first entry only, in whatever order the file system lists them; '#' marks a
    // value file. An empty folder gives false.
    const auto valueListedFirst = [&] {
        for (const auto& entry : fs::directory_iterator(m_root / "HKLM" / "Software"))
            return entry.path().filename().string()[0] == '#';
        return false;
    };
    uint32_t ownValues = 0;
    // Adds Own0, Own1 and so on, at most 64, and stops once a value is listed first. ownValues
    // ends as the number written, which the checks after the table rely on.
    while (ownValues < 64 && !valueListedFirst())
        ASSERT_EQ(RegSetValue(software, "Own" + std::to_string(ownValues++), REG_DWORD, &data, 4), 0u);
    // Without this order the refused deletion in the table would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(valueListedFirst());
    HKEY readOnly{};
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_READ, &readOnly), 0u);
    // Opened without the Open helper, because it is closed at once and must not be closed again by
    // TearDown. The stale handle serves the table rows that expect code 6.
    HKEY closed{};
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &closed), 0u);
    ASSERT_EQ(RegCloseKey(closed), 0u);
    std::string name;
    HKEY out{};
    // The creations that should succeed each get a handle of their own, so that all three can be
    // closed; the calls expected to fail share `out`.
    HKEY atBound{}, lettersAtBound{}, percentsAtBound{};
    // A key's folder name holds at most 255 bytes: "é" takes two of them, '%' three ("%25").
    std::string letters;
    // 127 letters of two bytes make 254. Adding "k" gives 255 bytes, which just fits, and adding
    // one more "é" gives 256, which does not.
    for (int i = 0; i < 127; ++i) letters += "\u00e9";
    const std::string letters255 = letters + "k", letters256 = letters + "\u00e9";
    std::string letterUnits255;
    // 255 letters are within the limit of 255 units but take 510 bytes, so only the limit on the
    // folder name can refuse them.
    for (int i = 0; i < 255; ++i) letterUnits255 += "\u00e9";
    // 85 percent signs at three bytes each fill the 255 exactly; the added "k" makes 256.
    const std::string percents255(85, '%'), percents256 = percents255 + "k";

    struct Case {
        const char* what;
        uint32_t actual;
        uint32_t expected;
    };
    // The calls run while this array is being built, from top to bottom, and the loop below only
    // compares. The expected numbers are Windows error codes: 2 not found, 5 access denied, 6
    // invalid handle, 87 invalid parameter, 123 invalid name, 161 bad path, 259 no more items. A
    // new row must not disturb what later rows or the checks after the table count on, such as
    // Vendor being the only subkey of Software.
    const Case cases[] = {
        {"open missing key", RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Nothing", 0, KEY_READ, &out), 2},
        {"open below missing key", RegOpenKey(HKEY_LOCAL_MACHINE, "No\\Such\\Path", 0, KEY_READ, &out), 2},
        {"open in other hive", RegOpenKey(HKEY_CURRENT_USER, "Software\\Vendor", 0, KEY_READ, &out), 2},
        {"query missing value", RegQueryValue(key, "Nothing", nullptr, nullptr), 2},
        {"delete missing value", RegDeleteValue(key, "Nothing"), 2},
        {"delete missing key", RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Nothing", 0), 2},
        {"delete key with subkeys", RegDeleteKey(HKEY_LOCAL_MACHINE, "Software", 0), 5},
        {"set value on read-only key", RegSetValue(readOnly, "Level", REG_DWORD, &data, 4), 5},
        {"delete value on read-only key", RegDeleteValue(readOnly, "Level"), 5},
        {"enumerate subkeys past the end", RegEnumKey(key, 0, &name), 259},
        {"enumerate values past the end", RegEnumValue(key, 1, &name, nullptr, nullptr), 259},
        {"closed handle", RegEnumKey(closed, 0, &name), 6},
        {"handle never opened", RegQueryValue(HKEY{0x12345}, "x", nullptr, nullptr), 6},
        {"close twice", RegCloseKey(closed), 6},
        {"name with slash",
         RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\a/b", 0, KEY_ALL_ACCESS, &out, nullptr), 123},
        {"name ..", RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\..\\..\\x", 0, KEY_ALL_ACCESS, &out, nullptr),
         123},
        {"name .", RegOpenKey(HKEY_LOCAL_MACHINE, ".", 0, KEY_READ, &out), 123},
        {"slash path", RegOpenKey(HKEY_LOCAL_MACHINE, "../root", 0, KEY_READ, &out), 123},
        {"leading backslash", RegOpenKey(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &out), 161},
        {"empty name inside", RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\\\Vendor", 0, KEY_READ, &out), 161},
        {"name of 255 units",
         RegCreateKey(HKEY_LOCAL_MACHINE, std::string(255, 'k'), 0, KEY_ALL_ACCESS, &atBound, nullptr), 0},
        {"name over 255 units",
         RegCreateKey(HKEY_LOCAL_MACHINE, std::string(256, 'k'), 0, KEY_ALL_ACCESS, &out, nullptr), 87},
        {"folder name of 255 bytes of letters",
         RegCreateKey(HKEY_LOCAL_MACHINE, letters255, 0, KEY_ALL_ACCESS, &lettersAtBound, nullptr), 0},
        {"folder name of 256 bytes of letters",
         RegCreateKey(HKEY_LOCAL_MACHINE, letters256, 0, KEY_ALL_ACCESS, &out, nullptr), 87},
        {"folder name of 255 bytes of escapes",
         RegCreateKey(HKEY_LOCAL_MACHINE, percents255, 0, KEY_ALL_ACCESS, &percentsAtBound, nullptr), 0},
        {"folder name of 256 bytes with escapes",
         RegCreateKey(HKEY_LOCAL_MACHINE, percents256, 0, KEY_ALL_ACCESS, &out, nullptr), 87},
        {"create 255 units of letters",
         RegCreateKey(HKEY_LOCAL_MACHINE, letterUnits255, 0, KEY_ALL_ACCESS, &out, nullptr), 87},
        {"open 255 units of letters", RegOpenKey(HKEY_LOCAL_MACHINE, letterUnits255, 0, KEY_READ, &out), 87},
        {"delete 255 units of letters", RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\" + letterUnits255, 0),
         87},
        {"name with NUL",
         RegCreateKey(HKEY_LOCAL_MACHINE, std::string("a\0b", 3), 0, KEY_ALL_ACCESS, &out, nullptr), 123},
        {"value name with NUL", RegSetValue(key, std::string("a\0b", 3), REG_DWORD, &data, 4), 87},
        {"data missing", RegSetValue(key, "x", REG_BINARY, nullptr, 3), 87},
        {"value too large", RegSetValue(key, "x", REG_BINARY, &data, kRegMaxValueSize + 1), 87},
        {"delete the root itself", RegDeleteKey(HKEY_LOCAL_MACHINE, "", 0), 87},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
    // An empty handle means that creation opened nothing, so it is left out of the list to close.
    for (HKEY opened : {atBound, lettersAtBound, percentsAtBound})
        if (opened != HKEY{}) m_open.push_back(opened);
    EXPECT_TRUE(fs::is_directory(m_root / "HKLM" / std::string(255, 'k')));
    EXPECT_TRUE(fs::is_directory(m_root / "HKLM" / letters255));
    std::string escapes;
    // The name on disk is the escaped one: 85 times "%25", 255 bytes in all.
    for (int i = 0; i < 85; ++i) escapes += "%25";
    EXPECT_TRUE(fs::is_directory(m_root / "HKLM" / escapes));

    // The refused deletion of a key with a subkey kept every value of both.
    uint32_t subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKey(software, &subkeys, &values), 0u);
    // The one subkey is Vendor. The keys with long names were created directly under the hive, so
    // they do not count here.
    EXPECT_EQ(subkeys, 1u);
    EXPECT_EQ(values, ownValues);
    for (uint32_t i = 0; i < ownValues; ++i) {
        std::vector<uint8_t> value;
        EXPECT_EQ(RegQueryValue(software, "Own" + std::to_string(i), nullptr, &value), 0u) << i;
        EXPECT_EQ(value, (std::vector<uint8_t>{7, 0, 0, 0})) << i;
    }
    std::vector<uint8_t> level;
    ASSERT_EQ(RegQueryValue(key, "Level", nullptr, &level), 0u);
    EXPECT_EQ(level, (std::vector<uint8_t>{7, 0, 0, 0}));

    // Refused names made nothing anywhere.
    EXPECT_FALSE(fs::exists(m_root / "x"));
    // From HKLM/Software two steps up lead to m_root, where the name with ".." would have put "x";
    // this looks one level higher still.
    EXPECT_FALSE(fs::exists(m_base / "x"));
    // Had the slash in "a/b" been taken as a separator, a folder "a" would be here.
    EXPECT_FALSE(fs::exists(m_root / "HKLM" / "Software" / "a"));
    EXPECT_EQ(Subkeys(key).size(), 0u);
    // Listing the hive catches a refused name that was created after all, whatever its folder is
    // called on disk.
    const std::vector<std::string> hive = Subkeys(HKEY_LOCAL_MACHINE);
    for (const std::string& refused : {letters256, percents256, letterUnits255})
        EXPECT_EQ(std::count(hive.begin(), hive.end(), refused), 0) << refused.size();
}

TEST_F(RegistryStoreTest, MissingStoreRootIsNotFoundAndCreationMakesIt) {
    HKEY key{};
    std::string name;
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), 2u);
    // With no store folder, even a predefined hive answers 2 and not the end-of-list code. The
    // check after it makes sure that neither read created the root.
    EXPECT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 0, &name), 2u);
    EXPECT_FALSE(fs::exists(m_root));
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\A", 0, KEY_ALL_ACCESS, &key, &disposition), 0u);
    m_open.push_back(key);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Differs from the first path only in case, so it must find the same key and report it as
    // opened.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\a", 0, KEY_ALL_ACCESS, &key, &disposition), 0u);
    m_open.push_back(key);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // The spelling of the first creation is the one on disk; the second call did not rename
    // anything.
    EXPECT_TRUE(fs::is_directory(m_root / "HKLM" / "Software" / "A"));
    EXPECT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 0, &name), 0u);
    EXPECT_EQ(name, "Software");
}

TEST_F(RegistryStoreTest, NamesCompareWithoutCaseAndKeepTheirCase) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvel\\Salvindo");
    HKEY same{};
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "software\\QUORVEL\\salvindo", KEY_READ, &same), 0u);
    // Two units of two bytes, the letter and its terminator, so 4 bytes are written and expected
    // back.
    const char16_t text[] = u"v";
    ASSERT_EQ(RegSetValue(key, "Path", REG_SZ, text, sizeof text), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(RegQueryValue(same, "PATH", &type, &data), 0u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data.size(), sizeof text);
    // Replacing through another case keeps the stored name.
    const uint32_t number = 3;
    // Changes type and data together. Index 0 must then show the new type under the old name, and
    // index 1 must not exist: the write replaced the value and added no second one.
    ASSERT_EQ(RegSetValue(key, "pAtH", REG_DWORD, &number, 4), 0u);
    std::string name;
    ASSERT_EQ(RegEnumValue(key, 0, &name, &type, &data), 0u);
    EXPECT_EQ(name, "Path");
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(RegEnumValue(key, 1, &name, nullptr, nullptr), kErrorNoMoreItems);
    // Letters beyond ASCII fold too when the system has the UTF-8 case tables.
    HKEY accented = Create(key, "\xC3\x89t\xC3\xA9"); // "Été"
    (void)accented;
    HKEY lower{};
    // The result is kept and not checked yet, because whether it must be 0 depends on the system's
    // locales.
    const uint32_t err = Open(key, "\xC3\xA9t\xC3\xA9", KEY_READ, &lower); // "été"
    // Probes for the C.UTF-8 locale. Where it is missing, folding letters beyond ASCII is not
    // demanded and either result passes.
    if (const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        ::freelocale(utf8);
        EXPECT_EQ(err, 0u);
    }
}

TEST_F(RegistryStoreTest, SubkeysEnumerateInUpperCaseOrder) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Accounts");
    // Created out of order, so a listing in order of creation would fail. Compared in upper case,
    // "_under" comes last since '_' (0x5F) follows 'Z' (0x5A); compared in lower case it would
    // come before the letters, as 'a' is 0x61.
    for (const char* n : {"zed@example.org", "beta", "Alpha", "alpha2", "_under", "Gamma"}) Create(key, n);
    const uint32_t v = 1;
    // Shares its name with the subkey "Alpha" apart from case. Both exist side by side, and the
    // counts below keep them apart: six subkeys, one value.
    ASSERT_EQ(RegSetValue(key, "alpha", REG_DWORD, &v, 4), 0u); // values are no subkeys
    EXPECT_EQ(Subkeys(key),
              (std::vector<std::string>{"Alpha", "alpha2", "beta", "Gamma", "zed@example.org", "_under"}));
    uint32_t subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKey(key, &subkeys, &values), 0u);
    EXPECT_EQ(subkeys, 6u);
    EXPECT_EQ(values, 1u);
}

TEST_F(RegistryStoreTest, ValuesKeepTypeAndBytes) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Values");
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> bytes;
    };
    // Type and bytes must come back exactly as given: the store neither adds a terminator, nor
    // checks a size against its type, nor refuses a type it does not know. The names include
    // characters that a plain file name could not hold or that would hide the file.
    const Case cases[] = {
        {"", REG_SZ, {'d', 0, 0, 0}},   // the default value
        {"odd", REG_SZ, {'a', 0, 'b'}}, // no terminator, odd size
        {"empty", REG_BINARY, {}},
        {"link", REG_LINK, {1, 2, 3, 4, 5}},
        {"big type", 0x12345678, {0xFF}},
        {"dword", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, // wrong size is kept as written
        {"100%/sure", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}},
        {".dot", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    // All values are written before any is read, so a name that collided with another would show
    // up as wrong data. An empty vector may hand over a null pointer, which is accepted with size
    // 0.
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValue(key, c.name, c.type, c.bytes.data(), c.bytes.size()), 0u) << c.name;
    for (const Case& c : cases) {
        uint32_t type = 0;
        // Starts with two stray bytes, so the row without data passes only if the query clears the
        // vector.
        std::vector<uint8_t> data{9, 9};
        ASSERT_EQ(RegQueryValue(key, c.name, &type, &data), 0u) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.bytes) << c.name;
    }
    std::string name;
    ASSERT_EQ(RegEnumValue(key, 0, &name, nullptr, nullptr), 0u);
    EXPECT_EQ(name, ""); // the default value sorts first
    // Comparison without case works on the real name, also when the name needs escaping on disk.
    ASSERT_EQ(RegDeleteValue(key, "100%/SURE"), 0u);
    EXPECT_EQ(RegQueryValue(key, "100%/sure", nullptr, nullptr), 2u);
    // Every file of the key stays in its folder; no temporary is left behind.
    for (const auto& entry : fs::directory_iterator(m_root / "HKLM" / "Software" / "Values")) {
        // Holds for ".dot" too: the '#' goes in front of the name, so the file is not a hidden
        // one.
        EXPECT_EQ(entry.path().filename().string()[0], '#') << entry.path();
        EXPECT_TRUE(entry.is_regular_file());
    }
}

TEST_F(RegistryStoreTest, ViewsAreSeparate) {
    // Both handles use the same path, and only the view flag keeps their values apart. Each value
    // below is written through one handle and looked for through the other.
    HKEY key64 = Create(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    HKEY key32 = Create(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    const uint32_t one = 1, two = 2;
    ASSERT_EQ(RegSetValue(key32, "OnlyIn32", REG_DWORD, &one, 4), 0u);
    ASSERT_EQ(RegSetValue(key64, "Shared", REG_DWORD, &two, 4), 0u);
    EXPECT_EQ(RegQueryValue(key64, "OnlyIn32", nullptr, nullptr), 2u);
    EXPECT_EQ(RegQueryValue(key32, "Shared", nullptr, nullptr), 2u);
    // No view flag opens the 64-bit view.
    HKEY plain{};
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_READ, &plain), 0u);
    EXPECT_EQ(RegQueryValue(plain, "Shared", nullptr, nullptr), 0u);
    EXPECT_EQ(RegQueryValue(plain, "OnlyIn32", nullptr, nullptr), 2u);
    // Deleting in one view leaves the other.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_WOW64_32KEY), 0u);
    HKEY again{};
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Vendor", 0, KEY_READ | KEY_WOW64_32KEY, &again), 2u);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_READ | KEY_WOW64_64KEY, &again), 0u);
}

TEST_F(RegistryStoreTest, SpecialCharactersStayInsideTheirFolder) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software");
    for (const char* n : {"#hash", ".hidden", "50%", "a.b", "..x"}) Create(key, n);
    // Ordered by character code: '#' is 0x23, '.' 0x2E, '5' 0x35 and 'A' 0x41. "..x" precedes
    // ".hidden" because its second character is again '.', lower than 'H'.
    EXPECT_EQ(Subkeys(key), (std::vector<std::string>{"#hash", "..x", ".hidden", "50%", "a.b"}));
    const uint32_t v = 5;
    // A slash is allowed in the name of a value, though the name of a key with one is refused with
    // 123. It has to be escaped into a single file name, or the file would land two folders up.
    ASSERT_EQ(RegSetValue(key, "../../escape", REG_DWORD, &v, 4), 0u);
    uint32_t type = 0;
    ASSERT_EQ(RegQueryValue(key, "../../escape", &type, nullptr), 0u);
    EXPECT_EQ(type, REG_DWORD);
    size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(m_base)) {
        // rfind with position 0 tests for a prefix: each path under m_base must begin with the
        // store's root.
        EXPECT_EQ(e.path().string().rfind(m_root.string(), 0), 0u) << e.path();
        ++entries;
    }
    EXPECT_EQ(entries, 9u); // the root, HKLM, Software, five subkeys, one value
}

TEST_F(RegistryStoreTest, LinksInTheStoreAreNotFollowed) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software");
    // Beside the store's root but still in the temporary folder, so it stands for a place that no
    // key may reach.
    const fs::path outside = m_base / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, m_root / "HKLM" / "Software" / "Link");
    // Eight bytes, enough for a 32-bit type and some data. If the link were followed the query
    // would find something to read, so the 2 expected below comes from the link itself.
    std::ofstream(outside / "#secret") << "xxxxdata";
    fs::create_symlink(outside / "#secret", m_root / "HKLM" / "Software" / "#Value");
    HKEY out{};
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Link", 0, KEY_READ, &out), 2u);
    EXPECT_EQ(RegQueryValue(key, "Value", nullptr, nullptr), 2u);
    // Creation answers 5 where opening answers 2: the name is taken by something that may not be
    // entered, so the key can be neither found nor made.
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Link\\Below", 0, KEY_ALL_ACCESS, &out, nullptr),
              5u);
    // The link is left out of the listing as well, so a caller that walks the tree never gets its
    // name.
    EXPECT_TRUE(Subkeys(key).empty());
    EXPECT_FALSE(fs::exists(outside / "Below"));
}

TEST_F(RegistryStoreTest, CreatedFilesAndFoldersArePrivate) {
    ::umask(0);
    // Created while the mask is 0, so the modes seen below are those the store asked for, with
    // nothing taken away by the process.
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Private");
    ::umask(022);
    const uint32_t v = 1;
    ASSERT_EQ(RegSetValue(key, "Secret", REG_DWORD, &v, 4), 0u);
    struct stat st;
    ASSERT_EQ(::stat((m_root / "HKLM" / "Software" / "Private").c_str(), &st), 0);
    // 07777 drops the file type and keeps the permissions with the setuid, setgid and sticky bits,
    // so a stray special bit would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The hive folder was made on the way to the key and needs the same private mode as the last
    // one.
    ASSERT_EQ(::stat((m_root / "HKLM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Written under mask 022, which would leave a file asked for with 0666 at 0644; 0600 therefore
    // has to be the store's own choice.
    ASSERT_EQ(::stat((m_root / "HKLM" / "Software" / "Private" / "#Secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RegistryStoreTest, DamagedAndUnfinishedFilesAreHandled) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Damaged");
    const fs::path folder = m_root / "HKLM" / "Software" / "Damaged";
    std::ofstream(folder / "#short") << "ab";               // shorter than a type
    std::ofstream(folder / ".tmp-left-over") << "xxxxyyyy"; // a write that never finished
    // Two bytes cannot hold the type, so the query reports a damaged store, which is not the same
    // answer as a missing value.
    EXPECT_EQ(RegQueryValue(key, "short", nullptr, nullptr), kErrorBadDb);
    std::string name;
    // Enumeration that asks for the name alone still lists the damaged value, so a caller can find
    // it and delete it. The leftover temporary is not listed: index 1 is already past the end.
    ASSERT_EQ(RegEnumValue(key, 0, &name, nullptr, nullptr), 0u);
    EXPECT_EQ(name, "short");
    EXPECT_EQ(RegEnumValue(key, 1, &name, nullptr, nullptr), kErrorNoMoreItems);
    // Deleting the key clears such leftovers as well.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "software\\damaged", 0), 0u);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RegistryStoreTest, HandleOfDeletedKeyAnswersKeyDeleted) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Gone");
    // An open handle does not prevent the deletion by path. The handle stays valid as a handle,
    // but its uses below report that the key is gone.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Gone", 0), 0u);
    const uint32_t v = 1;
    std::string name;
    EXPECT_EQ(RegSetValue(key, "x", REG_DWORD, &v, 4), kErrorKeyDeleted);
    EXPECT_EQ(RegEnumKey(key, 0, &name), kErrorKeyDeleted);
    EXPECT_EQ(RegCloseKey(key), 0u);
    // The key was closed by hand just above and is the only one recorded, so TearDown must not
    // close it a second time.
    m_open.clear();
}

TEST_F(RegistryStoreTest, FolderPermissionsDecideAccess) {
    if (IsRoot()) GTEST_SKIP() << "the superuser passes every permission check";
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Locked\\Inner");
    const uint32_t v = 1;
    ASSERT_EQ(RegSetValue(key, "x", REG_DWORD, &v, 4), 0u);
    const fs::path locked = m_root / "HKLM" / "Software" / "Locked";
    // Mode 0500: the owner may list and enter the folder but not change what is in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    HKEY out{};
    // The rights asked for are checked when the key is opened: full access includes writing and is
    // refused, while reading alone is granted on the next line.
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Locked", 0, KEY_ALL_ACCESS, &out), 5u);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Locked", KEY_READ, &out), 0u);
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Locked\\New", 0, KEY_ALL_ACCESS, &out, nullptr),
              5u);
    // Removing a folder needs write access to its parent, so Locked decides here although Inner
    // itself is writable.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Locked\\Inner", 0), 5u);
    // Granting the owner access is what lets a forced deletion go on.
    ASSERT_EQ(RegGrantOwnerAccess(HKEY_LOCAL_MACHINE, "Software\\Locked", 0), 0u);
    // The same call as before the grant, and now it succeeds, so the grant changed the mode of
    // Locked itself.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Locked\\Inner", 0), 0u);
    EXPECT_EQ(RegGrantOwnerAccess(HKEY_LOCAL_MACHINE, "Software\\Missing", 0), 2u);
    // With no permission left even a read is refused, and the answer is 5, access denied, not 2 as
    // for a missing key.
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Locked", 0, KEY_READ, &out), 5u);
}

TEST_F(RegistryStoreTest, ReadersNeverSeeAHalfWrittenValue) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Busy");
    // The two differ in both length and letter, so a cut-off value, or a mixture of the two,
    // equals neither and counts as torn.
    const std::vector<uint8_t> small(1000, 'a'), large(3000, 'b');
    ASSERT_EQ(RegSetValue(key, "v", REG_BINARY, small.data(), small.size()), 0u);
    std::atomic<bool> done{false}, readerEnded{false};
    std::atomic<int> torn{0}, failed{0}, reads{0};
    std::thread reader([&] {
        HKEY own{};
        // The reader opens its own handle and closes it itself, so it shares only the stored key
        // and the atomics with the writer. If the open fails it sets readerEnded, without which
        // the writer would wait for reads that never come.
        if (RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Busy", 0, KEY_READ, &own) != 0) {
            ++failed;
            readerEnded = true;
            return;
        }
        while (!done.load()) {
            std::vector<uint8_t> data;
            uint32_t type = 0;
            // Asks for "V" although "v" was written, so each read also goes through the comparison
            // without case. An error counts as failed: the old value must stay readable until the
            // new one takes its place.
            if (RegQueryValue(own, "V", &type, &data) != 0)
                ++failed;
            else if (data != small && data != large)
                ++torn;
            ++reads;
        }
        RegCloseKey(own);
        readerEnded = true;
    });
    // The writer goes on until the reader has read a number of times, however late its thread
    // starts on a busy machine (or until the reader has given up).
    for (int i = 0; i < 50 || (reads.load() < 20 && !readerEnded.load()); ++i) {
        // Even rounds write the large value and odd ones the small, so each write changes what was
        // stored before; the first round replaces the small value from above.
        const auto& bytes = i % 2 ? small : large;
        ASSERT_EQ(RegSetValue(key, "v", REG_BINARY, bytes.data(), bytes.size()), 0u);
    }
    // Has to come before the join, since the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // Without at least one read the two zeros above would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

TEST(RegistryRoot, DefaultAndOverride) {
    const char* old = std::getenv("KESTRIN_REGISTRY_ROOT");
    // Copied before the variable is changed, since the pointer may not survive that; afterwards
    // the pointer tells only whether the variable had been set.
    const std::string saved = old ? old : "";
    ::unsetenv("KESTRIN_REGISTRY_ROOT");
    EXPECT_EQ(RegistryRoot(), "/etc/kestrin/registry");
    ::setenv("KESTRIN_REGISTRY_ROOT", "", 1);
    EXPECT_EQ(RegistryRoot(), "/etc/kestrin/registry");
    ::setenv("KESTRIN_REGISTRY_ROOT", "/srv/agent/registry", 1);
    // The changed variable shows at once, so the root is looked up with each call and not
    // remembered from the first.
    EXPECT_EQ(RegistryRoot(), "/srv/agent/registry");
    // Later tests in the same process would otherwise work on the root set here.
    if (old)
        ::setenv("KESTRIN_REGISTRY_ROOT", saved.c_str(), 1);
    else
        ::unsetenv("KESTRIN_REGISTRY_ROOT");
}

} // namespace
