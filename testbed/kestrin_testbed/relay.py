"""Moving bytes both ways between a client and its upstream: the tunnel of the proxy and the storage
fault proxy's relay. A subclass may look at each piece before it goes on, change it, or end the
relay with an event."""

import select
import socket

IDLE_TIMEOUT = 120.0
PIECE = 65536


class Relay:
    """Relays until both sides have closed (each close passed on as the end of the other's writing),
    nothing moved for `idle_timeout` seconds (event "idle"), or a hook ended it with its event. A
    subclass may give it a socket `wake` that, once readable, ends it with the event `ended`."""

    def __init__(self, client, upstream, idle_timeout=IDLE_TIMEOUT):
        self.client = client
        self.upstream = upstream
        self.idle_timeout = idle_timeout
        self.up = 0      # bytes passed on from the client to the upstream
        self.down = 0    # and the other way
        self.wake = None
        self.ended = None

    def piece_size(self, from_client):
        """How many bytes one read from that side takes at most."""
        return PIECE

    def going_up(self, data):
        """A piece of the client's on its way up: answers (the bytes to pass on, None or the event
        that ends the relay once they are passed on)."""
        return data, None

    def going_down(self, data):
        """The same for a piece of the upstream's on its way down."""
        return data, None

    def passed_up(self, count):
        """Called after `count` bytes went up."""

    def run(self):
        """Answers the event that ended the relay, or None when both sides closed."""
        sockets = [self.client, self.upstream]
        while sockets:
            waited = sockets if self.wake is None else sockets + [self.wake]
            ready, _w, _x = select.select(waited, [], [], self.idle_timeout)
            if self.ended is not None:
                return self.ended
            if not ready:
                return "idle"
            for sock in ready:
                from_client = sock is self.client
                other = self.upstream if from_client else self.client
                try:
                    data = sock.recv(self.piece_size(from_client))
                except OSError:
                    data = b""
                if not data:
                    try:
                        other.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    sockets = [s for s in sockets if s is not sock]
                    continue
                data, event = self.going_up(data) if from_client else self.going_down(data)
                other.sendall(data)
                if from_client:
                    self.up += len(data)
                else:
                    self.down += len(data)
                if event is not None:
                    return event
                if from_client:
                    self.passed_up(len(data))
        return None
