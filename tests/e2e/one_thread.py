"""A signal sent to one thread of another process alone (tgkill), as an administrator or a tool
may send it to an id found in /proc/PID/task, and the threads of a program by name."""

import ctypes
import os
import platform
import re

_LIBC = ctypes.CDLL(None, use_errno=True)
# The system call's number where the tests run.
_SYS_TGKILL = {"x86_64": 234, "aarch64": 131}[platform.machine()]


def _signal_thread_name():
    """The name both programs' exit-signal thread carries, as the source declares it."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    header = os.path.join(source, "src", "platform", "exit_signals.h")
    with open(header, encoding="utf-8") as f:
        found = re.search(r'kExitSignalThreadName\[\] = "([^"]+)";', f.read())
    if found is None:
        raise AssertionError("no kExitSignalThreadName in " + header)
    return found.group(1)


SIGNAL_THREAD = _signal_thread_name()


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
