"""The storage fault proxy: a TCP relay in front of the storage server, under a name of its own,
that harms the connections passing through it as its settings say. TLS stays end to end (the
server's certificate names the relay's host too), so what the client sees is what a broken
network path does: a connection cut after so many bytes up, an upload that stops moving while the
connection stays open, a slow link.

Settings (read when a connection crosses a limit; a change of any setting starts the counts
again):
- faults.cut_up_at = n: a connection is cut (reset, no TLS alert) once n bytes of the client have
  gone up; faults.cut_times: how many connections are cut so (then they pass).
- faults.stall_up_after = n: once n bytes of the client have gone up, nothing moves any more on
  that connection, in either direction, while it stays open (up to faults.stall_hold seconds);
  faults.stall_times: how many connections stall so.
- faults.up_rate = n: the client's bytes go up at no more than n bytes a second (0: no limit).
- faults.junk_down_after_up = n: once n bytes of the client have gone up, the server's next bytes
  down are replaced by as many bytes of junk in a TLS application-data record (no record the
  client can decrypt), then the connection is closed; faults.junk_times: how many connections
  get junk so. With faults.junk_alert = d (0 to 255) a plaintext TLS alert record of that
  description takes the place of the junk (under TLS 1.2 the server's next message is still
  plaintext while the handshake runs: the client reads the alert as the server's). With
  faults.junk_reset the connection is reset right after the junk (or the alert) instead of closed:
  the alert the client owes for a record it cannot read meets a connection that is gone.

And on demand (the control socket's POST /faults/cut): every connection open through the proxy is
reset at once, as a server or a firewall on the way that drops its connections does (event
"cut-now"), also one that waits idle between requests.
"""

import os
import select
import socket
import socketserver
import struct
import threading
import time

from .httpd import Listener, ThreadedServer, began_now
from .relay import PIECE, Relay
from .sni import reset

CONNECT_TIMEOUT = 10.0


class FaultCounts:
    """How many connections were cut and stalled since the settings last changed."""

    def __init__(self, settings):
        self.lock = threading.Lock()
        self.cut = 0
        self.stalled = 0
        self.junked = 0
        settings.on_change(self.restart)

    def restart(self, _changes=None):
        with self.lock:
            self.cut = 0
            self.stalled = 0
            self.junked = 0

    def take(self, kind, limit):
        """Whether one more connection may be harmed this way (and counts it)."""
        with self.lock:
            done = getattr(self, kind)
            if done >= limit:
                return False
            setattr(self, kind, done + 1)
            return True


class FaultRelay(Relay):
    """The relay of one connection, harming it as the settings say."""

    def __init__(self, client, upstream, service):
        super().__init__(client, upstream)
        self.service = service
        self.settings = service.settings
        # Written to end the relay from another thread (cut_now).
        self.wake, self._waker = socket.socketpair()
        self.done = threading.Event()  # set once the relay ended (a cut connection reset)

    def cut_now(self):
        """Ends the relay from another thread with a reset of the client's connection (a stalled
        connection's hold too). Called under the service's lock of the open relays."""
        self.ended = "cut-now"
        try:
            self._waker.send(b"x")
        except OSError:
            pass

    def close(self):
        self.wake.close()
        self._waker.close()

    def piece_size(self, from_client):
        rate = self.settings["faults.up_rate"] if from_client else 0
        # Slow: small pieces, an eighth of a second's worth each.
        return max(1, min(PIECE, rate // 8)) if rate else PIECE

    def passed_up(self, count):
        rate = self.settings["faults.up_rate"]
        if rate:
            time.sleep(count / rate)

    def going_down(self, data):
        """The server's data coming down, replaced when this connection gets junk (or an alert)."""
        limit = self.settings["faults.junk_down_after_up"]
        if not (limit > 0 and self.up >= limit and self.service.counts.take("junked", self.settings["faults.junk_times"])):
            return data, None
        if self.settings["faults.junk_reset"]:
            # The reset follows the junk at once: its linger is set before the junk goes.
            try:
                self.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        alert = self.settings["faults.junk_alert"]
        if alert >= 0:
            # A plaintext alert record in place of the server's next message: a warning for
            # close_notify, else fatal.
            return struct.pack("!BHHBB", 21, 0x0303, 2, 1 if alert == 0 else 2, alert), "alert"
        # A record header of application data and random bytes: as long as the server's piece, at
        # least enough for a record's tag.
        body = os.urandom(max(len(data), 5 + 32) - 5)
        return struct.pack("!BHH", 23, 0x0303, len(body)) + body, "junk"

    def going_up(self, data):
        """The client's data going up, cut short where it crosses a limit that applies to this
        connection ("cut" or "stalled")."""
        counts = self.service.counts
        for kind, limit_key, times_key in (("cut", "faults.cut_up_at", "faults.cut_times"),
                                           ("stalled", "faults.stall_up_after", "faults.stall_times")):
            limit = self.settings[limit_key]
            if limit > 0 and self.up < limit <= self.up + len(data) and counts.take(kind, self.settings[times_key]):
                return data[:limit - self.up], kind
        return data, None


class FaultProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        service = self.server.service
        settings = service.settings
        client = self.request
        record = {"service": service.key, "server": service.host, "peer": self.client_address[0],
                  "began": began_now()}
        _host, address, port = service.target
        try:
            upstream = socket.create_connection((address, port), timeout=CONNECT_TIMEOUT)
        except OSError as e:
            record.update(event="upstream-failed", error=str(e))
            service.testbed.log.write(record)
            return
        upstream.settimeout(None)
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if settings["faults.up_rate"]:
            # A slow link holds little in flight: the client's kernel sees its bytes taken about
            # as fast as they go on, not a megabyte taken at once and then nothing for seconds.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        relay = FaultRelay(client, upstream, service)
        service.opened(relay)
        event = None
        try:
            event = relay.run()
            if event in ("junk", "alert") and settings["faults.junk_reset"]:
                reset(client)
                event += "-reset"
        except OSError as e:
            record["error"] = str(e)
        finally:
            record.update(up=relay.up, down=relay.down)
            if event:
                record["event"] = event
            if event == "stalled":
                # Logged when it starts (and again when it ends, as "stall-ended"); meanwhile the
                # connection stays open and nothing moves: no byte is read or relayed.
                service.testbed.log.write(dict(record))
                select.select([relay.wake], [], [], settings["faults.stall_hold"])
                record["event"] = "stall-ended"
            if event in ("cut", "cut-now", "stalled"):
                reset(client)
            service.ended(relay)
            relay.close()
            relay.done.set()
            upstream.close()
            service.testbed.log.write(record)


class FaultProxyService(Listener):
    """The relay as a switchable service; `target` is the storage server (host, address, port)."""

    def __init__(self, key, host, address, port, testbed, target):
        super().__init__(key, host, address, port, testbed)
        self.target = target
        self.counts = FaultCounts(testbed.settings)
        self._open_lock = threading.Lock()
        self._open = set()  # the relays of the connections open now

    def opened(self, relay):
        with self._open_lock:
            self._open.add(relay)

    def ended(self, relay):
        """Before the relay lets go of its wake-up pair."""
        with self._open_lock:
            self._open.discard(relay)

    def cut_open(self, timeout=10.0):
        """Resets every connection open through the proxy now; answers how many, once each reset
        went out (or `timeout` seconds passed)."""
        with self._open_lock:
            relays = list(self._open)
            for relay in relays:
                relay.cut_now()
        deadline = time.monotonic() + timeout
        for relay in relays:
            relay.done.wait(max(0.0, deadline - time.monotonic()))
        return len(relays)

    def make_server(self, address):
        return ThreadedServer(self, FaultProxyHandler, address)

    def close(self):
        # A stalled connection held open is let go at once.
        with self._open_lock:
            for relay in self._open:
                relay.cut_now()
        super().close()
