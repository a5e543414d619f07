"""What the testbed's daemons of other makers (squid, Apache httpd, dnsmasq) share: each runs by
process id in its own process group, and says why it failed in the last lines of its logs."""
import os
import signal
import subprocess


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
