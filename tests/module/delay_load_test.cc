// The delay-load routine with the core's default hooks: library paths from the registry entries
// of installed components, else the plain name.
#include "module/delay_load.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "../platform/registry_temp_root.h"
#include "core/text_conversion.h"
#include "registry/registry.h"

namespace {

using DelayLoad::DelayLoadInfo;

// The file of the zlib this program runs with: a real library to find under other names.
std::string ZlibPath() {
    Dl_info info{};
    // dladdr finds the loaded object that holds an address, so the path is that of the zlib
    // already in this process. It returns 0 when it finds none; the empty path then stops the
    // calling test before anything is registered.
    if (::dladdr(reinterpret_cast<void*>(&zlibVersion), &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// Another exception type passes through to gtest. A call that throws nothing yields a default
// Error, so a missing throw shows only in the caller's check of the code.
Common::Error Caught(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& e) {
        return e;
    }
    return Common::Error();
}

class DelayLoadDefaults : public ::testing::Test {
protected:
    // The assertion leaves this helper only: after a failed write the test is marked failed but
    // runs on.
    void Register(const char16_t* key, const char16_t* name, const std::string& path) {
        const Windows::Registry hklm(Windows::HKEY_LOCAL_MACHINE, 0);
        ASSERT_TRUE(hklm.SetStringValue(key, name, Common::Utf8ToUnicode(path), 1));
    }
    KestrinTest::RegistryTempRoot m_store;
};

TEST_F(DelayLoadDefaults, PathFromEitherComponentKey) {
    const std::string zlib = ZlibPath();
    ASSERT_FALSE(zlib.empty());
    // The name is listed under this key alone, so the load depends on the lookup going on after
    // GlobalComponents has no entry.
    Register(u"Software\\Quorvel\\Salvindo\\CommonComponents", u"libkestrin_second.so", zlib);
    static DelayLoad::Library second("libkestrin_second.so");
    using Version = const char* (*)();
    EXPECT_STREQ(DelayLoad::Function<Version>(second, "zlibVersion")(), zlibVersion());

    // The first key is asked first.
    Register(u"Software\\Quorvel\\GlobalComponents", u"libkestrin_first.so", zlib);
    // Nothing can be loaded from this path, so asking this key first would make the call below
    // throw.
    Register(u"Software\\Quorvel\\Salvindo\\CommonComponents", u"libkestrin_first.so", "/nonexistent/lib.so");
    static DelayLoad::Library first("libkestrin_first.so");
    EXPECT_NO_THROW(DelayLoad::Function<Version>(first, "zlibVersion"));
}

TEST_F(DelayLoadDefaults, UnlistedLibraryLoadsByPlainName) {
    static DelayLoad::Library plain("libz.so.1");
    EXPECT_NO_THROW(DelayLoad::Function<const char* (*)()>(plain, "zlibVersion"));
    static DelayLoad::Library absent("libkestrin_absent.so");
    const Common::Error e = Caught([] { absent.Handle(); });
    EXPECT_EQ(e.GetCode(), DelayLoad::kLibraryNotLoaded);
    // The low 16 bits of such a code are a Win32 error: 0x7E is 126, module not found.
    EXPECT_EQ(e.GetReason().GetNumber("code"), 0x8007007Eu);
}

TEST_F(DelayLoadDefaults, Failures) {
    Register(u"Software\\Quorvel\\GlobalComponents", u"libkestrin_gone.so",
             "/nonexistent/libkestrin_gone.so");
    static DelayLoad::Library gone("libkestrin_gone.so");
    Common::Error e = Caught([] { gone.Resolve("f"); });
    EXPECT_EQ(e.GetCode(), DelayLoad::kLibraryNotLoaded);
    EXPECT_STREQ(e.GetString("path"), "libkestrin_gone.so");
    EXPECT_STREQ(e.GetFieldNames(), "path,$module");
    // A listed file that is missing gives 2, file not found, instead of the 126 of an unlisted
    // name. The "path" field still holds the library's name, not the registered path.
    EXPECT_EQ(e.GetReason().GetNumber("code"), 0x80070002u);

    static DelayLoad::Library plain("libz.so.1");
    e = Caught([] { plain.Resolve("kestrin_not_in_zlib"); });
    EXPECT_EQ(e.GetCode(), DelayLoad::kFunctionNotFound);
    EXPECT_STREQ(e.GetString("function"), "kestrin_not_in_zlib");
    // Here the library loads and only the function is missing: 0x7F is 127, procedure not found.
    EXPECT_EQ(e.GetReason().GetNumber("code"), 0x8007007Fu);

    // Functions imported by ordinal do not exist here; the failure hook still answers them.
    DelayLoadInfo info;
    info.szDll = "libz.so.1";
    // With this false the hook reports dwOrdinal, so "function" is the number 17 and not a string
    // as above.
    info.dlp.fImportByName = false;
    info.dlp.dwOrdinal = 17;
    info.dwLastError = 127;
    e = Caught([&info] { DelayLoad::pfnDliFailureHook2(DelayLoad::dliFailGetProc, &info); });
    EXPECT_EQ(e.GetCode(), DelayLoad::kOrdinalNotFound);
    EXPECT_EQ(e.GetNumber("function"), 17u);
    EXPECT_STREQ(e.GetFieldNames(), "path,function,$module");
    // Other notifications pass.
    EXPECT_EQ(DelayLoad::pfnDliFailureHook2(DelayLoad::dliNoteEndProcessing, &info), nullptr);
    EXPECT_EQ(DelayLoad::pfnDliNotifyHook2(DelayLoad::dliStartProcessing, &info), nullptr);
}

} // namespace
