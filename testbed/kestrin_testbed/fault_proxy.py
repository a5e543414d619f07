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
  get junk so.
"""

import os
import select
import socket
import socketserver
import struct
import threading
import time

from .httpd import Listener, ThreadedServer

CONNECT_TIMEOUT = 10.0
IDLE_TIMEOUT = 120.0
PIECE = 65536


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


def _reset(sock):
    """Closes with a reset, as a broken path or a refusing server does."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class FaultProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        service = self.server.service
        settings = service.settings
        client = self.request
        record = {"service": service.key, "server": service.host, "peer": self.client_address[0]}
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
        up = down = 0
        event = None
        try:
            sockets = [client, upstream]
            while sockets:
                ready, _w, _x = select.select(sockets, [], [], IDLE_TIMEOUT)
                if not ready:
                    event = "idle"
                    break
                for sock in ready:
                    other = upstream if sock is client else client
                    rate = settings["faults.up_rate"] if sock is client else 0
                    try:
                        # Slow: small pieces, an eighth of a second's worth each.
                        data = sock.recv(max(1, min(PIECE, rate // 8)) if rate else PIECE)
                    except OSError:
                        data = b""
                    if not data:
                        try:
                            other.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        sockets = [s for s in sockets if s is not sock]
                        continue
                    if sock is not client:
                        if self._junk(up):
                            # A record header of application data and random bytes: as long as
                            # the server's piece, at least enough for a record's tag.
                            body = os.urandom(max(len(data), 5 + 32) - 5)
                            client.sendall(struct.pack("!BHH", 23, 0x0303, len(body)) + body)
                            down += 5 + len(body)
                            event = "junk"
                            sockets = []
                            break
                        other.sendall(data)
                        down += len(data)
                        continue
                    event = self._fault(up, len(data))
                    if event is not None:
                        keep = event[1] - up
                        upstream.sendall(data[:keep])
                        up += keep
                        event = event[0]
                        sockets = []
                        break
                    upstream.sendall(data)
                    up += len(data)
                    if rate:
                        time.sleep(len(data) / rate)
        except OSError as e:
            record["error"] = str(e)
        finally:
            record.update(up=up, down=down)
            if event:
                record["event"] = event
            if event == "stalled":
                # Logged when it starts (and again when it ends, as "stall-ended"); meanwhile the
                # connection stays open and nothing moves: no byte is read or relayed.
                service.testbed.log.write(dict(record))
                service.closing.wait(settings["faults.stall_hold"])
                record["event"] = "stall-ended"
            if event in ("cut", "stalled"):
                _reset(client)
            upstream.close()
            service.testbed.log.write(record)

    def _junk(self, up):
        """Whether the server's data coming down now is replaced by junk on this connection."""
        settings = self.server.service.settings
        limit = settings["faults.junk_down_after_up"]
        return limit > 0 and up >= limit and self.server.service.counts.take("junked", settings["faults.junk_times"])

    def _fault(self, up, count):
        """("cut" or "stalled", the byte count up to which the data still goes up) when this piece
        of the client's data crosses a limit that applies to this connection, else None."""
        settings = self.server.service.settings
        counts = self.server.service.counts
        for kind, limit_key, times_key, name in (("cut", "faults.cut_up_at", "faults.cut_times", "cut"),
                                                 ("stalled", "faults.stall_up_after", "faults.stall_times",
                                                  "stalled")):
            limit = settings[limit_key]
            if limit > 0 and up < limit <= up + count and counts.take(kind, settings[times_key]):
                return name, limit
        return None


class FaultProxyService(Listener):
    """The relay as a switchable service; `target` is the storage server (host, address, port)."""

    def __init__(self, key, host, address, port, testbed, target):
        super().__init__(key, host, address, port, testbed)
        self.target = target
        self.counts = FaultCounts(testbed.settings)
        self.closing = threading.Event()

    def make_server(self):
        return ThreadedServer(self, FaultProxyHandler)

    def close(self):
        self.closing.set()
        super().close()
