"""For code that runs inside the testbed (tests, end-to-end scripts): reads what the testbed
exported and talks to its control socket.

    from kestrin_testbed.client import Testbed
    tb = Testbed.from_env()
    tb.set({"hosts.status": 503})
    mark = tb.mark()
    ...                                   # run the tool
    records = tb.requests(since=mark, service="dc")
"""

import http.client
import json
import os
import socket
import time
import unittest


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


class Mark(int):
    """A position in the request log (the lines before it) and the time it was taken."""

    def __new__(cls, position, taken):
        mark = super().__new__(cls, position)
        mark.taken = taken
        return mark


class ControlError(RuntimeError):
    pass


class ProgramMissing(ControlError):
    """A program the testbed runs on demand is not installed: the cases that need it are skipped."""


class SquidMissing(ProgramMissing):
    """squid is not installed."""


class ApacheMissing(ProgramMissing):
    """Apache httpd is not installed."""


class Testbed:
    def __init__(self, info):
        self.info = info
        self.control_path = info["control"]
        self.request_log = info["request_log"]

    @classmethod
    def from_env(cls):
        path = os.environ.get("KESTRIN_TESTBED_INFO")
        if not path:
            raise ControlError("not inside the testbed (KESTRIN_TESTBED_INFO is not set)")
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def _call(self, method, path, value=None, missing=SquidMissing):
        connection = _UnixConnection(self.control_path)
        try:
            body = json.dumps(value).encode() if value is not None else None
            connection.request(method, path, body=body,
                               headers={"Content-Type": "application/json"} if body else {})
            response = connection.getresponse()
            answer = json.loads(response.read() or b"null")
        finally:
            connection.close()
        if response.status != 200:
            if isinstance(answer, dict) and answer.get("installed") is False:
                raise missing(answer.get("error"))
            raise ControlError(answer.get("error", "control request failed") if isinstance(answer, dict) else answer)
        return answer

    def settings(self):
        return self._call("GET", "/settings")

    def set(self, changes):
        return self._call("POST", "/settings", changes)

    def set_texts(self, texts):
        """set() with each value given as text ({"key": "text"}), read as `ctl set` reads it."""
        return self._call("POST", "/settings/text", texts)

    def scenario(self, *names):
        return self._call("POST", "/scenario", {"names": list(names)})

    def reset(self):
        return self._call("POST", "/reset", {})

    def problems(self):
        return self._call("GET", "/problems")

    def cut_faults(self):
        """Resets every connection open through the storage fault proxy now; answers how many."""
        return self._call("POST", "/faults/cut", {})["cut"]

    def squid(self):
        """Starts the testbed's squid unless it runs: {host, address, port, ipv6_first_host, drop_first_host, users
        (user -> password), access_log, pid}. Raises SquidMissing when squid is not installed."""
        return self._call("POST", "/squid", {})

    def squid_or_skip(self):
        """squid() for a test class's set-up: a missing squid skips the class and says why."""
        try:
            return self.squid()
        except SquidMissing as e:
            raise unittest.SkipTest("squid cases skipped: %s" % e)

    def apache(self):
        """Starts the testbed's Apache httpd unless it runs: {host, address, port, ipv6_first_host,
        drop_first_host, users (user -> password), allowed_ports, access_log, error_log, pid}.
        Raises ApacheMissing when Apache is not installed."""
        return self._call("POST", "/apache", {}, missing=ApacheMissing)

    def apache_or_skip(self):
        """apache() for a test class's set-up: a missing Apache skips the class and says why."""
        try:
            return self.apache()
        except ApacheMissing as e:
            raise unittest.SkipTest("Apache httpd cases skipped: %s" % e)

    def drop(self, *endpoints):
        """The kernel's filter drops the packets to these "ADDRESS:PORT" from now on (in place of
        those dropped before; none: nothing dropped but the fixed drop address). reset() goes
        back to the start's."""
        return self.set({"net.drop": list(endpoints)})

    def firewall_rules(self):
        """The filter's table as the kernel holds it (nft list)."""
        return self._call("GET", "/firewall")["rules"]

    def drop_connects(self, port=None):
        """The TCP connection attempts to the drop address (the first address of the *-drop names)
        since net.drop last changed, each once however often its SYN was sent: a list of
        [source port, destination port], only those to `port` when given."""
        connects = self._call("GET", "/firewall/connects")["connects"]
        return [c for c in connects if port is None or c[1] == port]

    def cipher(self, path="password"):
        """A fresh cipher of the account, as its account server would hand it out on that path."""
        return self._call("POST", "/cipher", {"path": path})["cipher"]

    def mark(self):
        """A position in the request log; requests(since=mark) answers what came after it: the
        records written since, but not those of requests or connections that had begun before
        (a tunnel's record is written when it closes, a request's just after its answer: the
        client of one can be at the next test by then)."""
        taken = time.time()
        try:
            with open(self.request_log, "rb") as f:
                return Mark(sum(1 for _ in f), taken)
        except FileNotFoundError:
            return Mark(0, taken)

    def requests(self, since=0, service=None, **match):
        with open(self.request_log, encoding="utf-8") as f:
            records = [json.loads(line) for i, line in enumerate(f) if i >= since]
        taken = getattr(since, "taken", None)
        if taken is not None:
            records = [r for r in records if r.get("began", taken) >= taken]
        if service is not None:
            records = [r for r in records if r.get("service") == service]
        return [r for r in records if all(r.get(k) == v for k, v in match.items())]
