#include "platform/known_folders.h"

#include <cstdlib>
#include <pwd.h>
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
    if (v == nullptr || v[0] != '/') return std::string();
    return v;
}

std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return WithSlash(home);
    std::vector<char> buf(4096);
    passwd pw;
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/') {
        return WithSlash(result->pw_dir);
    }
    return std::string();
}

std::string UnderHome(const char* sub) {
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + sub;
}

} // namespace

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

std::string GetDocumentsFolder() { return UnderHome("Documents/"); }
std::string GetDesktopFolder() { return UnderHome("Desktop/"); }

} // namespace Platform
