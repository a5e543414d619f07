// kestrin_packed: the single file an administrator copies to a machine. Its module archive
// carries the tool, the storage libraries the tool loads and the launcher's own catalogue. The
// launcher unpacks them into a fresh private temporary folder (unpacked_folder.h), runs the tool
// there with its own arguments, copies the tool's standard output and error to its own, removes
// the folder and turns the tool's exit code into its own: 0 for 0, 1 for everything else (with a
// message unless the code is 6), 1 for a failure of its own, 10 when it is interrupted
// (interrupts.h).
//
// The tool gets the launcher's arguments as its argument vector, unchanged. Echoed command lines
// hide the values of the "t" and "p" options and the password of the "x" option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "launcher/launch_state.h"

namespace Launcher {

// Error code (module 0x64) of a tool that ended with a code other than 0 and 6.
inline constexpr uint32_t kErrorExecuteFailed = 0x64000F;
// Error code of a launcher run with the rights of another user or group than the one that
// started it (a set-user-id or set-group-id copy); refused before anything is unpacked.
inline constexpr uint32_t kErrorOtherUser = 0x640016;
// Error code of a library preloaded into every program that the carried C library cannot load.
inline constexpr uint32_t kErrorPreloadTooNew = 0x640017;

// The payload as the archive's manifest "payload.list" lists it: one "<role> <name>" line per
// member, "program" (the tool) first, then at most one "loader" and any number of "library".
struct Payload {
    std::vector<Common::WString> Members; // in the order they are unpacked; the first is the tool
    Common::WString Loader;               // the dynamic loader the tool is run through; empty: none
};
// The program's own payload; throws Common::Error 0x624E20 when its manifest is missing or bad.
Payload ReadPayload();
// The manifest's text read as a payload; false when it is bad (no program first, a role or a name
// twice, an unknown role, an empty name).
bool ParsePayload(const std::string& text, Payload& payload);

// The items joined by `separator`, without quoting; empty for no items.
std::string JoinArguments(const std::vector<std::string>& items, char separator);

// For messages: the tool path, one blank and the masked arguments joined by blanks.
std::string MakeCommandLine(const LaunchState& state);

// Runs the tool (standard input at the null device, standard output and error relayed to the
// launcher's, as one pipe when those are one file) in the launcher's session and process group,
// so that its prompts use the launcher's terminal and the interrupt key reaches both; signals the
// launcher was started with ignored stay ignored, and the tool is killed when the launcher ends.
// It is started from the state's ToolFolder when one is set, through the state's Loader from
// there when one is set (with that folder as the only one its libraries are loaded from, the
// system's library cache and $LD_LIBRARY_PATH left out). Its $TMPDIR is the state's
// TemporaryFolder when one is set. Answers the tool's exit code.
uint32_t ExecuteCommand(LaunchState& state);

// The error's multi-line report in UTF-8.
std::string PrintError(const Common::Error& error);

// The launcher's entry function: `argv` as the program got it; answers the exit code.
int Main(int argc, char** argv);

} // namespace Launcher
