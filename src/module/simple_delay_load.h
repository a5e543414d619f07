// The tool's own delay-load hooks: every delay-loaded library (libvaultix_client.so,
// libqelt_io.so) is loaded from the folder of the tool's executable by its absolute path, never
// from the current directory or the system's search order, and every failure becomes a thrown
// Common::Error (see delay_load.h for the records). These belong to the tool; they sit beside the
// core's delay-load routine because they are small and need nothing else of the tool.
#pragma once

#include "module/delay_load.h"

namespace SimpleLoad {

// Keeps the current directory out of the library search. On this platform there is nothing to
// change at run time: libraries are loaded by absolute path, and their own dependencies are
// found through their RUNPATH ("$ORIGIN") and the system's order, which has no current directory.
void HardenDllSearch();

// Before a library is loaded: loads "<folder of the executable>/<library>". On failure writes
// "Fail to load" followed by that path and a line end to standard output and throws 0x140FA1.
// Other notifications answer null.
void* NotifyHook(unsigned notification, DelayLoad::DelayLoadInfo* info);

// Throws 0x140FA1 (library), 0x140FA2 (function by name) or 0x140FA3 (by ordinal) with the
// recorded Windows error as reason; answers null for other notifications.
void* FailureHook(unsigned notification, DelayLoad::DelayLoadInfo* info);

// Makes NotifyHook and FailureHook the routine's hooks (call before any delay-loaded function).
void InstallHooks();

} // namespace SimpleLoad
