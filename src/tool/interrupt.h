// Ctrl+C, termination and hang-up. The signals are taken on a thread of the tool's own (never on
// a thread of the storage runtime or of the logging library: every thread started later inherits
// them blocked), which asks the run to stop: the run checks at its safe points (between the steps,
// between the speed test's blocks) and ends through its usual clean-up, and a prompt ends at once.
// A run that has not ended within kStopGraceMs of the signal, a second request of the user (a new
// action: not the same signal again within a moment, never a hang-up), or the parent's request to
// end at once (SIGRTMIN + 1 queued by the parent, whatever came before) ends the
// process at once, after removing what the run keeps in the temporary folder and naming a test
// file left on the storage; that forced end waits for nothing the run may hold (see the
// description of the phases in interrupt.cc). A signal the tool was started with ignored stays
// ignored; SIGQUIT keeps its default action.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace Tool {

// The exit code of an interrupted run.
inline constexpr int kExitInterrupted = 130;
// How long the run may take to stop after the first signal.
inline constexpr int kStopGraceMs = 5000;

// Blocks the signals in the calling thread (so in every thread it starts later) and starts the
// signal thread; made by the main thread before any other thread. Without a thread (the system
// refused it) the signals keep their default action. The destructor stops the thread.
class InterruptHandler : public Common::NonCopyable {
public:
    InterruptHandler();
    ~InterruptHandler() override;
    // Stops the signal thread: later signals stay pending until the process ends.
    void Stop();
};

// Writes "Interrupted." on the console and in the event log, once, and not after a forced end
// (which writes its own line).
void ReportInterrupted();

// A temporary folder of the run (files directly in it), removed by an ending that cannot wait for
// the run's own clean-up, and by a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on any thread
// on its way out; registered for the object's lifetime. It is removed from its parent's
// descriptor, opened as the object is made, and never through a link: a link put in its place is
// left as it is, with what it points to. Without a descriptor to spare it is not registered. The first object
// sets the crash handler over the handlers set until then (the storage runtime's report), which the signal
// then goes on to.
class StopCleanupFolder : public Common::NonCopyable {
public:
    explicit StopCleanupFolder(const std::string& path);
    ~StopCleanupFolder() override;

private:
    int m_parent = -1; // the folder's parent, open while it is registered
};

// Marks the speed test's file as present on the storage until the object goes or Deleted() is
// called; an ending that cannot wait names it as left, with `leftLine` followed by its reason and
// a line end. Once Deleting() was called (the storage was asked to delete it), that line says the
// deletion was under way: the storage may still have deleted it after the process ended. While a
// step of the clean-up waits on the storage (Waiting, until Answered), the line names that step
// as what the storage kept from ending ("the clean-up was waiting for " + `step`).
class StopCleanupTestFile : public Common::NonCopyable {
public:
    explicit StopCleanupTestFile(std::string leftLine);
    ~StopCleanupTestFile() override;
    void Deleting();
    void Deleted();
    void Waiting(std::string step);
    void Answered();

private:
    std::string m_line;
    bool m_present = true;
};

// The event log (a path) and the output flags of its lines, where an ending that cannot wait
// appends its lines on the test files left and its "Interrupted."; set once the log exists. The
// local time zone of its lines is the one of this call.
void SetForcedEndLog(std::string path, uint32_t flags);

// Whether standard output stands in the middle of a line (after the speed test's progress marks):
// an ending that cannot wait then starts its lines on a line of their own.
void SetStdoutMidLine(bool midLine) noexcept;

// Writes `text` to standard output as the speed test's progress (marks, or the end of their line),
// which leaves it in the middle of a line or not (`midLineAfter`). Once an ending that cannot wait
// has begun, nothing is written (its lines are the last on standard output) and false is
// answered; that ending waits for a write under way, within its time, before it reads where the
// line stands, so the line is ended once.
bool WriteStdoutProgress(const char* text, bool midLineAfter) noexcept;

namespace Testing {
// Asks for a stop as a signal would (the tests' stand-in for Ctrl+C), and forgets it again.
void RequestStop();
void ResetStop();
// Whether an ending that cannot wait would now take standard output to stand in the middle of a
// line.
bool StdoutMidLine();
// The lines an ending that cannot wait would write now on the test files left, for `reason`.
std::vector<std::string> LeftLines(const char* reason);
} // namespace Testing

} // namespace Tool
