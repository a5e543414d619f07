// The launcher's interrupt protocol and the thread that runs it: how an exit signal (Ctrl+C,
// SIGTERM, SIGHUP, SIGQUIT) reaches the tool, how long the tool is given to stop, and how the run
// then ends (the unpacked folder removed, "The check was interrupted.", exit code 10). The
// protocol's phases are described in interrupts.cc.
#pragma once

#include <span>
#include <string>

#include "launcher/launch_state.h"

namespace Launcher {

// The launcher's exit code after an interrupt.
inline constexpr int kInterruptedExitCode = 10;
// How long the tool may take to stop after an interrupt (it deletes its test file from the
// storage, within its own bound of a few seconds) before the launcher ends it.
inline constexpr int kToolStopGraceMs = 10000;

// The launcher's later requests to the tool to stop (the first is the exit signal passed on): the
// parent's request to end at once (Platform::ImmediateEndRequestSignal), queued with the value
// kSecondRequestValue, which only tells a reader of the signal what it is.
int SecondRequestSignal();
inline constexpr int kSecondRequestValue = 2;

// The signals that end the launcher: interrupt, termination, hang-up and quit, each unless the
// launcher was started with it ignored ("nohup", a shell's background job), which keeps it
// ignored for the launcher and the tool alike.
std::span<const int> ExitSignals();

// Blocks the exit signals (in the calling thread, before any other thread exists) and starts the
// interrupt thread; false when it cannot (the launcher then runs without it).
bool InstallExitHandler();
// The main thread's end of the run: ends the interrupt thread and waits for it; later exit
// signals stay pending until the process has ended. Once an exit signal has been taken the
// interrupt thread ends the process instead (this never returns).
void StopExitHandler();

// Starts the tool with `parameters`, unless an exit signal has been taken (then parks); answers its
// control, which the launch state keeps as well for the interrupt thread.
std::shared_ptr<ChildProcess::Control> StartProcess(const ChildProcess::LaunchParameters& parameters);
// Ends the tool if it runs.
void StopProcess(LaunchState& state);
// Waits for the started tool's end without reaping it; an exit signal sent to the main thread
// alone is handed on to the interrupt thread meanwhile.
void AwaitToolEnd(ChildProcess::Control& tool);
// Called by the main thread once the tool has ended and what it left has been removed, before it
// is reaped.
void ReportToolEnded();
// Called by the main thread once the tool has been reaped and its output has been relayed:
// returns when no exit signal has been taken, else never.
void ReportToolWaited();
// Called by the main thread where it would report or go on: parks when an exit signal has been
// taken (the interrupt thread ends the process).
void ParkIfInterrupted();
[[noreturn]] void ParkForever();

// Writes `text` to standard output from the main thread, as long as the reader takes nothing;
// meanwhile an exit signal is taken, also one sent to the main thread alone (the main thread then
// parks and the interrupt thread ends the run). Bytes the output refuses are lost. Once the
// interrupt thread writes the launcher's last line ("The check was interrupted.") nothing more
// is written: the main thread parks instead.
void WriteOutput(const std::string& text);

} // namespace Launcher
