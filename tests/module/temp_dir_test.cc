// Temporary directories and resources in a private base folder.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "module/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using EnterpriseInstaller::TemporaryDirectory;
using EnterpriseInstaller::TemporaryResources;

class TemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrin-tempdir-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_base = pattern;
    }
    void TearDown() override { fs::remove_all(m_base); }
    Common::WString Base(const std::string& below = "") const {
        return Common::Utf8ToUnicode((m_base / below).string());
    }
    static std::string Path(const TemporaryDirectory& d) { return Common::UnicodeToUtf8(d.GetPath()); }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    fs::path m_base;
};

TEST_F(TemporaryDirectoryTest, PrivateFolderRemovedWithItsContents) {
    std::string path, otherPath;
    fs::path outside = m_base / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep") << "x";
    {
        TemporaryDirectory one(Base());
        TemporaryDirectory two(Base() + u"/");
        path = Path(one);
        otherPath = Path(two);
        EXPECT_NE(path, otherPath);
        // GUID name, one separator at the end, mode 0700.
        ASSERT_EQ(path.size(), m_base.string().size() + 1 + 36 + 1);
        EXPECT_EQ(path.back(), '/');
        EXPECT_EQ(otherPath.find("//"), std::string::npos);
        EXPECT_EQ(Mode(path), 0700u);
        // Whatever lies inside goes too; links are removed, never followed.
        fs::create_directories(path + "a/b");
        std::ofstream(path + "a/b/file") << "data";
        fs::create_directory_symlink(outside, path + "link");
        fs::create_symlink(outside / "keep", path + "a/filelink");
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(otherPath));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(TemporaryDirectoryTest, MissingBaseIsCreated) {
    TemporaryDirectory dir(Base("x/y/z"));
    EXPECT_EQ(Path(dir).rfind((m_base / "x/y/z").string() + "/", 0), 0u);
    EXPECT_TRUE(fs::is_directory(Path(dir)));
}

TEST_F(TemporaryDirectoryTest, FailuresAreThrown) {
    std::ofstream(m_base / "file") << "x";
    try {
        TemporaryDirectory dir(Base("file/below"));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(Common::GetErrorModule(e.GetCode()), 4u);
    }
}

TEST_F(TemporaryDirectoryTest, DefaultBaseIsTheTemporaryFolder) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", m_base.c_str(), 1);
    std::string path;
    {
        TemporaryDirectory dir;
        path = Path(dir);
    }
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(path.rfind(m_base.string() + "/", 0), 0u);
    EXPECT_FALSE(fs::exists(path));
}

// This test program has no module archive: every member is missing.
TEST_F(TemporaryDirectoryTest, MissingMemberThrowsAndLeavesNoFile) {
    std::string path;
    try {
        TemporaryResources resources(Base());
        path = Path(resources);
        resources.ExtractZipFile(u"cert_bundle.pem", u"target.pem");
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x624E20u);
        EXPECT_EQ(Common::UnicodeToUtf8(e.GetText()), "An internal error.");
        EXPECT_STREQ(e.GetLocation().Function, "EnterpriseInstaller::TemporaryResources::ExtractZipFile");
    }
    // The object was destroyed while the error unwound: its folder is gone.
    ASSERT_FALSE(path.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(m_base));
}

TEST_F(TemporaryDirectoryTest, FolderGoesWhenOtherCodeThrows) {
    std::string path;
    try {
        TemporaryResources resources(Base());
        path = Path(resources);
        std::ofstream(path + "written") << "x";
        throw std::runtime_error("later failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TemporaryDirectoryTest, TargetOutsideTheFolderIsRefused) {
    TemporaryResources resources(Base());
    for (const char16_t* target : {u"../escape", u"a/b", u"..", u""}) {
        EXPECT_THROW(resources.ExtractZipFile(u"cert_bundle.pem", target), Common::Error);
    }
    EXPECT_FALSE(fs::exists(m_base / "escape"));
}

} // namespace
