/*
 * Exercises the registry, system information and environment calls of the LayerNT object on a
 * POSIX host, expecting the answers Windows would give. The registry tests share a fixture that
 * sets up a RegistryTempRoot and closes the handles a test opened. Some tests set a pointer in the
 * table from GetOptionalFunctions to null to force a fallback; they put it back before checking
 * results, because later tests use the same table. The last two tests look at process state that
 * must be in place before any test runs.
 */
#include "core/win/layer_nt.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>

#include "../platform/registry_temp_root.h"
#include "platform/last_error.h"

using namespace Windows;
using Common::WChar;
using Common::WString;

namespace {

// Whether the layer already existed when an ordinary static object of the program was made.
const bool g_layerBeforeStatics = GetLayerNT() != nullptr;

constexpr uint32_t kAll = Platform::KEY_ALL_ACCESS;
constexpr uint32_t kRead = Platform::KEY_READ;

class LayerNTTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests use m_layer
    // without checking it again.
    void SetUp() override {
        m_layer = GetLayerNT();
        ASSERT_NE(m_layer, nullptr);
    }
    // Runs before the fixture's members are destroyed, so the handles are closed while m_store
    // still exists.
    void TearDown() override {
        for (HKEY key : m_open) RegCloseKey(key);
    }
    // Creates the key, or opens it if it exists, and keeps the handle for TearDown. A failure is
    // recorded but does not stop the test.
    HKEY Create(const WChar* path, uint32_t sam = kAll) {
        HKEY key{};
        uint32_t disposition = 0;
        EXPECT_EQ(m_layer->RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, sam, nullptr, &key,
                                           &disposition),
                  0);
        m_open.push_back(key);
        return key;
    }
    // Returns the code instead of checking it, so a test can compare it itself. A handle is kept
    // for TearDown only if the open succeeded.
    LSTATUS Open(const WChar* path, uint32_t sam, HKEY* key) {
        const LSTATUS err = m_layer->RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, sam, key);
        if (err == 0) m_open.push_back(*key);
        return err;
    }

    KestrinTest::RegistryTempRoot m_store;
    LayerNT* m_layer = nullptr;
    std::vector<HKEY> m_open;
};

TEST_F(LayerNTTest, RegistryOperationsAnswerWindowsCodes) {
    HKEY key = Create(u"SOFTWARE\\Quorvel\\Salvindo");
    // The subkey's name has 16 characters. The enumeration cases depend on that: a buffer of 17
    // has room for the terminator, a buffer of 16 does not.
    Create(u"SOFTWARE\\Quorvel\\Salvindo\\user@example.com");
    // The characters a and b and a terminator in little-endian UTF-16, 6 bytes in all. A size of 5
    // is therefore one byte short in the queries below.
    const uint8_t text[] = {'a', 0, 'b', 0, 0, 0};
    ASSERT_EQ(m_layer->RegSetValueExW(key, u"Name", 0, Platform::REG_SZ, text, sizeof text), 0);

    WChar name[64];
    uint32_t length = 0;
    uint8_t data[16];
    uint32_t size = 0, type = 0;
    HKEY out{};
    struct Case {
        const char* what;
        LSTATUS actual;
        LSTATUS expected;
    };
    // The calls run while this table is built, in the order of its entries, and are compared
    // afterwards. The comma expressions reset length and size just before a call, since the calls
    // also write to them. Expected codes are the Windows ones: 2 not found, 5 access denied, 6
    // invalid handle, 87 invalid parameter, 123 invalid name, 234 more data, 259 no more items.
    const Case cases[] = {
        {"open missing", m_layer->RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", 0, kRead, &out), 2},
        {"open other case", Open(u"software\\quorvel", kRead, &out), 0},
        {"enum name fits exactly",
         (length = 17, m_layer->RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr)), 0},
        {"enum name one short",
         (length = 16, m_layer->RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr)),
         234},
        {"enum name without length",
         m_layer->RegEnumKeyExW(key, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr), 87},
        {"enum past the end",
         (length = 64, m_layer->RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr)),
         259},
        {"value size only",
         (size = 0, m_layer->RegQueryValueExW(key, u"name", nullptr, &type, nullptr, &size)), 0},
        {"value buffer too small",
         (size = 5, m_layer->RegQueryValueExW(key, u"Name", nullptr, &type, data, &size)), 234},
        {"value buffer without size", m_layer->RegQueryValueExW(key, u"Name", nullptr, &type, data, nullptr),
         87},
        {"value missing", (size = 16, m_layer->RegQueryValueExW(key, u"Other", nullptr, &type, data, &size)),
         2},
        {"enum value name too small",
         (length = 4, size = 16, m_layer->RegEnumValueW(key, 0, name, &length, nullptr, &type, data, &size)),
         234},
        {"enum value data too small",
         (length = 64, size = 2, m_layer->RegEnumValueW(key, 0, name, &length, nullptr, &type, data, &size)),
         234},
        {"enum value past the end",
         (length = 64, m_layer->RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr)),
         259},
        {"delete missing value", m_layer->RegDeleteValueW(key, u"Other"), 2},
        {"delete key with subkeys", m_layer->RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel"), 5},
        {"subkey name with slash",
         m_layer->RegCreateKeyExW(key, u"a/b", 0, nullptr, 0, kAll, nullptr, &out, nullptr), 123},
        {"subkey name ..",
         m_layer->RegCreateKeyExW(key, u"..\\..\\x", 0, nullptr, 0, kAll, nullptr, &out, nullptr), 123},
        {"closed handle", m_layer->RegDeleteValueW(HKEY{0x4444}, u"x"), 6},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

    // The answers that succeeded or reported sizes carry the right data.
    size = 0;
    // The value was stored as Name, so this also shows that the lookup ignores case. Null data
    // with a size pointer asks for the size alone.
    ASSERT_EQ(m_layer->RegQueryValueExW(key, u"NAME", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, Platform::REG_SZ);
    EXPECT_EQ(size, sizeof text);
    size = 5;
    EXPECT_EQ(m_layer->RegQueryValueExW(key, u"Name", nullptr, &type, data, &size), 234);
    EXPECT_EQ(size, sizeof text); // the needed size comes back with ERROR_MORE_DATA
    length = 64;
    uint64_t changed = 0;
    // Starts with a character in it, so the check for an empty class below shows that the call
    // wrote the terminator.
    WChar keyClass[4] = {u'x'};
    uint32_t classLength = 4;
    // On input length counts the whole buffer, terminator included; on return it is the 16
    // characters of the name without it.
    ASSERT_EQ(m_layer->RegEnumKeyExW(key, 0, name, &length, nullptr, keyClass, &classLength, &changed), 0);
    EXPECT_EQ(WString(name), u"user@example.com");
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(classLength, 0u);
    EXPECT_EQ(keyClass[0], 0);
    // FILETIME of a key made just now: within a day of the present.
    const int64_t nowTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                     .count() /
                                 100 +
                             116444736000000000LL;
    // Both sides count units of 100 nanoseconds since 1601, so a day is 86400 * 10,000,000 =
    // 864000000000.
    EXPECT_LT(std::llabs(static_cast<long long>(changed) - nowTicks), 864000000000LL);
    length = 64;
    size = 16;
    ASSERT_EQ(m_layer->RegEnumValueW(key, 0, name, &length, nullptr, &type, data, &size), 0);
    EXPECT_EQ(WString(name), u"Name");
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(0, std::memcmp(data, text, sizeof text));
}

// The same path is created in both registry views as two separate keys, so whichever key is left
// shows which view a delete reached.
TEST_F(LayerNTTest, DeleteKeyExFallsBackToDefaultView) {
    Create(u"Software\\Views", kAll | Platform::KEY_WOW64_64KEY);
    Create(u"Software\\Views", kAll | Platform::KEY_WOW64_32KEY);
    HKEY out{};
    // Bound: the view flags choose the 32-bit view.
    ASSERT_NE(GetOptionalFunctions().RegDeleteKeyExW, nullptr);
    ASSERT_EQ(m_layer->RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Views", Platform::KEY_WOW64_32KEY, 0),
              0);
    EXPECT_EQ(m_layer->RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Views", 0,
                                     kRead | Platform::KEY_WOW64_32KEY, &out),
              2);
    // Without a view flag the open finds the 64-bit key, which the delete in the 32-bit view must
    // have left in place.
    EXPECT_EQ(Open(u"Software\\Views", kRead, &out), 0);

    // Missing: the key still goes, in the default view.
    Create(u"Software\\Views", kAll | Platform::KEY_WOW64_32KEY);
    const auto saved = GetOptionalFunctions().RegDeleteKeyExW;
    GetOptionalFunctions().RegDeleteKeyExW = nullptr;
    // The flag still names the 32-bit view, but the fallback does not honour it.
    const LSTATUS err =
        m_layer->RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Views", Platform::KEY_WOW64_32KEY, 0);
    GetOptionalFunctions().RegDeleteKeyExW = saved;
    EXPECT_EQ(err, 0);
    // The reverse of the first half: the default view has lost its key and the 32-bit view has
    // kept its own.
    EXPECT_EQ(m_layer->RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Views", 0, kRead, &out), 2);
    EXPECT_EQ(Open(u"Software\\Views", kRead | Platform::KEY_WOW64_32KEY, &out), 0);
}

TEST(LayerNT, RedirectionIsAbsentAndAnswersFalse) {
    LayerNT* layer = GetLayerNT();
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(GetOptionalFunctions().Wow64DisableWow64FsRedirection, nullptr);
    // An arbitrary non-null value, so that a write to old by the call would show.
    void* old = reinterpret_cast<void*>(uintptr_t{0x1234});
    EXPECT_EQ(layer->Wow64DisableWow64FsRedirection(&old), 0);
    EXPECT_EQ(old, reinterpret_cast<void*>(uintptr_t{0x1234})); // untouched
    EXPECT_EQ(layer->Wow64RevertWow64FsRedirection(old), 0);
}

TEST(LayerNT, NativeSystemInfoWithAndWithoutTheBoundFunction) {
    LayerNT* layer = GetLayerNT();
    ASSERT_NE(layer, nullptr);
    SystemInfo bound, fallback;
    layer->GetNativeSystemInfo(&bound);
    // The first call used the table as it stood. With the pointer cleared, the same method has to
    // take its fallback, and both must agree on page size and architecture.
    const auto saved = GetOptionalFunctions().GetNativeSystemInfo;
    GetOptionalFunctions().GetNativeSystemInfo = nullptr;
    layer->GetNativeSystemInfo(&fallback);
    GetOptionalFunctions().GetNativeSystemInfo = saved;
    EXPECT_EQ(bound.PageSize, static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_GE(bound.NumberOfProcessors, 1u);
    EXPECT_NE(bound.ActiveProcessorMask, 0u);
    EXPECT_EQ(fallback.PageSize, bound.PageSize);
    EXPECT_EQ(fallback.ProcessorArchitecture, bound.ProcessorArchitecture);
#if defined(__x86_64__)
    // Windows numbers the x64 architecture 9.
    EXPECT_EQ(bound.ProcessorArchitecture, 9);
#endif
}

TEST(LayerNT, ExpandEnvironmentStrings) {
    LayerNT* layer = GetLayerNT();
    ASSERT_NE(layer, nullptr);
    ::setenv("KESTRIN_LAYER_DIR", "/opt/agent", 1);
    ::setenv("KESTRIN_LAYER_EMPTY", "", 1);
    ::unsetenv("KESTRIN_LAYER_UNSET");
    struct Case {
        const char16_t* in;
        const char16_t* out;
    };
    // A name that is not set stays in the text with its percent signs, and its closing sign may
    // open the next name. In the fourth case KESTRIN_LAYER_UNSET is not set, so the second sign is
    // read again as the start of %KESTRIN_LAYER_DIR%, which is replaced.
    const Case cases[] = {
        {u"%KESTRIN_LAYER_DIR%\\lib", u"/opt/agent\\lib"},
        {u"a%KESTRIN_LAYER_EMPTY%b", u"ab"},
        {u"%KESTRIN_LAYER_UNSET%", u"%KESTRIN_LAYER_UNSET%"},
        {u"%KESTRIN_LAYER_UNSET%KESTRIN_LAYER_DIR%", u"%KESTRIN_LAYER_UNSET/opt/agent"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"%kestrin_layer_dir%", u"%kestrin_layer_dir%"}, // variable names keep their case here
        {u"", u""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        WChar buffer[128];
        const uint32_t needed = layer->ExpandEnvironmentStringsW(cases[i].in, buffer, 128);
        EXPECT_EQ(WString(buffer), WString(cases[i].out)) << "case " << i;
        // The returned count includes the terminator: the first case gives 14 characters and
        // answers 15, the empty text answers 1.
        EXPECT_EQ(needed, WString(cases[i].out).size() + 1) << "case " << i;
    }
    // A buffer too small answers the needed size and writes nothing.
    WChar small[4] = {u'x', u'y', u'z', 0};
    EXPECT_EQ(layer->ExpandEnvironmentStringsW(u"%KESTRIN_LAYER_DIR%", small, 4), 11u);
    EXPECT_EQ(WString(small), u"xyz");
    // A null buffer of length 0 is a pure size query: 10 characters of /opt/agent plus the
    // terminator.
    EXPECT_EQ(layer->ExpandEnvironmentStringsW(u"%KESTRIN_LAYER_DIR%", nullptr, 0), 11u);
    // Cleared first, so the code read below must come from this call and not from an earlier one.
    Platform::SetLastError(0);
    EXPECT_EQ(layer->ExpandEnvironmentStringsW(nullptr, small, 4), 0u);
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);
    ::unsetenv("KESTRIN_LAYER_DIR");
    ::unsetenv("KESTRIN_LAYER_EMPTY");
}

// The flag was set during static initialization. Calling GetLayerNT here instead would only show
// that the layer exists by now.
TEST(LayerNTStartUp, LayerExistsBeforeOtherStaticObjects) { EXPECT_TRUE(g_layerBeforeStatics); }

TEST(LayerNTStartUp, WriteToClosedPipeFailsInsteadOfEndingTheProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process.
    // The checks below are reached only if that action has been turned off.
    const ssize_t written = ::write(fds[1], "x", 1);
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fds[1]);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(err, EPIPE);
}

} // namespace
