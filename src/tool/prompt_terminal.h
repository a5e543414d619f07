// The terminal of an open password prompt: its echo goes off while the prompt asks, and comes back
// on every way out, also when the process ends from another thread or in a signal handler.
//
// One prompt at a time owns the terminal's record (its descriptor, its settings as they were and
// the prompt's own). Two others may put the terminal back while the prompt is open: the prompt's
// signal handler (on whatever thread the signal lands) and the forced end of an interrupted run
// (on the signal thread). They meet in one state word, moved by compare-and-swap only, never under
// a lock, so each of them may run in a signal handler or while any other thread is stuck:
//   Free       -> Busy       the owner fills the record and turns echo off (EnterQuiet) ...
//   Busy       -> Published  ... and publishes it;
//   Published  -> Busy       the owner takes it back, puts the settings back (LeaveQuiet) ...
//   Busy       -> Free       ... and frees it;
//   Published  -> Restoring  a signal handler puts the settings back (TakeForSignal); a handler that
//   Restoring  -> Published  returns (the process was stopped and continued) turns echo off again
//                            and gives the record back (GiveBackAfterSignal);
//   Free, Published -> Closed  the forced end (RestoreForEnd) puts the settings of a published
//                            record back and closes it for good: no prompt opens after it, so the
//                            process cannot end with a prompt's echo off.
// The owner's steps in Busy make no call that can wait (TCSANOW), and the owner blocks the
// prompt's signals in its own thread meanwhile; a handler on another thread waits them out.
#pragma once

#include <ctime>
#include <termios.h>

#include "platform/deadline.h"

namespace Tool::PromptTerminal {

enum class EnterResult {
    Quiet,    // echo is off; LeaveQuiet puts it back
    NoChange, // the terminal refused the settings: nothing to put back
    Closed,   // the process is ending (a forced end): the prompt must not open
};

// Turns echo off on `fd` (`quiet`) and publishes the record. Called by the prompt's thread with the
// prompt's signals blocked in it.
EnterResult EnterQuiet(int fd, const termios& saved, const termios& quiet);

// Puts the settings back as they were (also while a handler restores them, which it waits out).
// Called by the prompt's thread with the prompt's signals blocked in it; nothing when the record
// was never published or the forced end has closed it (and put the settings back itself).
void LeaveQuiet();

// For the prompt's signal handler: puts a published terminal's settings back and answers its
// descriptor, or -1 when no prompt is open or another restore is under way.
int TakeForSignal();
// For a handler that returned from TakeForSignal's descriptor (the process was continued): echo
// off again, and the record published again.
void GiveBackAfterSignal();

// For the forced end: puts an open prompt's terminal back as it was and closes the record for
// good. Waits for an owner or a handler in the middle of a step until `deadline` at the latest. Allowed also
// when the process runs in the background (no SIGTTOU stops it).
void RestoreForEnd(const Platform::Deadline& deadline);

} // namespace Tool::PromptTerminal
