// The libraries the machine preloads into every program (named by $LD_PRELOAD, or by the file
// /etc/ld.so.preload), which the carried loader loads into the tool too, with what they need in
// turn: one built for a newer C library than the carried one stops the tool before it starts.
// They are checked before the tool is started, so that the launcher names the library, where it
// is preloaded from and what to do. A preload is looked for as the carried loader looks for it
// (its own folders, its $LIB and $PLATFORM, as the loader itself tells them), so that one the
// loader never finds, which it skips with a warning, is let through.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Launcher {

// The file that names libraries to preload for every program on the machine.
inline constexpr char kPreloadFile[] = "/etc/ld.so.preload";

// The most libraries followed from one preload (itself and what it needs in turn), and the most
// steps from it to one of them: far more than a preloaded library loads; the rest is not read.
inline constexpr unsigned kMostPreloadObjects = 64;
inline constexpr unsigned kDeepestPreloadNeed = 16;

// A preloaded library and where it is named.
struct Preload {
    std::string Library; // as named
    std::string Source;  // "LD_PRELOAD" or the preload file's path
};

// The libraries named by `variable` (the value of $LD_PRELOAD; null: not set) and then by the text
// of the preload file (`fileText`), in order: the names are separated by blanks, tabs, new lines
// or ":" (the variable's by blanks or ":", as the loader reads them); empty names are left out.
std::vector<Preload> ListPreloads(const char* variable, const std::string& fileText);

// How the carried loader finds the tool's libraries and the preloads: first in the unpacked
// folder (its library path, which is the tool's own folder too), then in its standard folders.
struct LoaderSearch {
    int Folder = -1;        // the unpacked folder (open)
    std::string FolderPath; // its path: what $ORIGIN stands for in a preload's name
    // The loader's standard folders, in the order it looks in them; empty: not known, and no
    // library is looked for there.
    std::vector<std::string> SystemFolders;
    // What $LIB and $PLATFORM stand for; empty: not known, and a name that holds one is not
    // looked for.
    std::string Lib;
    std::string Platform;
};

// Takes the standard folders, $LIB and $PLATFORM from the loader's report of itself (the output of
// "ld.so --list-diagnostics"): the lines path.system_dirs[N]="...", dl_dst_lib="..." and
// dl_platform="..."; a value it cannot read is left as not known.
void ReadLoaderReport(const std::string& report, LoaderSearch& search);

// Asks the loader named `loader` in `search.Folder` for its report (as the tool would be started:
// the same environment) and reads it into `search`; leaves `search` as it is when the loader does
// not answer.
void AskLoader(const std::string& loader, LoaderSearch& search);

// A preloaded library that needs, itself or through a library it loads, a version of a library
// the payload carries (the C library, the loader, ...) that the carried one does not define.
struct UnloadablePreload {
    Preload Entry;
    std::string Path;    // the preloaded file, as found
    std::string Loads;   // the library it loads that needs the version; empty: the preload itself
    std::string Version; // the version needed ("GLIBC_2.38")
    std::string Needed;  // of which library ("libc.so.6")
};

// The first of `preloads` that the carried libraries in `search.Folder` cannot serve. A library is
// found as the loader finds it: by its path with $ORIGIN, $LIB and $PLATFORM expanded, a bare name
// in the unpacked folder and then in the loader's standard folders (a dependency also where its
// library's run path or search path names). A name the unpacked folder holds is the payload's own,
// which the build checked. One that is not found, cannot be read, is no regular file or no ELF
// file of this machine's kind is passed over (the loader skips such a preload, or stops with its
// own message where no check of ours could name more).
std::optional<UnloadablePreload> FindUnloadablePreload(const std::vector<Preload>& preloads,
                                                       const LoaderSearch& search);

// The preloads of this process's environment and of the machine's preload file.
std::vector<Preload> MachinePreloads();

} // namespace Launcher
