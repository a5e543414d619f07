/*
 * Works out a user's folders from environment variables, falling back to places under the home
 * folder. A folder that is found ends in "/", so a name can be appended directly, and an empty
 * string means there is none. The documents and desktop folders take a longer path: the
 * configuration folder is resolved first, user-dirs.dirs inside it is parsed, and the fixed name
 * under the home folder is used only if that yields nothing. The environment and the shared home
 * lookup are consulted again on each call, so a change affects later calls.
 */
#include "platform/known_folders.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

std::string AbsoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    // A relative or empty value counts as unset; for an empty one v[0] is the terminator.
    if (v == nullptr || v[0] != '/') return std::string();
    return v;
}

std::atomic<HomeFolderLookup> g_homeLookup{nullptr};

std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return WithSlash(home);
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces it in between.
    const HomeFolderLookup lookup = g_homeLookup.load();
    if (lookup != nullptr) home = lookup();
    return home.empty() || home.front() != '/' ? std::string() : WithSlash(home);
}

std::string UnderHome(const char* sub) {
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + sub;
}

} // namespace

void SetHomeFolderLookup(HomeFolderLookup lookup) noexcept { g_homeLookup.store(lookup); }

std::string GetTempFolder() {
    const std::string tmp = AbsoluteEnv("TMPDIR");
    return WithSlash(tmp.empty() ? std::string("/tmp") : tmp);
}

std::string GetCommonAppDataFolder() { return "/var/lib/"; }

std::string GetUserConfigFolder() {
    const std::string x = AbsoluteEnv("XDG_CONFIG_HOME");
    return x.empty() ? UnderHome(".config/") : WithSlash(x);
}

std::string GetUserDataFolder() {
    const std::string x = AbsoluteEnv("XDG_DATA_HOME");
    return x.empty() ? UnderHome(".local/share/") : WithSlash(x);
}

namespace {

// The user-dirs.dirs entry of `key`, else the folder `fallback` under the home folder.
std::string UserDir(const char* key, const char* fallback) {
    const std::string home = HomeFolder();
    const std::string config = GetUserConfigFolder();
    if (!config.empty()) {
        std::ifstream file(config + "user-dirs.dirs");
        if (file) {
            std::ostringstream content;
            content << file.rdbuf();
            std::string folder = ParseUserDirsEntry(content.str(), key, home);
            if (!folder.empty()) return folder;
        }
    }
    return home.empty() ? std::string() : home + fallback;
}

} // namespace

std::string GetDocumentsFolder() { return UserDir("XDG_DOCUMENTS_DIR", "Documents/"); }
std::string GetDesktopFolder() { return UserDir("XDG_DESKTOP_DIR", "Desktop/"); }

std::string ParseUserDirsEntry(const std::string& content, const std::string& key, const std::string& home) {
    std::string answer;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#') continue;
        // The "=" must follow the key directly: XDG_DESKTOP_DIR matches neither
        // "XDG_DESKTOP_DIRS=" nor "XDG_DESKTOP_DIR =".
        if (line.compare(i, key.size(), key) != 0 || line.size() <= i + key.size() ||
            line[i + key.size()] != '=')
            continue;
        i += key.size() + 1;
        // A quoted value; a backslash takes the next character as it is.
        std::string value;
        bool closed = false;
        if (i >= line.size() || line[i] != '"') {
            // A malformed later line also cancels the answer of an earlier good one.
            answer.clear();
            continue;
        }
        for (++i; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        answer.clear();
        if (!closed) continue;
        // Only a whole "$HOME" is replaced: "$HOMES/a" keeps its "$" and is dropped below as not
        // absolute.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty() || home[0] != '/') continue;
            // The home folder's trailing slash goes, since the rest brings its own: "/home/u/"
            // with "$HOME/Desk" gives "/home/u" + "/Desk", then "/home/u/Desk/".
            std::string base = home;
            while (base.size() > 1 && base.back() == '/') base.pop_back();
            value = base + value.substr(5);
        }
        if (value.empty() || value[0] != '/') continue;
        answer = WithSlash(value);
    }
    return answer;
}

} // namespace Platform
