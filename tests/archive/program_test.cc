// A program that reads its own resource archive: the catalogue and named strings from it, members
// extracted into temporary folders, the CA bundle; and libraries delay-loaded from its folder.
// Run as appended/ (archive appended to the program) and as dat/ (a ".dat" beside it).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"
#include "module/ca_bundle.h"
#include "module/module_archive.h"
#include "module/simple_delay_load.h"
#include "module/temporary_directory.h"
#include "module/xml_resource.h"
#include "platform/module_path.h"
#include "support/temp_folder.h"

// This program stands in for the tool: its catalogue is the tool's, read from its archive.
namespace Common {
const char kMessageCatalogueName[] = "kestrin_tool.msg";
const uint32_t kMessageCatalogueStamp = 1664;
} // namespace Common

namespace {
[[maybe_unused]] const bool g_readerInstalled = [] {
    Common::SetMessageCatalogueReader(&Common::ReadModuleResource);
    return true;
}();
} // namespace

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(ModuleArchive, CatalogueComesFromTheProgramsOwnArchive) {
    // No built-in catalogue here: the text can only come from the archive.
    const Common::WChar* text = Common::GetMessageText(Msg::ErrorSuccess);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Common::WString(text), u"Success");
    EXPECT_TRUE(Common::IsMessageCatalogueText(text));
    EXPECT_NE(Common::GetModuleArchive(), nullptr);
}

TEST(ModuleArchive, ReadsTheArchiveItShould) {
    const Common::WChar* origin = Common::GetResourceString("archive_origin");
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(Common::UnicodeToUtf8(origin), Env("KESTRIN_EXPECT_ORIGIN"));
}

TEST(ModuleArchive, ExtractsMembersInTheUsersLanguage) {
    std::string folder, file;
    {
        EnterpriseInstaller::TemporaryResources resources;
        folder = Common::UnicodeToUtf8(resources.GetPath());
        file = Common::UnicodeToUtf8(resources.Extract(u"probe.txt"));
        EXPECT_EQ(file, folder + "probe.txt");
        EXPECT_EQ(ReadFile(file), Env("KESTRIN_EXPECT_PROBE") + "\n");
        EXPECT_EQ(ModeOf(folder), 0700u);
        EXPECT_EQ(ModeOf(file), 0600u);
        // Extracting again replaces the file.
        std::ofstream(file, std::ios::binary | std::ios::app) << "appended by someone";
        EXPECT_EQ(Common::UnicodeToUtf8(resources.Extract(u"probe.txt")), file);
        EXPECT_EQ(ReadFile(file), Env("KESTRIN_EXPECT_PROBE") + "\n");
    }
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(Exists(folder));
}

TEST(ModuleArchive, CaBundleLivesAsLongAsItsObject) {
    std::string path;
    {
        CaBundle bundle;
        path = bundle.GetPath();
        const std::string text = ReadFile(path);
        EXPECT_EQ(text.rfind("##", 0), 0u);
        EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
    }
    EXPECT_FALSE(Exists(path));
}

// A temporary folder whose path is no UTF-8 cannot be handed to the transport: the bundle goes
// to a folder of its own in /tmp instead.
TEST(ModuleArchive, CaBundleAvoidsATemporaryFolderWithoutUtf8Path) {
    const TestSupport::TempFolder folder("kestrin-bundle-");
    ASSERT_FALSE(folder.Path().empty());
    const std::string base = folder.File("temp\xff");
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    const std::string saved = Env("TMPDIR");
    const bool hadTmpdir = std::getenv("TMPDIR") != nullptr;
    ::setenv("TMPDIR", base.c_str(), 1);
    std::string path;
    {
        CaBundle bundle;
        path = bundle.GetPath();
        EXPECT_EQ(path.rfind("/tmp/", 0), 0u) << path;
        EXPECT_EQ(path.find(base), std::string::npos) << path;
        EXPECT_EQ(ReadFile(path).rfind("##", 0), 0u);
        // The first folder made in the temporary folder is gone already.
        EXPECT_EQ(::rmdir(base.c_str()), 0);
    }
    if (hadTmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_FALSE(Exists(path));
}

// List mode: the files that "resource.xml" names (none in the ".dat" variant's), in a folder that
// GetPath answers.
TEST(ModuleArchive, CaBundleListsTheFilesOfResourceXml) {
    std::string folder;
    {
        CaBundle bundle(1);
        folder = bundle.GetPath();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.back(), '/');
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        std::string listed;
        for (const std::string& name : names) listed += (listed.empty() ? "" : ",") + name;
        EXPECT_EQ(listed, Env("KESTRIN_EXPECT_LISTED"));
        if (!names.empty()) {
            EXPECT_EQ(ReadFile(folder + "probe.txt"), Env("KESTRIN_EXPECT_PROBE") + "\n");
        }
    }
    EXPECT_FALSE(Exists(folder));
}

class DelayLoadTest : public ::testing::Test {
protected:
    void SetUp() override { SimpleLoad::InstallHooks(); }
};

TEST_F(DelayLoadTest, LoadsFromTheProgramsFolderNeverTheCurrentOne) {
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // A library of the same name lies in the current directory.
    ASSERT_EQ(::chdir(Env("KESTRIN_DECOY_DIR").c_str()), 0);
    static DelayLoad::Library probe("libkestrin_probe.so");
    int value = 0;
    EXPECT_NO_THROW(value = DelayLoad::Function<int (*)()>(probe, "kestrin_probe_value")());
    EXPECT_EQ(value, 1);
    ASSERT_EQ(::chdir(previous), 0);
}

TEST_F(DelayLoadTest, MissingLibrary) {
    static DelayLoad::Library missing("libkestrin_missing.so");
    testing::internal::CaptureStdout();
    Common::Error error;
    try {
        DelayLoad::Function<int (*)()>(missing, "kestrin_probe_value");
    } catch (const Common::Error& e) {
        error = e;
    }
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "Fail to load" + Platform::GetExecutableDirectory() + "/libkestrin_missing.so\n");
    EXPECT_EQ(error.GetCode(), DelayLoad::kLibraryNotLoaded);
    EXPECT_STREQ(error.GetString("path"), "libkestrin_missing.so");
    EXPECT_STREQ(error.GetFieldNames(), "path,$module");
    EXPECT_STREQ(error.GetLocation().Function, "SimpleLoad::FailureHook");
    EXPECT_EQ(error.GetReason().GetNumber("code"), 0x80070002u);
}

TEST_F(DelayLoadTest, MissingFunction) {
    static DelayLoad::Library probe("libkestrin_probe.so");
    Common::Error error;
    try {
        DelayLoad::Function<int (*)()>(probe, "kestrin_no_such_function");
    } catch (const Common::Error& e) {
        error = e;
    }
    EXPECT_EQ(error.GetCode(), DelayLoad::kFunctionNotFound);
    EXPECT_STREQ(error.GetString("path"), "libkestrin_probe.so");
    EXPECT_STREQ(error.GetString("function"), "kestrin_no_such_function");
    EXPECT_STREQ(error.GetFieldNames(), "path,function,$module");
    EXPECT_EQ(error.GetReason().GetNumber("code"), 0x8007007Fu);
}

} // namespace
