// The user-dirs.dirs reader: which lines count and which values are taken; the home folder where
// $HOME names none.
#include "platform/known_folders.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "platform/account_home.h"

namespace {

// Each row is a whole user-dirs.dirs text and a home folder, and an empty result means that no
// usable entry was found. The last line with the key decides even when its value is refused, so a
// good line before it does not come back.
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
    // The trace names the row in a failure, since all rows share one expectation. Results end in
    // exactly one slash: home "/home/u/" with "$HOME/D" gives "/home/u/D/", without a doubled
    // slash at the join.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Platform::ParseUserDirsEntry(row.content, "XDG_DESKTOP_DIR", row.home), row.expected);
    }
}

// An environment setting changed for a case, and put back as it was.
class EnvironmentSetting {
public:
    // A null value removes the variable for the lifetime of the object. The old text is copied
    // before the change, because the change may invalidate what getenv returned.
    EnvironmentSetting(const char* name, const char* value) : m_name(name) {
        const char* before = std::getenv(name);
        m_had = before != nullptr;
        if (m_had) m_before = before;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentSetting() {
        if (m_had)
            ::setenv(m_name, m_before.c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass
    // literals.
    const char* m_name;
    // Tells a variable that was unset from one that was set but empty, which m_before alone could
    // not.
    bool m_had = false;
    std::string m_before;
};

// The lookup is a plain function without arguments, so its answer and its call count pass through
// these two globals, which the test sets anew for each row.
std::string g_lookupAnswer;
int g_lookups = 0;
std::string CountedLookup() {
    ++g_lookups;
    return g_lookupAnswer;
}

TEST(HomeFolder, WithoutHomeOnlyTheLookupSetIsAskedAndOnlyAnAbsoluteAnswerCounts) {
    // With XDG_CONFIG_HOME unset, the config folder has to come from the home folder, which makes
    // GetUserConfigFolder show which home was chosen.
    const EnvironmentSetting config("XDG_CONFIG_HOME", nullptr);
    struct Row {
        const char* what;
        const char* home; // $HOME; null: not set
        bool lookupSet;   // a lookup set (answering `answer`)
        const char* answer;
        std::string expected;
        // How often the lookup must be called: 0 where $HOME is absolute or no lookup is set, 1
        // where it has to supply the home.
        int lookups;
    };
    const Row rows[] = {
        // A statically linked program sets none: no home, and nothing asked of the machine.
        {"no home, no lookup", nullptr, false, "", "", 0},
        {"relative home, no lookup", "home/u", false, "", "", 0},
        {"no home, the lookup's folder", nullptr, true, "/home/u", "/home/u/.config/", 1},
        {"no home, the lookup has none", nullptr, true, "", "", 1},
        {"no home, a relative answer", nullptr, true, "home/u", "", 1},
        {"home set, the lookup never asked", "/home/v", true, "/home/u", "/home/v/.config/", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Lives for one pass of the loop, so HOME is back to its first state before the next row
        // changes it.
        const EnvironmentSetting home("HOME", row.home);
        g_lookupAnswer = row.answer;
        g_lookups = 0;
        Platform::SetHomeFolderLookup(row.lookupSet ? &CountedLookup : nullptr);
        EXPECT_EQ(Platform::GetUserConfigFolder(), row.expected);
        // The count shows what the folder alone cannot: that a usable $HOME keeps the lookup from
        // being called at all.
        EXPECT_EQ(g_lookups, row.lookups);
    }
    // The setting outlasts this test, so it is cleared to keep CountedLookup from answering later
    // ones.
    Platform::SetHomeFolderLookup(nullptr);
}

TEST(HomeFolder, TheAccountDatabaseGivesThisUsersHome) {
    // The passwd file of this machine has an entry for the user that runs the tests.
    const std::string home = Platform::AccountHomeFolder();
    // Checked first because front() on an empty string is undefined.
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
}

} // namespace
