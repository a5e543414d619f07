// Well-known folders on this platform (FHS and XDG locations).
#pragma once

#include <string>

namespace Platform {

// The home folder is $HOME when it names an absolute path. Where it names none, the folder is
// looked up by the lookup set here, when one is (it answers an absolute path, or empty for none),
// else there is none. The tool sets the account database's (AccountHomeFolder, account_home.h); a
// statically linked program (the launcher) sets none and links none: that lookup would load the
// machine's name-service modules, built for another C library, into it.
using HomeFolderLookup = std::string (*)();
void SetHomeFolderLookup(HomeFolderLookup lookup) noexcept;

// $TMPDIR when it is an absolute path, else "/tmp"; ends with "/".
std::string GetTempFolder();
// Shared application state: "/var/lib/".
std::string GetCommonAppDataFolder();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config/; empty without a home folder.
std::string GetUserConfigFolder();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share/; empty without a home folder.
std::string GetUserDataFolder();
// XDG_DOCUMENTS_DIR and XDG_DESKTOP_DIR of user-dirs.dirs (in the user configuration folder)
// when they name an absolute path, else $HOME/Documents/ and $HOME/Desktop/; empty without a
// home folder.
std::string GetDocumentsFolder();
std::string GetDesktopFolder();

// The folder that the user-dirs.dirs text `content` gives `key` (such as "XDG_DESKTOP_DIR"), with
// a trailing "/": a quoted value that is an absolute path, or "$HOME" followed by "/..." or
// nothing (then `home` stands in for it; an empty or relative `home` gives nothing). The last
// line naming the key counts; an unquoted, relative or malformed value gives an empty text.
std::string ParseUserDirsEntry(const std::string& content, const std::string& key, const std::string& home);

} // namespace Platform
