"""Runs a program the way a user runs it on a terminal, for the end-to-end tests of programs that
ask for a password: the program is the leader of a new session whose controlling terminal is a
pseudo-terminal, standard input is /dev/null, and standard output and error are pipes."""

import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import termios
import time

PROMPT = b"Password: "


class TerminalRun:
    def __init__(self, code, out, err, terminal, interrupted=None):
        self.code, self.out, self.err, self.terminal = code, out, err, terminal
        self.interrupted = interrupted  # time.monotonic() when the interrupt key was typed


def encode_answer(answer):
    """What is typed for an answer: None is Ctrl+D, a control character alone is that key (Ctrl+C
    is "\\x03"), any other text is typed with a line end."""
    if answer is None:
        return b"\x04"
    if len(answer) == 1 and ord(answer) < 0x20:
        return answer.encode()
    return answer.encode() + b"\n"


def run_on_terminal(argv, cwd, env, answers=(), timeout=240, controlling=True, interrupt_at=None, act_at=None,
                    open_files=None, pause_at=None, pause=0):
    """Runs `argv` and types each answer when one more PROMPT has appeared on the terminal, and
    the interrupt key (Ctrl+C) once the text `interrupt_at` has appeared on standard output or the
    terminal; with `act_at` (a text and a function), calls the function once when that text has
    appeared there (before the answer to a prompt shown with it). `controlling` false gives the
    session no controlling terminal. `open_files` sets the program's limit of open files (as `ulimit
    -n` does). Once the text `pause_at` has appeared, the program is stopped (SIGSTOP, as a
    suspended laptop or a debugger stops it) for `pause` seconds, then continued (SIGCONT). Reads
    until the program's standard output and error are closed (killing it after `timeout` seconds)
    and answers a TerminalRun with the exit code and the bytes of the three streams."""
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        if controlling:
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        if open_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    try:
        process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=own_terminal, pass_fds=(slave,))
    finally:
        os.close(slave)
    pending = list(answers)
    out_fd, err_fd = process.stdout.fileno(), process.stderr.fileno()
    streams = {out_fd: b"", err_fd: b"", master: b""}
    open_fds = set(streams)
    deadline = time.monotonic() + timeout
    asked = 0
    interrupted = None
    try:
        while open_fds - {master} and time.monotonic() < deadline:
            ready, _, _ = select.select(list(open_fds), [], [], 1)
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    open_fds.discard(fd)
                    continue
                streams[fd] += data
            # Before an answer: the action at a prompt is done while the program waits there.
            if act_at is not None and act_at[0].encode() in streams[out_fd] + streams[master]:
                act_at[1]()
                act_at = None
            if pending and streams[master].count(PROMPT) > asked:
                asked += 1
                os.write(master, encode_answer(pending.pop(0)))
            if (interrupt_at is not None and interrupted is None
                    and interrupt_at.encode() in streams[out_fd] + streams[master]):
                os.write(master, b"\x03")
                interrupted = time.monotonic()
            if pause_at is not None and pause_at.encode() in streams[out_fd] + streams[master]:
                pause_at = None
                process.send_signal(signal.SIGSTOP)
                time.sleep(pause)
                process.send_signal(signal.SIGCONT)
    finally:
        if process.poll() is None:
            process.kill()
        code = process.wait()
        process.stdout.close()
        process.stderr.close()
        os.close(master)
    return TerminalRun(code, streams[out_fd], streams[err_fd], streams[master], interrupted)
