"""The HTTP proxy: CONNECT only, optional Basic authentication, tunnels only to loopback
addresses (every service of the testbed lives there). It can answer as a captive portal does (511,
302 to a sign-in page on plain http, or 200 with the sign-in page in place of a tunnel), and write
its status lines without the reason phrase."""

import base64
import ipaddress
import socket
import socketserver

from .httpd import Listener, ThreadedServer, began_now
from .relay import Relay

# Where a captive portal sends the machine to sign in: plain http, as portals do.
PORTAL_SIGN_IN = "http://captive.kestrin.example/login"
REASONS = {200: "Connection established", 201: "Created", 204: "No Content", 302: "Found", 400: "Bad Request", 403: "Forbidden",
           405: "Method Not Allowed", 407: "Proxy Authentication Required", 502: "Bad Gateway",
           511: "Network Authentication Required"}
HEAD_LIMIT = 16 * 1024
HEAD_TIMEOUT = 10.0
CONNECT_TIMEOUT = 10.0


def _names_address(target):
    """Whether a CONNECT target names a numeric address (as the tool's TCP checks do)."""
    host = target.rpartition(":")[0]
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


def status_line(status, bare):
    """The proxy's status line; `bare` (proxy.bare_status): "blank" leaves the reason phrase out
    after the blank, "bare" leaves out both."""
    if bare == "blank":
        return "HTTP/1.1 %d " % status
    if bare == "bare":
        return "HTTP/1.1 %d" % status
    return "HTTP/1.1 %d %s" % (status, REASONS.get(status, "Error"))


def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            raise ValueError("request head larger than %d bytes" % HEAD_LIMIT)
        chunk = sock.recv(4096)
        if not chunk:
            return data, False
        data += chunk
    return data, True


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        service = self.server.service
        client = self.request
        client.settimeout(HEAD_TIMEOUT)
        record = {"service": service.key, "server": service.host, "peer": self.client_address[0],
                  "began": began_now()}
        problems = []
        try:
            head, complete = _read_head(client)
        except (OSError, ValueError) as e:
            record.update(event="bad-request", error=str(e))
            service.testbed.log.write(record)
            return
        if not head:
            record["event"] = "closed-without-data"
            service.testbed.log.write(record)
            return
        if not complete:
            record.update(event="incomplete-request")
            problems.append("the request head does not end with an empty line")
        head_text, _sep, early = head.partition(b"\r\n\r\n")
        lines = head_text.decode("latin-1").split("\r\n")
        request_line = lines[0]
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                problems.append("header line without a colon: %r" % line)
                continue
            headers[name.strip().lower()] = value.strip()
        parts = request_line.split(" ")
        record["method"] = parts[0]
        record["request"] = request_line if parts[0] != "CONNECT" else None
        record["headers"] = sorted(h for h in headers)
        status = None
        if not complete:
            status = 400
        elif len(parts) != 3 or parts[2] not in ("HTTP/1.1", "HTTP/1.0"):
            problems.append("malformed request line %r" % request_line)
            status = 400
        elif parts[0] != "CONNECT":
            problems.append("only CONNECT is served, got %s" % parts[0])
            status = 405
        target = parts[1] if len(parts) == 3 else ""
        record["target"] = target
        # Credentials, refusal and the portal apply to every CONNECT, or with proxy.scope
        # "addresses" to those naming an address alone (the others are tunnelled freely).
        applies = service.settings["proxy.scope"] != "addresses" or _names_address(target)
        auth_needed = service.settings["proxy.auth"] if applies else ""
        credentials = headers.get("proxy-authorization")
        schemes = [name.strip() for name in service.settings["proxy.auth_schemes"].split(",") if name.strip()]
        if credentials is not None:
            record["proxy_auth"] = self._auth_summary(credentials, auth_needed if "Basic" in schemes else "")
        service.delay()
        if status is None and auth_needed and not record.get("proxy_auth", {}).get("valid"):
            status = 407
        elif status is None and applies and service.settings["proxy.refuse"]:
            status = 403
        elif status is None and applies and service.settings["proxy.portal"] in ("511", "302"):
            status = int(service.settings["proxy.portal"])
        elif status is None and applies and service.settings["proxy.portal"] == "200":
            # A portal that answers "200 OK" with its sign-in page in place of a tunnel.
            page = ('<html><head><title>Sign in</title></head><body><a href="%s">Sign in to the network</a>'
                    '</body></html>' % PORTAL_SIGN_IN)
            record.update(status=200, event="page")
            case = {"lower": str.lower, "upper": str.upper}.get(service.settings["proxy.page_header_case"], str)
            headers = "".join("%s: %s\r\n" % (case(name), value) for name, value in (
                ("Content-Type", "text/html; charset=utf-8"), ("Content-Length", str(len(page))),
                ("Connection", "close")))
            try:
                client.sendall(("HTTP/1.1 200 OK\r\n%s\r\n%s" % (headers, page)).encode())
            except OSError as e:
                record["error"] = str(e)
            service.testbed.log.write(record)
            return
        upstream = None
        if status is None:
            upstream, status = self._connect(target, problems, record)
        record["status"] = status
        if problems:
            record["problems"] = problems
        try:
            bare = service.settings["proxy.bare_status"]
            if status != 200:
                extra, body = "", ""
                if status == 407:
                    extra = "".join('Proxy-Authenticate: %s\r\n' % ('Basic realm="kestrin-testbed"'
                                                                     if name == "Basic" else name)
                                    for name in schemes)
                elif status == 302:
                    extra = "Location: %s\r\n" % PORTAL_SIGN_IN
                elif status == 511:
                    # As RFC 6585 shows it: a page that links to the sign-in.
                    extra = "Content-Type: text/html\r\n"
                    body = ('<html><head><meta http-equiv="refresh" content="0; url=%s"></head></html>'
                            % PORTAL_SIGN_IN)
                client.sendall(("%s\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n%s" %
                                (status_line(status, bare), extra, len(body), body)).encode())
                return
            client.sendall((status_line(service.settings["proxy.tunnel_status"], bare) + "\r\n\r\n").encode())
            if early:
                upstream.sendall(early)
            client.settimeout(None)
            relay = Relay(client, upstream)
            relay.run()
            record["bytes"] = [relay.up, relay.down]
        except OSError as e:
            record["error"] = str(e)
        finally:
            if upstream is not None:
                upstream.close()
            service.testbed.log.write(record)

    @staticmethod
    def _auth_summary(value, needed):
        summary = {"scheme": value.split(" ", 1)[0]}
        if value.startswith("Basic "):
            try:
                text = base64.b64decode(value[6:].strip(), validate=True).decode("utf-8")
                summary["user"] = text.partition(":")[0]
                summary["valid"] = bool(needed) and text == needed
            except (ValueError, UnicodeDecodeError):
                summary["valid"] = False
        return summary

    @staticmethod
    def _connect(target, problems, record):
        host, sep, port_text = target.rpartition(":")
        if not sep or not port_text.isdigit() or not 0 < int(port_text) < 65536 or not host:
            problems.append("CONNECT target %r is not host:port" % target)
            return None, 400
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        elif ":" in host or "[" in host or "]" in host:
            problems.append("CONNECT target %r: an IPv6 address must be in brackets" % target)
            return None, 400
        try:
            infos = socket.getaddrinfo(host, int(port_text), type=socket.SOCK_STREAM)
        except socket.gaierror as e:
            record["error"] = "cannot resolve %s: %s" % (host, e)
            return None, 502
        for family, kind, proto, _name, address in infos:
            if not ipaddress.ip_address(address[0]).is_loopback:
                problems.append("CONNECT to %s, outside the testbed" % address[0])
                return None, 403
            upstream = socket.socket(family, kind, proto)
            upstream.settimeout(CONNECT_TIMEOUT)
            try:
                upstream.connect(address)
                upstream.settimeout(None)
                return upstream, 200
            except OSError as e:
                record["error"] = "cannot connect to %s: %s" % (address[0], e)
                upstream.close()
        return None, 502


class ProxyService(Listener):
    """The proxy as a switchable service."""

    def make_server(self, address):
        return ThreadedServer(self, ProxyHandler, address)
