// Well-known folders on this platform (FHS and XDG locations).
#pragma once

#include <string>

namespace Platform {

// $TMPDIR when it is an absolute path, else "/tmp"; ends with "/".
std::string GetTempFolder();
// Shared application state: "/var/lib/".
std::string GetCommonAppDataFolder();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config/; empty without a home folder.
std::string GetUserConfigFolder();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share/; empty without a home folder.
std::string GetUserDataFolder();
// $HOME/Documents/ and $HOME/Desktop/; empty without a home folder.
std::string GetDocumentsFolder();
std::string GetDesktopFolder();

} // namespace Platform
