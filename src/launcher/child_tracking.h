// How the child-process library follows a child it started, behind one interface, in one of two
// ways by kernel (learnt at the first start, see child_process.cc):
// - from Linux 5.4 on, by a process descriptor made with the child (DescriptorTracking,
//   child_by_descriptor.h): waited for, polled and signalled through it, so that nothing done
//   through it reaches another process that got the child's id later;
// - before 5.4 (no descriptor, or one that cannot be waited for: 5.3), by the child's id
//   (IdTracking, child_by_id.h), which stays the child's own until the library reaps it: a watcher
//   thread waits for its end without reaping it, and no signal is sent once it has been reaped.
#pragma once

#include <csignal>

#include "core/types.h"

namespace ChildProcess {

class ChildTracking : public Common::NonCopyable {
public:
    // Starts what following the child needs beyond its start; 0, or the errno of what could not be
    // made (the child is then still there, to be ended: Signal and Reap work all the same).
    virtual int Watch() = 0;
    // Waits for the child to end without reaping it, at most `milliseconds` (-1: without
    // time-out); whether it has ended. True at once once it has been reaped. Any thread.
    virtual bool AwaitEnd(int milliseconds) = 0;
    // Sends `signal` to the child, with `info` as sigqueue sends it when not null, unless the
    // child has been reaped already. Any thread, also while another one reaps.
    virtual void Signal(int signal, siginfo_t* info) = 0;
    // Waits for the child's end and reaps it; 0 with `info` filled, or -1 when it could not be
    // reaped (somebody else did). Once.
    virtual int Reap(siginfo_t& info) = 0;
};

} // namespace ChildProcess
