// The check of the libraries the machine preloads into every program against the carried ones.
#include "launcher/preloads.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(LauncherPreloads, TheVariablesNamesComeFirstSplitAsTheLoaderSplitsThem) {
    struct Case {
        const char* variable;
        const char* file;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {nullptr, "", {}},
        {"", "\n\n", {}},
        {"/a.so", "", {{"/a.so", "LD_PRELOAD"}}},
        {"/a.so /b.so:c.so", "", {{"/a.so", "LD_PRELOAD"}, {"/b.so", "LD_PRELOAD"}, {"c.so", "LD_PRELOAD"}}},
        // A tab or a new line is part of a name in the variable, a separator in the file.
        {"/a\t.so",
         "/d.so\t/e.so\n /f.so:/g.so \n",
         {{"/a\t.so", "LD_PRELOAD"},
          {"/d.so", "/etc/ld.so.preload"},
          {"/e.so", "/etc/ld.so.preload"},
          {"/f.so", "/etc/ld.so.preload"},
          {"/g.so", "/etc/ld.so.preload"}}},
        {" : ", "::", {}},
        // The file's comments run from a "#" to the end of their line, as the loader reads them;
        // the variable has none.
        {"/a#.so",
         "# /b.so\n/c.so # /d.so\n#/e.so:/f.so\n/g.so",
         {{"/a#.so", "LD_PRELOAD"}, {"/c.so", "/etc/ld.so.preload"}, {"/g.so", "/etc/ld.so.preload"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable != nullptr ? c.variable : "(unset)");
        std::vector<std::pair<std::string, std::string>> found;
        for (const Launcher::Preload& preload : Launcher::ListPreloads(c.variable, c.file))
            found.emplace_back(preload.Library, preload.Source);
        EXPECT_EQ(found, c.expected);
    }
}

class PreloadFolder {
public:
    PreloadFolder() : m_path(TestSupport::MakeTempFolder("kestrin-preloads-")) {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~PreloadFolder() {
        if (m_fd >= 0) ::close(m_fd);
        fs::remove_all(m_path);
    }
    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd; }
    std::string Put(const std::string& name, const std::string& from) {
        fs::copy_file(from, m_path + "/" + name, fs::copy_options::overwrite_existing);
        return m_path + "/" + name;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// The carried C library of a payload: the one this test program runs with.
std::string MachineCLibrary() {
    for (const char* path : {"/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                             "/lib64/libc.so.6", "/usr/lib64/libc.so.6"})
        if (fs::exists(path)) return path;
    return "";
}

TEST(LauncherPreloads, APreloadNeedingAVersionTheCarriedLibraryLacksIsFoundAndNothingElse) {
    const std::string cLibrary = MachineCLibrary();
    if (cLibrary.empty()) GTEST_SKIP() << "no C library where this system keeps it";
    PreloadFolder carried;
    PreloadFolder machine;
    ASSERT_GE(carried.Fd(), 0);
    // The helper needs versions of libc.so.6, as every program built here does.
    const std::string user = machine.Put("libuser.so", KESTRIN_CHILD_HELPER);
    const std::string text = machine.Path() + "/notes.so";
    std::ofstream(text) << "not a library\n";
    const std::vector<Launcher::Preload> preloads{
        {machine.Path() + "/missing.so", "LD_PRELOAD"}, {text, "LD_PRELOAD"}, {user, "/etc/ld.so.preload"}};
    // The carried C library defines every version the helper needs: nothing is found.
    carried.Put("libc.so.6", cLibrary);
    EXPECT_FALSE(Launcher::FindUnloadablePreload(preloads, carried.Fd()));
    // One that defines none of them (a program of no versions in its place): the helper is found,
    // the missing file and the text passed over.
    carried.Put("libc.so.6", KESTRIN_CHILD_HELPER);
    const std::optional<Launcher::UnloadablePreload> found =
        Launcher::FindUnloadablePreload(preloads, carried.Fd());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Entry.Library, user);
    EXPECT_EQ(found->Entry.Source, "/etc/ld.so.preload");
    EXPECT_EQ(found->Path, user);
    EXPECT_EQ(found->Needed, "libc.so.6");
    EXPECT_EQ(found->Version.rfind("GLIBC_", 0), 0u) << found->Version;
    // A bare name the carried folder holds is the payload's own, which the build checked.
    carried.Put("libuser.so", user);
    EXPECT_FALSE(Launcher::FindUnloadablePreload({{"libuser.so", "LD_PRELOAD"}}, carried.Fd()));
    // A library that needs nothing of a carried one (no libc.so.6 in the folder) is left alone.
    fs::remove(carried.Path() + "/libc.so.6");
    EXPECT_FALSE(Launcher::FindUnloadablePreload(preloads, carried.Fd()));
}

} // namespace
