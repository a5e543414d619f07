/*
 * Checks how folder paths are joined, split and looked up by numeric id. Lookups that depend on
 * the environment run against a scratch tree, with the variables replaced for the length of a
 * scope and restored before the tree is removed. Failed lookups are reported by exceptions, so the
 * tests catch them and compare the error's code, its reason or its module. Several answers end
 * with a slash and others do not, and the expected strings pin down that difference.
 */
#include "file/agent_folder.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "core/error.h"
#include "core/text_conversion.h"
#include "file/local_dir.h"

using Common::WString;
namespace fs = std::filesystem;

namespace {

// Brings library text to UTF-8 so that it compares directly with std::string values and literals.
std::string U8(const WString& text) { return Common::UnicodeToUtf8(text); }

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Keeps the name as a pointer, so it must outlive the object; the tests pass literals.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv. The
        // comma puts both assignments under the condition, and m_had tells a variable that was
        // unset from one that was set but empty.
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// Returns 0 when the query does not throw, so a missing exception shows up as a mismatch with the
// expected code.
uint32_t CodeOfQuery(uint32_t id) {
    try {
        FileUtils::QueryDirectoryFullPathByID(id);
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

TEST(AgentFolder, CombineAndParentPaths) {
    // One slash is added unless the folder already ends with one. This holds for an empty folder
    // as well, and an empty name still leaves the slash at the end.
    const std::tuple<const char16_t*, const char16_t*, const char16_t*> combine[] = {
        {u"/var/lib/", u"Quorvel", u"/var/lib/Quorvel"},
        {u"/var/lib", u"Quorvel", u"/var/lib/Quorvel"},
        {u"", u"name", u"/name"},
        {u"dir\\", u"name", u"dir\\/name"}, // a backslash is no separator here
        {u"/a", u"", u"/a/"},
    };
    for (const auto& [dir, name, joined] : combine) {
        EXPECT_EQ(U8(FileUtils::CombinePath(dir, name)), U8(joined));
        EXPECT_EQ(U8(FileUtils::CombinePath(dir, WString(name))), U8(joined));
    }
    // The cast selects the pointer overload; a null name counts as an empty one.
    EXPECT_EQ(U8(FileUtils::CombinePath(u"/a", static_cast<const char16_t*>(nullptr))), "/a/");
    // The path is cut at its last slash: "/tool" leaves nothing, "/a/b/" loses just its final
    // slash, and a path without a slash comes back whole.
    const std::pair<const char16_t*, const char16_t*> parent[] = {{u"/usr/bin/tool", u"/usr/bin"},
                                                                  {u"/tool", u""},
                                                                  {u"tool", u"tool"},
                                                                  {u"/a/b/", u"/a/b"},
                                                                  {u"", u""}};
    for (const auto& [path, expected] : parent) EXPECT_EQ(U8(FileUtils::GetParentPath(path)), U8(expected));
}

TEST(AgentFolder, IdsOutsideTheTableThrow) {
    // The largest value would become -1 in a signed comparison and slip past a check of the upper
    // bound alone.
    for (uint32_t id : {8u, 9u, 0xFFFFFFFFu}) EXPECT_EQ(CodeOfQuery(id), FileUtils::kFolderQueryFailed) << id;
}

TEST(AgentFolder, CommonFoldersAndTheAgentsOnlineBackupFolder) {
    const WString common = FileUtils::QueryDirectoryFullPathByID(FileUtils::kCommonAppDataDirectory);
    EXPECT_EQ(U8(common), "/var/lib/");
    EXPECT_EQ(U8(FileUtils::QueryDirectoryFullPathByID(FileUtils::kCommonMakerDirectory)),
              "/var/lib/Quorvel");
    EXPECT_EQ(U8(FileUtils::GetProductLineDirectory()), "/var/lib/Quorvel/Salvindo");
    EXPECT_EQ(U8(FileUtils::GetOnlineBackupDirectory()), "/var/lib/Quorvel/Salvindo/OnlineBackup");
}

TEST(AgentFolder, UserAndTemporaryFolders) {
    // The process id keeps test runs that go on at the same time out of each other's folders.
    const fs::path base = fs::temp_directory_path() / ("agent-folder-" + std::to_string(::getpid()));
    fs::create_directories(base / "config");
    fs::create_directories(base / "tmp");
    {
        ScopedEnv config("XDG_CONFIG_HOME", (base / "config").string());
        ScopedEnv temp("TMPDIR", (base / "tmp").string());
        EXPECT_EQ(U8(FileUtils::QueryDirectoryFullPathByID(FileUtils::kUserAppDataDirectory)),
                  (base / "config").string() + "/");
        EXPECT_EQ(U8(FileUtils::QueryDirectoryFullPathByID(FileUtils::kUserMakerDirectory)),
                  (base / "config" / "Quorvel").string());
        EXPECT_EQ(U8(FileUtils::QueryDirectoryFullPathByID(FileUtils::kTemporaryDirectory)),
                  (base / "tmp").string() + "/");
    }
    {
        // A temporary folder that does not exist cannot be answered.
        ScopedEnv temp("TMPDIR", (base / "missing").string());
        try {
            FileUtils::QueryDirectoryFullPathByID(FileUtils::kTemporaryDirectory);
            // Without this line a query that returned normally would let the test pass.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), FileUtils::kFolderQueryFailed);
            // The outer code says that the query failed, while the reason carries the system's
            // code for the cause.
            EXPECT_EQ(error.GetReason().GetNumber("code"), 0x80070002u); // ERROR_FILE_NOT_FOUND
        }
    }
    fs::remove_all(base);
}

TEST(AgentFolder, ProgramAndCurrentFolders) {
    char exe[PATH_MAX + 1] = {};
    // readlink writes no terminator. Reading at most PATH_MAX bytes into a zeroed buffer one byte
    // larger leaves the string terminated.
    ASSERT_GT(::readlink("/proc/self/exe", exe, PATH_MAX), 0);
    const std::string folder = fs::path(exe).parent_path().string();
    EXPECT_EQ(U8(FileUtils::GetModuleFilePath()), exe);
    EXPECT_EQ(U8(FileUtils::QueryDirectoryFullPathByID(FileUtils::kModuleDirectory)), folder);
    EXPECT_EQ(U8(FileUtils::QueryDirectoryFullPathByID(FileUtils::kProgramDirectory)), folder);
    // The current folder as captured by the first current-folder object of the process.
    std::unique_ptr<rio_dir> current = CreateCurrentDir();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(U8(FileUtils::QueryDirectoryFullPathByID(FileUtils::kCurrentDirectory)),
              U8(current->GetPath()));
    EXPECT_EQ(U8(FileUtils::Detail::QueryDirectoryFullPath(u"/usr/bin")), "/usr/bin/");
}

TEST(AgentFolder, FolderThatNamesNoPathThrowsTheDirectorysError) {
    // Folders open without touching the disk; a name that composes to no path fails at once.
    EXPECT_EQ(U8(FileUtils::Detail::QueryDirectoryFullPath(u"/no/such/folder")), "/no/such/folder/");
    try {
        // A single name of 300 characters exceeds the 255 bytes that Linux allows for one path
        // component.
        FileUtils::Detail::QueryDirectoryFullPath(u"/" + WString(300, u'x'));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        // Just the module is compared, which is enough to tell the directory's own error from the
        // general query failure.
        EXPECT_EQ(Common::GetErrorModule(error.GetCode()), 4u); // the current folder's file error
    }
}

} // namespace
