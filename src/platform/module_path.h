// The path of the running program's own file.
#pragma once

#include <string>

namespace Platform {

// The absolute path (UTF-8 bytes) of the program file, read from /proc/self/exe, so links to the
// program are resolved; empty when it cannot be read. A program run through the dynamic loader
// started as a command ("ld-linux-x86-64.so.2 ... PROGRAM", as the launcher runs the tool) answers
// PROGRAM's own path, never the loader's.
std::string GetExecutablePath();

// The folder of the program file, without a trailing "/"; empty when the path cannot be read.
std::string GetExecutableDirectory();

} // namespace Platform
