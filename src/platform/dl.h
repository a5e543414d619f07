// Shared libraries loaded at run time (dlopen), with failures in the Windows vocabulary of the
// thread's last error.
#pragma once

#include <string>

namespace Platform {

// Loads the library at the absolute `path` (its own dependencies are found through its RUNPATH
// and the system's search order). Answers the handle, or null with the last error set:
// kErrorFileNotFound when there is no such file, kErrorModNotFound when it does not load (a
// relative path loads nothing). `detail` receives the loader's own text on failure.
void* LoadLibraryFromPath(const std::string& path, std::string* detail = nullptr);

// Loads a library by its plain name through the system's search order.
void* LoadLibraryByName(const std::string& name, std::string* detail = nullptr);

// The address of the exported symbol `name`, or null with the last error kErrorProcNotFound.
void* GetLibrarySymbol(void* library, const char* name, std::string* detail = nullptr);

void FreeLibrary(void* library) noexcept;

} // namespace Platform
