// What the dynamic loader reads of a shared object before it loads it: the libraries it needs,
// where it asks for them to be looked up, and the symbol versions it needs and defines. Read from
// a 64-bit little-endian ELF file of this machine's kind (x86-64), every field copied out of the
// file at its offset after a check against the file's size: a malformed file is answered as such,
// never read outside its bounds, and a chain of records is walked a bounded number of steps.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Launcher {

// The most version records (needs, their versions, definitions) read of one file: far more than
// any library has; a longer chain is taken for a malformed one.
inline constexpr unsigned kMostVersionRecords = 4096;

enum class ElfKind {
    Object,    // a shared object of this machine's kind, read whole
    OtherKind, // an ELF file of another class or machine, which the loader passes over
    Malformed, // not an ELF file, or one whose records do not hold together
};

struct ElfObject {
    ElfKind Kind = ElfKind::Malformed;
    std::vector<std::string> Needed; // the libraries it needs (DT_NEEDED), in the file's order
    // The versions it needs, as {library, version}, in the file's order, the weak ones left out
    // (the loader loads the object without them).
    std::vector<std::pair<std::string, std::string>> VersionNeeds;
    bool DefinesVersions = false;         // it has version definitions (DT_VERDEF)
    std::set<std::string> VersionDefines; // the versions it defines
    std::string RunPath;                  // DT_RUNPATH, as written
    std::string RPath;                    // DT_RPATH, empty where DT_RUNPATH is given (then unused)
    bool NoDefaultFolders = false;        // DF_1_NODEFLIB: its needs are not looked up in the
                                          // system's folders
};

// Reads the open file `fd`, which must be a regular file (anything else is Malformed).
ElfObject ReadElfObject(int fd);

} // namespace Launcher
