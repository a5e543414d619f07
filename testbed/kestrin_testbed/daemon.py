"""What the testbed's daemons of other makers (squid, Apache httpd, dnsmasq) share: each runs by
process id in its own process group, is awaited until it serves, says why it failed in the last
lines of its logs, and leaves no mount of its own behind when it stops."""
import os
import signal
import socket
import subprocess
import time

START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
# How often the start looks again whether the daemon serves (nothing tells when it does).
POLL_INTERVAL = 0.02


def end(process, timeout, group=True):
    """Ends `process` with SIGTERM, then SIGKILL after `timeout` seconds, and reaps it; with `group`,
    also kills what it started in its process group and left behind."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if group:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass


def log_tail(folder, names, lines=5):
    """The last `lines` lines of each log of `folder` named, joined with " | " (a missing one
    counts as empty)."""
    texts = []
    for name in names:
        try:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                texts += f.read().splitlines()[-lines:]
        except OSError:
            pass
    return " | ".join(texts)


def tcp_listening(address, port):
    """A readiness check for Runner.start: something accepts TCP connections on address:port."""
    def listening():
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            return False
    return listening


class Runner:
    """One daemon, run by process id in a session of its own with its output in the file
    `logs[0]` of `folder`, and the mounts made for it. Raises `error` for whatever fails. Not
    locked: its owner holds its own lock around each call."""

    def __init__(self, name, folder, logs, error, group=True, start_timeout=START_TIMEOUT,
                 stop_timeout=STOP_TIMEOUT):
        self.name, self.folder, self.logs, self.error = name, folder, tuple(logs), error
        self.group, self.start_timeout, self.stop_timeout = group, start_timeout, stop_timeout
        self.process = None
        self._mounted = []

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def running(self):
        return self.process is not None and self.process.poll() is None

    @property
    def mounted(self):
        return bool(self._mounted)

    def mount(self, *args):
        """`mount ARGS`, whose last one is the mount point; undone by stop()."""
        done = subprocess.run(("mount",) + args, capture_output=True, text=True)
        if done.returncode != 0:
            raise self.error("mount %s failed: %s" % (" ".join(args), done.stderr.strip()))
        self._mounted.append(args[-1])

    def start(self, argv, ready, awaited, env=None, append=False):
        """Starts `argv` and waits until `ready()` answers true. When the daemon ends first, or
        `ready` does not answer true within the start's time-out (the daemon is then ended), raises
        the error with what the logs say last; `awaited` completes "<name> did not ..." there.
        With `append` the output file keeps what earlier starts wrote."""
        log = open(os.path.join(self.folder, self.logs[0]), "ab" if append else "wb")
        try:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                            env=env, start_new_session=True)
        finally:
            log.close()
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                code = self.process.returncode
                self.process = None
                raise self.error("%s ended at its start (exit code %s): %s" % (self.name, code, self.tail()))
            if ready():
                return
            time.sleep(POLL_INTERVAL)
        self.end()
        raise self.error("%s did not %s within %g s: %s" % (self.name, awaited, self.start_timeout, self.tail()))

    def tail(self):
        return log_tail(self.folder, self.logs)

    def end(self):
        """Ends the daemon (with its process group, unless told otherwise); the mounts stay."""
        process, self.process = self.process, None
        if process is not None:
            end(process, self.stop_timeout, self.group)

    def stop(self):
        """Ends the daemon and undoes its mounts, the last made first."""
        self.end()
        for target in reversed(self._mounted):
            subprocess.run(["umount", "-l", target], capture_output=True)
        self._mounted = []
