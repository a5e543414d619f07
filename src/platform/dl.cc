/*
 * Wraps the dynamic loader: both ways of loading go through one dlopen helper, which only fills in
 * the loader's text, while the callers choose the last error. Success leaves the last error and
 * `detail` untouched.
 */
#include "platform/dl.h"

#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/last_error.h"

namespace Platform {
namespace {

void* Load(const std::string& file, std::string* detail) {
    // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of later loads.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) return handle;
    // Read once: dlerror clears its text as it answers.
    const char* text = ::dlerror();
    if (detail != nullptr) *detail = text != nullptr ? text : "";
    return nullptr;
}

} // namespace

void* LoadLibraryFromPath(const std::string& path, std::string* detail) {
    // dlopen searches for names without a "/": only an absolute path is taken as it is.
    if (path.empty() || path[0] != '/') {
        if (detail != nullptr) *detail = "not an absolute path";
        SetLastError(kErrorModNotFound);
        return nullptr;
    }
    void* handle = Load(path, detail);
    if (handle == nullptr) {
        struct stat st;
        // An existing file with a missing dependency answers kErrorModNotFound.
        SetLastError(::stat(path.c_str(), &st) != 0 && errno == ENOENT ? kErrorFileNotFound
                                                                       : kErrorModNotFound);
    }
    return handle;
}

void* LoadLibraryByName(const std::string& name, std::string* detail) {
    // An empty name fails without reaching dlopen, leaving `detail` unchanged.
    void* handle = name.empty() ? nullptr : Load(name, detail);
    if (handle == nullptr) SetLastError(kErrorModNotFound);
    return handle;
}

void* GetLibrarySymbol(void* library, const char* name, std::string* detail) {
    if (library == nullptr || name == nullptr) {
        SetLastError(kErrorProcNotFound);
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    // A symbol whose address is null also counts as not found, with `detail` empty because older
    // error text was cleared.
    if (symbol == nullptr) {
        const char* text = ::dlerror();
        if (detail != nullptr) *detail = text != nullptr ? text : "";
        SetLastError(kErrorProcNotFound);
    }
    return symbol;
}

void FreeLibrary(void* library) noexcept {
    if (library != nullptr) ::dlclose(library);
}

} // namespace Platform
