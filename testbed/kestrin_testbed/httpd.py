"""HTTPS servers of the testbed: one listener per service, a thread per connection, the TLS
handshake in that thread (so a bare TCP probe never blocks the listener), HTTP/1.1 with
keep-alive, and a JSON-lines log of every request with its secrets redacted."""

import base64
import http.server
import json
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

from . import sni

HANDSHAKE_TIMEOUT = 10.0
# Seconds a connection may send nothing (the storage server's: the setting storage.idle_timeout).
IDLE_TIMEOUT = 60.0
MAX_BODY = 1024 * 1024
# An answer's body goes out in pieces of this size (a TLS record's), each with the connection's
# idle time of its own: as a real server, the testbed's gives up on a client that takes nothing for
# that long, never on one that takes a long answer slowly.
WRITE_PIECE = 16 * 1024

# Request headers worth logging as they are; secrets are summarised separately.
LOGGED_HEADERS = ("Host", "Origin", "Content-Type", "Content-Length", "Transfer-Encoding", "Expect",
                  "User-Agent", "Accept", "X-VXS-Proto", "X-VXS-Ident")


def began_now():
    """When a request or connection began, as its record says ("began"): a record is written once
    it has ended, which for a tunnel can be long after; requests(since=mark) leaves out those that
    began before the mark. Kept to the microsecond: a request and the mark before or after it are
    further apart than that."""
    return round(time.time(), 6)


class RequestLog:
    """Appends one JSON object per line; also keeps the protocol problems that were found."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")
        self.problems = []

    def write(self, record):
        record.setdefault("time", round(time.time(), 3))
        line = json.dumps(record, sort_keys=True, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()
            for problem in record.get("problems", ()):
                self.problems.append("%s: %s %s: %s" % (record.get("service"), record.get("method", ""),
                                                        record.get("path", ""), problem))

    def close(self):
        with self._lock:
            self._file.close()


def parse_basic(value):
    """(user, password) of a Basic Authorization value, or None."""
    if not value or not value.startswith("Basic "):
        return None
    try:
        text = base64.b64decode(value[6:].strip(), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None
    user, sep, password = text.partition(":")
    return (user, password) if sep else None


def parse_cookie_header(value):
    """name -> value of every name=value pair; attribute names are skipped (lenient, since the
    tool sends back whole Set-Cookie values)."""
    attributes = {"path", "domain", "expires", "max-age", "secure", "httponly", "samesite"}
    pairs = {}
    for piece in (value or "").split(";"):
        name, sep, val = piece.strip().partition("=")
        if sep and name and name.lower() not in attributes:
            pairs.setdefault(name, val)
    return pairs


class ThreadedServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """A listener of one service with a thread per connection."""

    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, service, handler_class, address=None):
        self.service = service
        self._active = 0  # connections accepted and not yet finished (their records written)
        self._idle = threading.Condition()
        super().__init__((address or service.address, service.port), handler_class)

    def process_request(self, request, client_address):
        with self._idle:
            self._active += 1
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._finished()
            raise

    def process_request_thread(self, request, client_address):
        try:
            self.serve_connection(request, client_address)
        finally:
            self._finished()

    def serve_connection(self, request, client_address):
        socketserver.ThreadingMixIn.process_request_thread(self, request, client_address)

    def _finished(self):
        with self._idle:
            self._active -= 1
            self._idle.notify_all()

    def wait_idle(self, seconds):
        """Waits until every accepted connection is finished, at most `seconds`: a server writes a
        request's record just after its answer, so a client can be done before the record is."""
        with self._idle:
            return self._idle.wait_for(lambda: self._active == 0, seconds)

    def get_request(self):
        request, client_address = super().get_request()
        # Answers go out in pieces (headers, then body); without this every piece after the first
        # waits for the client's delayed acknowledgement, some 40 ms per request.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        congestion = self.service.congestion()
        if congestion:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, congestion.encode())
        return request, client_address

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-request is not the testbed's failure


class TlsServer(ThreadedServer):
    def __init__(self, service, address=None):
        super().__init__(service, service.handler_class, address)

    def serve_connection(self, request, client_address):
        service = self.service
        request.settimeout(HANDSHAKE_TIMEOUT)
        context = service.ssl_context
        if context is not None and service.choose_ssl_context is not None:
            context = service.choose_ssl_context() or context
        filtered = service.filtered_names()
        if context is not None and filtered:
            # A filter by server name in front of the service: a hello that asks for one of the
            # filtered names gets the connection reset; any other passes on untouched.
            name = sni.server_name(sni.peek_hello(request, HANDSHAKE_TIMEOUT))
            if name is not None and name in filtered:
                service.testbed.log.write({"service": service.key, "server": service.host, "peer": client_address[0],
                                           "event": "sni-reset", "server_name": name})
                sni.reset(request)
                return
        if context is not None and service.cuts_tls():
            # A filter by server name: the client's hello is read, then the connection is closed
            # without an alert.
            try:
                hello = request.recv(16384)
            except OSError:
                hello = b""
            service.testbed.log.write({"service": service.key, "server": service.host, "peer": client_address[0],
                                       "event": "tls-cut", "hello": len(hello)})
            try:
                request.close()
            except OSError:
                pass
            return
        if context is not None:
            try:
                request = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                service.log_connection(client_address, e)
                try:
                    request.close()
                except OSError:
                    pass
                return
        request.settimeout(service.idle_timeout())
        super().serve_connection(request, client_address)

    def shutdown_request(self, request):
        try:
            request.close()
        except OSError:
            pass


class Listener:
    """One listening service (name, address, port) that can be switched on and off while the
    testbed runs; subclasses make its server. With `more_addresses` the same service listens on
    each of those addresses too (the same port), a server for each."""

    def __init__(self, key, host, address, port, testbed, more_addresses=()):
        self.key = key
        self.host = host
        self.address = address
        self.port = port
        self.testbed = testbed
        self.addresses = (address,) + tuple(a for a in more_addresses if a != address)
        self._servers = []  # (server, thread) of each address while it listens
        self._lock = threading.Lock()

    @property
    def settings(self):
        return self.testbed.settings

    def make_server(self, address):
        raise NotImplementedError

    def set_listening(self, on):
        with self._lock:
            if on and not self._servers:
                try:
                    for address in self.addresses:
                        server = self.make_server(address)
                        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                                                  name="testbed-" + self.key, daemon=True)
                        self._servers.append((server, thread))
                        thread.start()
                except BaseException:
                    self._stop_servers()
                    raise
            elif not on and self._servers:
                self._stop_servers()

    def _stop_servers(self):
        # A server's loop sees that it is to stop within its poll interval: every stop is asked for
        # at once, each from a thread of its own, and each waited for to the end, so a service with
        # many addresses stops in about one interval, not in one for each address.
        stoppers = [threading.Thread(target=server.shutdown, name="testbed-stop-" + self.key, daemon=True)
                    for server, thread in self._servers if thread.is_alive()]
        for stopper in stoppers:
            stopper.start()
        for stopper in stoppers:
            stopper.join()
        for server, thread in self._servers:
            server.server_close()
            thread.join(5)
        self._servers = []

    def close(self):
        """Stops listening for good and waits (a few seconds at most) until the connections still
        open have finished and written their records."""
        with self._lock:
            servers = [server for server, _thread in self._servers]
        self.set_listening(False)
        for server in servers:
            server.wait_idle(5)

    @property
    def listening(self):
        return bool(self._servers)

    def idle_timeout(self):
        """Seconds a connection may send nothing before it is dropped (read when it is made): the
        storage server's setting, IDLE_TIMEOUT for the others."""
        return self.settings["storage.idle_timeout"] if self.key == "storage" else IDLE_TIMEOUT

    def congestion(self):
        """The TCP congestion control of the connections accepted from now on: the storage server's
        setting, the system's ("") for the others."""
        return self.settings["storage.congestion"] if self.key == "storage" else ""

    def delay(self):
        seconds = self.settings["delay." + self.key]
        if seconds > 0:
            time.sleep(seconds)


class Service(Listener):
    """An HTTPS service: TLS context and request handler class."""

    def __init__(self, key, host, address, port, handler_class, ssl_context, testbed, more_addresses=()):
        super().__init__(key, host, address, port, testbed, more_addresses)
        self.handler_class = handler_class
        self.ssl_context = ssl_context
        # A callable answering the context for the next connection instead of ssl_context (None:
        # ssl_context); the protocol versions of a connection are those of the context it starts
        # with.
        self.choose_ssl_context = None

    def make_server(self, address):
        return TlsServer(self, address)

    def filtered_names(self):
        """tls_cut.server_names: the server names (lower case) whose connections are reset."""
        try:
            return {name.lower().rstrip(".") for name in self.settings["tls_cut.server_names"]}
        except KeyError:
            return set()

    def cuts_tls(self):
        """tls_cut.<service>: whether the next connection is cut after the client's hello."""
        try:
            return self.settings["tls_cut." + self.key]
        except KeyError:
            return False

    def log_connection(self, client_address, error):
        if isinstance(error, (ssl.SSLEOFError, ConnectionResetError, BrokenPipeError)) or \
                (isinstance(error, ssl.SSLError) and "EOF" in str(error)):
            event, detail = "closed-before-tls", None
        elif isinstance(error, socket.timeout):
            event, detail = "tls-timeout", None
        else:
            event, detail = "tls-failed", str(error)
        record = {"service": self.key, "server": self.host, "peer": client_address[0], "event": event}
        if detail:
            record["error"] = detail
        self.testbed.log.write(record)


class Handler(http.server.BaseHTTPRequestHandler):
    """Base request handler: subclasses implement route(), which answers through reply()."""

    protocol_version = "HTTP/1.1"
    server_version = "kestrin-testbed"
    sys_version = ""
    max_body = MAX_BODY

    def log_message(self, fmt, *args):
        pass

    @property
    def service(self):
        return self.server.service

    @property
    def settings(self):
        return self.server.service.settings

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_GET

    def _dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        self.url_path = split.path
        self.query_text = split.query
        self.problems = []
        self.record = {"service": self.service.key, "server": self.service.host, "peer": self.client_address[0],
                       "began": began_now(), "method": self.command, "path": self.url_path,
                       "version": self.request_version,
                       "headers": {h: self.headers[h] for h in LOGGED_HEADERS if self.headers[h] is not None}}
        if self.query_text:
            self.record["query"] = self.query_text
        self.response_status = None
        try:
            self.body = self._read_body()
            if self.body is not None:
                self.service.delay()
                self.route()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        finally:
            if self.problems:
                self.record["problems"] = self.problems
            self.record["status"] = self.response_status
            self.service.testbed.log.write(self.record)

    def _read_body(self):
        """The request body, or None after an error answer. A body that is not read (refused
        framing or size) leaves the stream unframed, so the connection is closed after the
        answer."""
        if self.headers["Transfer-Encoding"]:
            self.close_connection = True
            self.problems.append("chunked request bodies are not accepted; send Content-Length")
            self.reply_text(411, "Content-Length required\n")
            return None
        length = self.headers["Content-Length"]
        if length is None:
            if self.command == "PUT":  # a request without Content-Length has no body (RFC 9112)
                self.problems.append("%s without Content-Length" % self.command)
                self.close_connection = True
                self.reply_text(411, "Content-Length required\n")
                return None
            return b""
        try:
            size = int(length)
            if size < 0:
                raise ValueError
        except ValueError:
            self.problems.append("bad Content-Length %r" % length)
            self.close_connection = True
            self.reply_text(400, "bad Content-Length\n")
            return None
        if size > self.max_body:
            self.problems.append("body of %d bytes is larger than %d" % (size, self.max_body))
            self.close_connection = True
            self.reply_text(413, "body too large\n")
            return None
        data = self.rfile.read(size)
        if len(data) != size:
            self.close_connection = True
            self.record["error"] = "connection closed inside the body"
            return None
        return data

    # Helpers for subclasses -----------------------------------------------------------------

    def problem(self, text):
        self.problems.append(text)

    def query(self):
        """Query parameters, %-decoded as UTF-8; '+' is taken literally. Repeated names fail."""
        params = {}
        if not self.query_text:
            return params
        for piece in self.query_text.split("&"):
            name, _sep, value = piece.partition("=")
            name = urllib.parse.unquote(name, errors="strict")
            if name in params:
                raise ValueError("query parameter %r given twice" % name)
            params[name] = urllib.parse.unquote(value, errors="strict")
        return params

    def authorization_summary(self, valid=None):
        value = self.headers["Authorization"]
        if value is None:
            return None
        scheme = value.split(" ", 1)[0]
        summary = {"scheme": scheme}
        basic = parse_basic(value)
        if basic:
            summary["user"] = basic[0]
        if valid is not None:
            summary["valid"] = valid
        self.record.setdefault("auth", summary)
        return summary

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.response_status = status
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            with memoryview(body) as view:
                for start in range(0, len(view), WRITE_PIECE):
                    self.wfile.write(view[start:start + WRITE_PIECE])
        self.wfile.flush()

    def reply_json(self, status, value, headers=()):
        self.reply(status, json.dumps(value), "application/json", headers)

    def reply_text(self, status, text, content_type="text/plain; charset=utf-8"):
        self.reply(status, text, content_type)

    def check_host_header(self):
        host = self.headers["Host"]
        if host is None:
            self.problem("no Host header")
            return
        name = host.rsplit(":", 1)[0] if not host.startswith("[") else host
        if name.lower() not in (self.service.host, self.service.address):
            self.problem("Host header %r does not name %s" % (host, self.service.host))


class IndexHandler(Handler):
    """GET / answers 200: what a web or rpc server shows to an HTTPS reachability check."""

    def route(self):
        if self.command in ("GET", "HEAD") and self.url_path == "/":
            self.reply(200, "<html><body>%s</body></html>\n" % self.service.host, "text/html")
        else:
            self.reply_text(404, "not found\n")


def server_ssl_context(cert, key, client_ca=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if client_ca:
        context.load_verify_locations(client_ca)
        context.verify_mode = ssl.CERT_OPTIONAL
    return context
