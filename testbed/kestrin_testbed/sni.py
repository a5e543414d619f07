"""A filter by server name, as firewalls that block sites by name do: it reads the server name a
TLS client asks for in its hello (SNI) without taking the bytes off the connection, so that a
service can reset the connections asking for the names it filters."""

import select
import socket
import struct
import time

# The most bytes of a hello read (a hello is one record of at most 16 KiB and its header).
MOST_HELLO = 5 + 16384


def server_name(hello):
    """The host name a TLS ClientHello record asks for, lower case; None when the bytes are no
    complete hello or it names none."""
    try:
        if len(hello) < 5 or hello[0] != 0x16:
            return None
        record_end = 5 + struct.unpack("!H", hello[3:5])[0]
        if len(hello) < record_end or hello[5] != 0x01:
            return None
        at = 5 + 4 + 2 + 32  # handshake header, client version, random
        at += 1 + hello[at]  # session id
        at += 2 + struct.unpack("!H", hello[at:at + 2])[0]  # cipher suites
        at += 1 + hello[at]  # compression methods
        extensions_end = at + 2 + struct.unpack("!H", hello[at:at + 2])[0]
        at += 2
        while at + 4 <= min(extensions_end, record_end):
            kind, length = struct.unpack("!HH", hello[at:at + 4])
            at += 4
            if kind == 0:  # server_name: a list of (type, name)
                end = at + length
                at += 2
                while at + 3 <= end:
                    name_type, name_length = struct.unpack("!BH", hello[at:at + 3])
                    at += 3
                    if name_type == 0:
                        return hello[at:at + name_length].decode("ascii").lower()
                    at += name_length
                return None
            at += length
    except (IndexError, struct.error, UnicodeDecodeError):
        return None
    return None


def peek_hello(sock, seconds):
    """The first TLS record the client sent, read with MSG_PEEK (left on the connection), once it
    is whole or `seconds` passed; b"" when nothing came."""
    deadline = time.monotonic() + seconds
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data
        readable, _, _ = select.select([sock], [], [], left)
        if not readable:
            return data
        try:
            peeked = sock.recv(MOST_HELLO, socket.MSG_PEEK)
        except OSError:
            return data
        if not peeked or peeked == data:
            # Closed, or nothing new: wait a little for the rest of the record.
            if not peeked:
                return data
            time.sleep(0.01)
        data = peeked
        if len(data) >= 5 and len(data) >= 5 + struct.unpack("!H", data[3:5])[0]:
            return data


def reset(sock):
    """Closes the connection with a reset (no FIN, no TLS alert), as a filter that drops it does."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass
