// The libraries the machine preloads into every program (named by $LD_PRELOAD, or by the file
// /etc/ld.so.preload), which the carried loader loads into the tool too: one built for a newer C
// library than the carried one stops the tool before it starts. They are checked before the tool
// is started, so that the launcher names the library, where it is preloaded from and what to do.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Launcher {

// The file that names libraries to preload for every program on the machine.
inline constexpr char kPreloadFile[] = "/etc/ld.so.preload";

// A preloaded library and where it is named.
struct Preload {
    std::string Library; // as named
    std::string Source;  // "LD_PRELOAD" or the preload file's path
};

// The libraries named by `variable` (the value of $LD_PRELOAD; null: not set) and then by the text
// of the preload file (`fileText`), in order: the names are separated by blanks, tabs, new lines
// or ":" (the variable's by blanks or ":", as the loader reads them); empty names are left out.
std::vector<Preload> ListPreloads(const char* variable, const std::string& fileText);

// A preloaded library that needs a version of a library the payload carries (the C library, the
// loader, ...) that the carried one does not define.
struct UnloadablePreload {
    Preload Entry;
    std::string Path;    // the file checked
    std::string Version; // the version it needs ("GLIBC_2.38")
    std::string Needed;  // of which library ("libc.so.6")
};

// The first of `preloads` that the carried libraries in the folder `folder` (open) cannot serve:
// a library named by a path, or by a bare name found in the folder or the system's library
// folders, whose version needs of a library the folder holds are not all defined by that library.
// A library that cannot be read or is no ELF file of this machine's kind is passed over (the
// loader skips a preload it cannot open).
std::optional<UnloadablePreload> FindUnloadablePreload(const std::vector<Preload>& preloads, int folder);

// The preloads of this process's environment and of the machine's preload file.
std::vector<Preload> MachinePreloads();

} // namespace Launcher
