"""A signal sent to one thread of another process alone (tgkill), as an administrator or a tool
may send it to an id found in /proc/PID/task, and the threads of a program by name."""

import ctypes
import os
import platform

import source_names

_LIBC = ctypes.CDLL(None, use_errno=True)
# The system call's number where the tests run.
_SYS_TGKILL = {"x86_64": 234, "aarch64": 131}[platform.machine()]


# The name both programs' exit-signal thread carries.
SIGNAL_THREAD = source_names.declared_text("src/platform/exit_signals.h", "kExitSignalThreadName")


def tgkill(pid, tid, number):
    """Sends signal `number` to thread `tid` of process `pid` alone."""
    if _LIBC.syscall(_SYS_TGKILL, pid, tid, number) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "tgkill %d %d: %s" % (pid, tid, os.strerror(error)))


def thread_name(pid, tid):
    """The name of thread `tid` of process `pid`; "" for one that has ended."""
    try:
        with open("/proc/%d/task/%d/comm" % (pid, tid), encoding="utf-8", errors="replace") as comm:
            return comm.read().rstrip("\n")
    except OSError:
        return ""


def threads(pid):
    """The threads of process `pid` as {id: name}, the main thread (whose id is `pid`) among them."""
    try:
        ids = [int(entry) for entry in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return {}
    named = {tid: thread_name(pid, tid) for tid in ids}
    return {tid: name for tid, name in named.items() if name}
