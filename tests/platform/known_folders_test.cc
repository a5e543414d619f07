// The user-dirs.dirs reader: which lines count and which values are taken.
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(UserDirs, EntryTable) {
    struct Row {
        const char* what;
        std::string content;
        std::string home;
        std::string expected;
    };
    const Row rows[] = {
        {"under home", "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n", "/home/u", "/home/u/Desk top/"},
        {"home with slash", "XDG_DESKTOP_DIR=\"$HOME/D\"", "/home/u/", "/home/u/D/"},
        {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u", "/home/u/"},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/home/u", "/srv/desk/"},
        {"escaped quote", "XDG_DESKTOP_DIR=\"/a\\\"b\"\n", "", "/a\"b/"},
        {"indented, after comments", "# c\n\n  XDG_DESKTOP_DIR=\"/x\"\n", "", "/x/"},
        {"last line counts", "XDG_DESKTOP_DIR=\"/x\"\nXDG_DESKTOP_DIR=\"/y\"\n", "", "/y/"},
        {"later bad line wins", "XDG_DESKTOP_DIR=\"/x\"\nXDG_DESKTOP_DIR=\"rel\"\n", "", ""},
        {"relative", "XDG_DESKTOP_DIR=\"Desktop\"\n", "/home/u", ""},
        {"unquoted", "XDG_DESKTOP_DIR=/x\n", "", ""},
        {"unclosed quote", "XDG_DESKTOP_DIR=\"/x\n", "", ""},
        {"home variable lookalike", "XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", "/home/u", ""},
        {"relative home", "XDG_DESKTOP_DIR=\"$HOME/d\"\n", "home/u", ""},
        {"no home", "XDG_DESKTOP_DIR=\"$HOME/d\"\n", "", ""},
        {"other key", "XDG_DOCUMENTS_DIR=\"/x\"\n", "", ""},
        {"key prefix only", "XDG_DESKTOP_DIRX=\"/x\"\n", "", ""},
        {"commented out", "#XDG_DESKTOP_DIR=\"/x\"\n", "", ""},
        {"empty", "", "/home/u", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Platform::ParseUserDirsEntry(row.content, "XDG_DESKTOP_DIR", row.home), row.expected);
    }
}

} // namespace
