"""The private network: names, refusing and missing servers, the proxy, slow servers."""

import base64
import errno
import socket
import ssl
import subprocess
import time
import unittest

from kestrin_testbed import resolver, sni
from kestrin_testbed import squid as squid_module
from kestrin_testbed.client import ControlError
from support import CurlError, TestbedCase, curl


def open_raw(address, port, request, timeout=10):
    """Sends request on a fresh TCP connection; answers the connection, left open, and the first
    bytes of the reply (its head, or what came before the connection closed)."""
    sock = socket.create_connection((address, port), timeout=timeout)
    try:
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return sock, data
    except BaseException:
        sock.close()
        raise


def connect_raw(address, port, request, timeout=10):
    """Sends request on a fresh TCP connection and answers the first bytes of the reply."""
    sock, data = open_raw(address, port, request, timeout)
    sock.close()
    return data


class NamesTest(TestbedCase):
    def test_only_loopback_and_our_names(self):
        self.assertEqual([n for _i, n in socket.if_nameindex()], ["lo"])
        for key, service in self.info["services"].items():
            with self.subTest(service=key):
                self.assertEqual(socket.gethostbyname(service["host"]), service["address"])
        addresses = {a[4][0] for a in socket.getaddrinfo(self.info["half_storage_host"], 443, type=socket.SOCK_STREAM)}
        self.assertEqual(addresses, {"127.0.0.13", "127.0.0.31"})

    def test_storage_name_with_two_addresses_is_named_by_the_certificate(self):
        # The listening address answers TLS under that name (curl tries the refusing one too).
        with self.assertRaises(CurlError) as caught:
            curl("https://%s/" % self.info["half_storage_host"], extra=["--resolve",
                 "%s:443:127.0.0.31" % self.info["half_storage_host"]])
        self.assertEqual(caught.exception.code, 7)
        try:
            curl("https://%s/" % self.info["half_storage_host"],
                 extra=["--resolve", "%s:443:127.0.0.13" % self.info["half_storage_host"]])
        except CurlError as error:
            self.assertNotIn(error.code, (35, 51, 60), error)  # any answer but a TLS failure

    def test_storage_name_with_many_addresses_is_served_at_each(self):
        name = self.info["many_storage_host"]
        addresses = [a[4][0] for a in socket.getaddrinfo(name, 443, socket.AF_INET, socket.SOCK_STREAM)]
        self.assertEqual(len(addresses), 20)
        self.assertEqual(set(addresses), set(self.info["many_storage_addresses"]))
        # Every address is the storage server's, under that name: TLS with the account's
        # certificate reaches the same server at each.
        context = ssl.create_default_context(cafile=self.info["ca"])
        context.load_cert_chain(self.info["account_cert"])
        for address in addresses:
            with self.subTest(address=address):
                with socket.create_connection((address, 443), timeout=10) as raw:
                    with context.wrap_socket(raw, server_hostname=name) as tls:
                        self.assertIn(name, [v for k, v in tls.getpeercert()["subjectAltName"] if k == "DNS"])
        # Switched off, the storage server listens at none of them.
        self.tb.set({"listen.storage": False})
        try:
            for address in addresses:
                with self.subTest(address=address, listening=False):
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection((address, 443), timeout=10).close()
        finally:
            self.tb.set({"listen.storage": True})

    def test_unresolvable_name_fails_at_once(self):
        start = time.monotonic()
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo(self.info["unresolvable_host"], 443)
        self.assertLess(time.monotonic() - start, 5)
        with self.assertRaises(CurlError) as caught:
            curl("https://%s/" % self.info["unresolvable_host"])
        self.assertEqual(caught.exception.code, 6)

    def test_closed_address_refuses(self):
        with self.assertRaises(CurlError) as caught:
            curl("https://%s/" % self.info["closed_host"])
        self.assertEqual(caught.exception.code, 7)

    def test_a_name_without_a_route(self):
        # The name's only address is IPv6, where the namespace has ::1 alone: no route leads there.
        infos = socket.getaddrinfo("storage-v6.kestrin.example", 443, type=socket.SOCK_STREAM)
        self.assertEqual({i[4][0] for i in infos}, {"fd00:6b::13"})
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            self.assertEqual(sock.connect_ex(("fd00:6b::13", 443)), errno.ENETUNREACH)

    def test_a_filter_by_server_name(self):
        # A hello asking for a filtered name gets the connection reset; another name, or the same
        # service asked for by another name, passes.
        self.tb.set({"tls_cut.server_names": "api.kestrin.example"})
        with self.assertRaises(CurlError) as caught:
            curl("https://api.kestrin.example/", origin=None)
        self.assertIn(caught.exception.code, (35, 56), caught.exception)
        record = self.requests("api", event="sni-reset")
        self.assertEqual(record[0]["server_name"], "api.kestrin.example")
        # Its address (no name in the hello) and another service pass.
        self.assertEqual(curl("https://127.0.0.10/", origin=None).status, 200)
        self.assertEqual(curl(self.url("rpc", "/"), origin=None).status, 200)
        self.assertEqual(len(self.requests("api", count=0, event="sni-reset")), 1)

    def test_server_names_read_from_hellos(self):
        context = ssl.create_default_context()
        for name in ("storage.kestrin.example", "a.b"):
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            client = context.wrap_bio(incoming, outgoing, server_hostname=name)
            with self.assertRaises(ssl.SSLWantReadError):
                client.do_handshake()
            self.assertEqual(sni.server_name(outgoing.read()), name)
        self.assertIsNone(sni.server_name(b"GET / HTTP/1.1\r\n\r\n"))
        self.assertIsNone(sni.server_name(b"\x16\x03\x01\x00\x10\x01"))  # cut short

    def test_a_bare_tcp_probe_is_logged(self):
        socket.create_connection(("127.0.0.13", 443), timeout=5).close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not self.requests("storage", event="closed-before-tls"):
            time.sleep(0.05)
        self.assertTrue(self.requests("storage", event="closed-before-tls"))

    def test_listen_switches(self):
        for scenario, service in [("storage-down", "storage"), ("rpc-down", "rpc"), ("rest-down", "api"),
                                  ("reg-down", "reg")]:
            with self.subTest(scenario=scenario):
                self.tb.scenario(scenario)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((self.info["services"][service]["address"], 443), timeout=5)
        self.tb.reset()
        socket.create_connection(("127.0.0.13", 443), timeout=5).close()

    def test_slow_switch(self):
        self.tb.set({"delay.rpc": 1.5})
        start = time.monotonic()
        self.assertEqual(curl(self.url("rpc", "/"), origin=None).status, 200)
        self.assertGreaterEqual(time.monotonic() - start, 1.5)

    def test_trust_is_exported(self):
        import os
        self.assertEqual(os.environ["SSL_CERT_FILE"], self.info["ca"])
        with open(self.info["ca_bundle"], "rb") as f:
            bundle = f.read()
        self.assertTrue(bundle.startswith(b"##"))
        self.assertIn(b"\r\n-----BEGIN CERTIFICATE-----\r\n", bundle)
        # The bundle alone is enough to reach the REST host.
        self.assertEqual(curl(self.url("api", "/"), cacert=self.info["ca_bundle"]).status, 200)


class FramingTest(TestbedCase):
    def test_a_body_that_is_not_read_ends_the_connection(self):
        # What follows a refused body must never be taken as the next request.
        host = self.info["services"]["rpc"]["host"]
        follow = b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n"
        cases = [(b"Content-Length: many\r\n", b"", b"HTTP/1.1 400 "),
                 (b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n", b"HTTP/1.1 411 ")]
        context = ssl.create_default_context(cafile=self.info["ca"])
        for framing, body, status in cases:
            with self.subTest(framing=framing):
                request = b"POST / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + framing + b"\r\n" + body + follow
                with socket.create_connection((host, 443), timeout=10) as raw, \
                        context.wrap_socket(raw, server_hostname=host) as tls:
                    tls.sendall(request)
                    data, closed = b"", False
                    try:
                        while True:
                            chunk = tls.recv(4096)
                            if not chunk:
                                closed = True
                                break
                            data += chunk
                    except (socket.timeout, ssl.SSLError, ConnectionError):
                        pass
                self.assertTrue(data.startswith(status), data)
                self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
                self.assertIn(b"Connection: close", data)
                self.assertTrue(closed)
        self.assertProblem("Content-Length")


class SquidTest(TestbedCase):
    """squid, started by the testbed on demand: up, with Debian's stock access rules and Basic
    authentication."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.squid = cls.tb.squid_or_skip()

    def tunnel(self, port, target, keep=False):
        """The head of squid's answer on `port` to a CONNECT to `target` with valid credentials; with
        `keep`, the connection too, left open."""
        good = base64.b64encode(b"proxyuser:proxypass").decode()
        request = ("CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Authorization: Basic %s\r\n\r\n"
                   % (target, target, good)).encode()
        sock, reply = open_raw(self.squid["address"], port, request)
        if keep:
            return sock, reply
        sock.close()
        return reply

    def test_up_and_refusing_a_request_without_credentials(self):
        self.assertEqual(self.tb.squid()["pid"], self.squid["pid"])  # one squid, started once
        with open("/proc/%d/cmdline" % self.squid["pid"], "rb") as f:
            command = f.read().split(b"\0")
        self.assertEqual(command[1:3], [b"-N", b"-f"])
        self.assertEqual(socket.gethostbyname(self.squid["host"]), self.squid["address"])
        plain = "CONNECT 127.0.0.13:443 HTTP/1.1\r\nHost: 127.0.0.13:443\r\n"
        reply = connect_raw(self.squid["address"], self.squid["port"], (plain + "\r\n").encode())
        self.assertTrue(reply.startswith(b"HTTP/1.1 407 "), reply[:200])
        self.assertIn(b"Proxy-Authenticate: Basic ", reply)
        for user, password in sorted(self.squid["users"].items()):
            with self.subTest(user=user):
                good = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
                reply = connect_raw(self.squid["address"], self.squid["port"],
                                    (plain + "Proxy-Authorization: Basic %s\r\n\r\n" % good).encode())
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])
        wrong = base64.b64encode(b"proxyuser:wrong").decode()
        reply = connect_raw(self.squid["address"], self.squid["port"],
                            (plain + "Proxy-Authorization: Basic %s\r\n\r\n" % wrong).encode())
        self.assertTrue(reply.startswith(b"HTTP/1.1 407 "), reply[:200])
        # Through curl as well: the name, and HTTPS through the tunnel.
        proxy = "http://%s:%d" % (self.squid["host"], self.squid["port"])
        with self.assertRaises(CurlError):
            curl(self.url("rpc", "/"), origin=None, proxy=proxy)
        self.assertEqual(curl(self.url("rpc", "/"), origin=None, proxy=proxy, proxy_user="proxyuser:proxypass").status,
                         200)

    def test_the_refusing_ports_refuse_their_host_by_name_alone(self):
        # Each refusing port denies a CONNECT naming its host, and lets through its address and the
        # other hosts; the usual port lets every one through.
        for key, refused in (("refusing_storage_port", "storage.kestrin.example:443"),
                             ("refusing_rest_port", "api.kestrin.example:443")):
            port = self.squid[key]
            for target in ("storage.kestrin.example:443", "api.kestrin.example:443", "127.0.0.13:443",
                           "127.0.0.10:443", "rpc.kestrin.example:443"):
                with self.subTest(port=key, target=target):
                    status = b"403" if target == refused else b"200"
                    reply = self.tunnel(port, target)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 " + status + b" "), reply[:200])
        for target in ("storage.kestrin.example:443", "api.kestrin.example:443"):
            with self.subTest(port="port", target=target):
                reply = self.tunnel(self.squid["port"], target)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])

    def test_the_limited_port_refuses_a_client_past_its_limit_of_connections(self):
        limit = self.squid["most_connections_per_client"]
        self.assertEqual(limit, 10)

        def tunnel(port):
            return self.tunnel(port, "127.0.0.13:443", keep=True)

        held = []
        try:
            # Up to the limit every tunnel opens, each held open; the next one is refused, on the
            # limited port alone.
            for i in range(limit):
                sock, reply = tunnel(self.squid["limited_port"])
                held.append(sock)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), (i, reply[:200]))
            sock, reply = tunnel(self.squid["limited_port"])
            held.append(sock)
            self.assertTrue(reply.startswith(b"HTTP/1.1 403 "), reply[:200])
            sock, reply = tunnel(self.squid["port"])
            held.append(sock)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])
        finally:
            for sock in held:
                sock.close()
        # Once the client's connections are closed, a tunnel opens again (squid sees the ends a
        # moment later).
        deadline = time.monotonic() + 10
        while True:
            sock, reply = tunnel(self.squid["limited_port"])
            sock.close()
            if reply.startswith(b"HTTP/1.1 200 ") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])

    def test_stock_rules_refuse_connect_to_other_ports_than_443(self):
        for target, status in (("127.0.0.13:8443", b"403"), ("127.0.0.13:80", b"403"), ("127.0.0.13:443", b"200")):
            with self.subTest(target=target):
                reply = self.tunnel(self.squid["port"], target)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status + b" "), reply[:200])

    def test_configuration_keeps_the_stock_rules_and_puts_authentication_before_allow(self):
        rules = ["acl SSL_ports port 443", "acl Safe_ports port 80", "http_access deny !Safe_ports",
                 "http_access deny CONNECT !SSL_ports", "include /etc/squid/conf.d/*.conf",
                 "http_access allow localhost", "http_access deny all"]
        lines = squid_module.configuration(rules, "/spool", "127.0.0.21", 3128).splitlines()
        order = [line for line in lines if line.startswith("http_access")]
        # The refusing ports' and the limited port's rules of their own stand first (each applies on
        # its port alone), and each of those ports is listened on.
        self.assertEqual(order, ["http_access deny refusing_port storage_by_name",
                                 "http_access deny refusing_rest_port rest_by_name",
                                 "http_access deny limited_port perclient",
                                 "http_access deny !Safe_ports", "http_access deny CONNECT !SSL_ports",
                                 "http_access deny !authenticated", "http_access allow localhost",
                                 "http_access deny all"])
        self.assertNotIn("include /etc/squid/conf.d/*.conf", lines)
        for port in (3128, 3131, 3132, 3133):
            self.assertIn("http_port 127.0.0.21:%d" % port, lines)
        for path_line in ("pid_filename /spool/squid.pid", "cache_log /spool/cache.log",
                          "access_log stdio:/spool/access.log"):
            self.assertIn(path_line, lines)
        # Without the include the rules go before the first "allow" (the manager's excepted).
        rules = [r for r in rules if not r.startswith("include")]
        rules.insert(4, "http_access allow localhost manager")
        order = [line for line in squid_module.configuration(rules, "/spool", "127.0.0.21", 3128).splitlines()
                 if line.startswith("http_access")]
        after = order.index("http_access allow localhost manager") + 1
        self.assertEqual(order[after:after + 2], ["http_access deny !authenticated", "http_access allow localhost"])
        # The running squid's rules are the installed ones.
        installed = squid_module.stock_rules()
        self.assertIn("http_access deny CONNECT !SSL_ports", installed)


class SquidInspectionTest(TestbedCase):
    """squid's second port inspects TLS when squid is built with OpenSSL: every tunnel through it
    meets a certificate of squid's own CA, made for the host asked for; its first port does not."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.squid = cls.tb.squid_or_skip()
        if not cls.squid["inspecting_port"]:
            raise unittest.SkipTest("squid is not built with OpenSSL (Debian's squid-openssl)")

    def test_the_inspecting_port_shows_certificates_of_its_own_ca(self):
        url = self.url("rpc", "/")
        inspecting = "http://%s:%d" % (self.squid["host"], self.squid["inspecting_port"])
        plain = "http://%s:%d" % (self.squid["host"], self.squid["port"])
        # The testbed's CA does not verify what comes through the inspecting port; squid's CA does,
        # for the name asked for, and the request still reaches the service.
        with self.assertRaises(CurlError) as caught:
            curl(url, origin=None, proxy=inspecting, proxy_user="proxyuser:proxypass")
        self.assertEqual(caught.exception.code, 60, caught.exception)
        ca = self.squid["inspection_ca"]
        self.assertEqual(curl(url, origin=None, proxy=inspecting, proxy_user="proxyuser:proxypass",
                              cacert=ca["cert"]).status, 200)
        issuer = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "compat", "-in", ca["cert"]],
                                capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(issuer, "subject=" + ca["subject"])
        # The first port leaves TLS alone: the testbed's CA verifies, squid's does not.
        self.assertEqual(curl(url, origin=None, proxy=plain, proxy_user="proxyuser:proxypass").status, 200)
        with self.assertRaises(CurlError) as caught:
            curl(url, origin=None, proxy=plain, proxy_user="proxyuser:proxypass", cacert=ca["cert"])
        self.assertEqual(caught.exception.code, 60, caught.exception)
        # Credentials are still required on the inspecting port.
        with self.assertRaises(CurlError):
            curl(url, origin=None, proxy=inspecting, cacert=ca["cert"])

    def test_configuration_of_the_inspecting_port(self):
        lines = squid_module.configuration(["http_access allow localhost"], "/spool", "127.0.0.21", 3128,
                                           3129).splitlines()
        for port in (3128, 3131, 3132, 3133):
            self.assertIn("http_port 127.0.0.21:%d" % port, lines)
        bump = [line for line in lines if line.startswith("http_port 127.0.0.21:3129 ")]
        self.assertEqual(len(bump), 1)
        for part in ("ssl-bump", "tls-cert=/spool/inspect/ca.crt", "tls-key=/spool/inspect/ca.key",
                     "generate-host-certificates=on"):
            self.assertIn(part, bump[0].split())
        self.assertEqual([line for line in lines if line.startswith("ssl_bump")],
                         ["ssl_bump peek inspect_step1", "ssl_bump bump all"])
        self.assertIn("tls_outgoing_options cafile=/spool/inspect/upstream-ca.crt", lines)
        # Without the port nothing of it.
        plain = squid_module.configuration(["http_access allow localhost"], "/spool", "127.0.0.21", 3128)
        self.assertNotIn("ssl", plain)
        # The third port bumps the storage server's tunnels alone: others are spliced there, and
        # the second port still bumps them all.
        both = squid_module.configuration(["http_access allow localhost"], "/spool", "127.0.0.21", 3128, 3129,
                                          3130).splitlines()
        self.assertEqual(len([line for line in both if line.startswith("http_port 127.0.0.21:3130 ssl-bump ")]), 1)
        self.assertIn("acl inspect_storage_port localport 3130", both)
        self.assertIn("acl inspect_storage_server ssl::server_name storage.kestrin.example", both)
        self.assertEqual([line for line in both if line.startswith("ssl_bump")],
                         ["ssl_bump peek inspect_step1", "ssl_bump splice inspect_storage_port !inspect_storage_server",
                          "ssl_bump bump all"])

    def test_the_storage_inspecting_port_opens_the_storage_servers_tunnels_alone(self):
        port = self.squid.get("inspecting_storage_port")
        if not port:
            self.skipTest("no port that inspects the storage path alone")
        proxy = "http://%s:%d" % (self.squid["host"], port)
        # Another host's tunnel is passed untouched: the testbed's CA verifies it.
        self.assertEqual(curl(self.url("rpc", "/"), origin=None, proxy=proxy, proxy_user="proxyuser:proxypass").status,
                         200)
        # The storage server's is opened: squid's certificate, which the testbed's CA does not verify.
        with self.assertRaises(CurlError) as caught:
            curl(self.url("storage", "/vxs/1/space"), origin=None, proxy=proxy, proxy_user="proxyuser:proxypass")
        self.assertEqual(caught.exception.code, 60, caught.exception)

    def test_a_hello_that_comes_a_while_after_the_tunnel_opened_is_still_spliced(self):
        port = self.squid.get("inspecting_storage_port")
        if not port:
            self.skipTest("no port that inspects the storage path alone")
        # squid answers the CONNECT at once and checks the request's access again when the
        # client's hello has come, by the credentials it checked for the CONNECT. Those must still
        # be valid then: a client that is slow to send its hello must not meet squid's 407 page
        # in the clear inside its TLS connection ("wrong version number").
        rpc = self.info["services"]["rpc"]["host"]
        credentials = base64.b64encode(b"proxyuser:proxypass").decode()
        sock, head = open_raw(self.squid["address"], port,
                              ("CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\nProxy-Authorization: Basic %s\r\n\r\n"
                               % (rpc, rpc, credentials)).encode())
        with sock:
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            time.sleep(2)
            context = ssl.create_default_context(cafile=self.info["ca"])
            with context.wrap_socket(sock, server_hostname=rpc) as tls:
                tls.sendall(("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % rpc).encode())
                answer = b""
                while True:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])


class ApacheTest(TestbedCase):
    """Apache httpd as a forward proxy, started by the testbed on demand: CONNECT to port 443 alone,
    with Basic credentials, and only a request that names its Host."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.apache = cls.tb.apache_or_skip()

    def connect(self, target, user=None, password=None, host=True):
        head = "CONNECT %s HTTP/1.1\r\n" % target
        if host:
            head += "Host: %s\r\n" % target
        if user is not None:
            credentials = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            head += "Proxy-Authorization: Basic %s\r\n" % credentials
        return connect_raw(self.apache["address"], self.apache["port"], (head + "\r\n").encode())

    def access_log(self):
        with open(self.apache["access_log"], encoding="utf-8") as f:
            return f.read().splitlines()

    def test_one_apache_started_by_process_id_on_its_name(self):
        self.assertEqual(self.tb.apache()["pid"], self.apache["pid"])  # one Apache, started once
        with open("/proc/%d/cmdline" % self.apache["pid"], "rb") as f:
            command = f.read().split(b"\0")
        self.assertEqual(command[1:3], [b"-X", b"-f"])
        self.assertEqual(socket.gethostbyname(self.apache["host"]), self.apache["address"])
        addresses = [a[4][0] for a in socket.getaddrinfo(self.apache["ipv6_first_host"], self.apache["port"],
                                                           type=socket.SOCK_STREAM)]
        self.assertEqual(addresses, ["::1", self.apache["address"]])

    def test_tunnels_with_the_right_credentials_only(self):
        # Every account, the "%41" one as written (its decoded form is another password).
        for user, password in sorted(self.apache["users"].items()):
            with self.subTest(user=user):
                reply = self.connect("127.0.0.13:443", user, password)
                self.assertTrue(reply.startswith(b"HTTP/1.0 200 Connection Established"), reply[:200])
        for user, password in (("proxyuser", "wrong"), ("percent", "paAss"), (None, None)):
            with self.subTest(user=user, password=password):
                reply = self.connect("127.0.0.13:443", user, password)
                self.assertTrue(reply.startswith(b"HTTP/1.1 407 "), reply[:200])
                self.assertIn(b'Proxy-Authenticate: Basic realm="kestrin-testbed"', reply)
        # curl, through the name: HTTPS in the tunnel.
        proxy = "http://%s:%d" % (self.apache["host"], self.apache["port"])
        self.assertEqual(curl(self.url("rpc", "/"), origin=None, proxy=proxy, proxy_user="proxyuser:proxypass").status,
                         200)
        with self.assertRaises(CurlError):
            curl(self.url("rpc", "/"), origin=None, proxy=proxy)

    def test_refusals_a_client_meets(self):
        # A CONNECT without Host is refused before the credentials are looked at; a port other
        # than 443 is refused to a client with valid credentials; a target that refuses, or a
        # name that does not resolve, is the proxy's error.
        cases = [("127.0.0.13:443", "proxyuser", False, b"HTTP/1.1 400 "),
                 ("127.0.0.13:443", None, False, b"HTTP/1.1 400 "),
                 ("127.0.0.13:8443", "proxyuser", True, b"HTTP/1.1 403 "),
                 ("127.0.0.13:80", "proxyuser", True, b"HTTP/1.1 403 "),
                 ("127.0.0.30:443", "proxyuser", True, b"HTTP/1.1 503 "),
                 ("nohost.invalid:443", "proxyuser", True, b"HTTP/1.1 502 ")]
        before = len(self.access_log())
        for target, user, host, status in cases:
            with self.subTest(target=target, user=user, host=host):
                password = self.apache["users"][user] if user else None
                reply = self.connect(target, user, password, host=host)
                self.assertTrue(reply.startswith(status), reply[:200])
        # The access log notes each with its status and user, as the end-to-end tests read it.
        deadline = time.monotonic() + 10
        while len(self.access_log()) < before + len(cases) and time.monotonic() < deadline:
            time.sleep(0.05)
        noted = [line.split(" ", 3)[1:] for line in self.access_log()[before:]]
        self.assertIn(["403", "proxyuser", '"CONNECT 127.0.0.13:8443 HTTP/1.1"'], noted)
        self.assertIn(["400", "-", '"CONNECT 127.0.0.13:443 HTTP/1.1"'], noted)


class DropTest(TestbedCase):
    """Packets dropped by the kernel's filter: a connection there is never answered, neither
    accepted nor refused, until the setting changes."""

    def assertDropped(self, address, port, family=socket.AF_INET):
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(1)
            with self.assertRaises(socket.timeout):
                sock.connect((address, port))

    def test_dropped_endpoints_time_out_until_taken_back(self):
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")
        socket.create_connection(("127.0.0.10", 443), timeout=5).close()
        self.tb.drop("127.0.0.10:443", "[::1]:3128")
        self.assertDropped("127.0.0.10", 443)
        self.assertDropped("::1", 3128, socket.AF_INET6)
        # Only that port of that address: its neighbours still answer, or refuse at once.
        socket.create_connection(("127.0.0.11", 443), timeout=5).close()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.10", 444), timeout=5)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("::1", 3129), timeout=5)
        # A request of curl gets no answer either (28: time-out, not 7: refused).
        with self.assertRaises(CurlError) as caught:
            curl(self.url("api", "/"), timeout=1)
        self.assertEqual(caught.exception.code, 28)
        self.tb.reset()
        socket.create_connection(("127.0.0.10", 443), timeout=5).close()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("::1", 3128), timeout=5)

    def test_a_refused_value_changes_nothing(self):
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")
        self.tb.drop("127.0.0.14:443")
        rules = self.tb.firewall_rules()
        for value in (["127.0.0.10"], ["127.0.0.10:0"], ["127.0.0.10:65536"], ["::1:443"], ["[127.0.0.1]:443"],
                      ["api.kestrin.example:443"], "127.0.0.10:443;x"):
            with self.subTest(value=value):
                with self.assertRaises(ControlError):
                    self.tb.set({"net.drop": value})
                self.assertEqual(self.tb.settings()["net.drop"], ["127.0.0.14:443"])
                self.assertEqual(self.tb.firewall_rules(), rules)
        self.assertDropped("127.0.0.14", 443)
        socket.create_connection(("127.0.0.10", 443), timeout=5).close()

    def test_each_attempt_at_the_drop_address_is_counted_once(self):
        # However often an attempt sends its SYN again (the first time after 1 s), it counts once;
        # the attempts are told apart by port.
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")
        before = {port: len(self.tb.drop_connects(port)) for port in (443, 3128)}
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                sock.connect((self.info["drop_address"], 3128))
            source = sock.getsockname()[1]
        self.assertDropped(self.info["drop_address"], 3128)
        self.assertDropped(self.info["drop_address"], 443)
        self.assertEqual(len(self.tb.drop_connects(3128)) - before[3128], 2)
        self.assertEqual(len(self.tb.drop_connects(443)) - before[443], 1)
        self.assertIn([source, 3128], self.tb.drop_connects())
        # Another address dropped by net.drop is not counted.
        self.tb.drop("127.0.0.10:443")
        self.assertDropped("127.0.0.10", 443)
        self.assertEqual(self.tb.drop_connects(), [])
        self.tb.reset()

    def test_names_whose_first_address_drops(self):
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")
        self.assertDropped(self.info["drop_address"], 443)
        self.assertDropped(self.info["drop_address"], 3128)
        cases = [(self.info["dropped_host"], []), (self.info["proxy_drop_first_host"], ["127.0.0.20"]),
                 (self.info["squid"]["drop_first_host"], [self.info["squid"]["address"]]),
                 (self.info["apache"]["drop_first_host"], [self.info["apache"]["address"]])]
        for host, then in cases:
            with self.subTest(host=host):
                addresses = [a[4][0] for a in socket.getaddrinfo(host, 3128, type=socket.SOCK_STREAM)]
                self.assertEqual(addresses, [self.info["drop_address"]] + then)
        # The testbed's proxy answers at the second address of its name.
        self.assertTrue(connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
                        .startswith(b"HTTP/1.1 200 "))

    def test_every_servers_ipv6_address_dropped(self):
        # Each server name gets an IPv6 address, sorted first, whose packets go nowhere; its IPv4
        # address answers as before. Taken back, the names have their IPv4 address alone.
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")
        self.tb.set({"net.ipv6_dropped": True})
        for key, last in (("api", "10"), ("dc", "11"), ("reg", "12"), ("storage", "13"), ("rpc", "14"),
                          ("backup", "15")):
            with self.subTest(key=key):
                host = self.info["services"][key]["host"]
                addresses = [a[4][0] for a in socket.getaddrinfo(host, 443, type=socket.SOCK_STREAM)]
                self.assertEqual(addresses, ["2001:db8:6b::" + last, "127.0.0." + last])
        self.assertDropped("2001:db8:6b::13", 443, socket.AF_INET6)
        socket.create_connection(("127.0.0.13", 443), timeout=5).close()
        self.tb.reset()
        self.assertEqual([a[4][0] for a in socket.getaddrinfo(self.info["services"]["storage"]["host"], 443,
                                                               type=socket.SOCK_STREAM)], ["127.0.0.13"])

    def test_a_trickle_holds_the_storage_servers_large_packets_alone(self):
        # Only the storage server's packets over 600 bytes go through the trickle's class: its TLS
        # handshake's certificate flight does, another service's does not, the client's own packets
        # never. The class stands past the sending socket, on a device of its own that the loopback
        # device's intake goes through, as a router would (nothing of the trickle on the loopback
        # device's way out, where the socket would keep its queue short). Taken back, the loopback
        # device is as before and the trickle's device is gone.
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")

        def held_bytes():
            done = subprocess.run(["tc", "-s", "class", "show", "dev", "kt_trickle", "classid", "1:10"],
                                  capture_output=True, text=True, check=True)
            return int(done.stdout.split("Sent ")[1].split(" bytes")[0])

        def handshake(address):
            context = ssl.create_default_context(cafile=self.info["ca"])
            context.check_hostname = False
            with socket.create_connection((address, 443), timeout=30) as raw:
                with context.wrap_socket(raw) as tls:
                    return tls.version()

        self.tb.set({"net.trickle_down": 8000, "net.trickle_queue": 5})
        link = subprocess.run(["ip", "link", "show", "lo"], capture_output=True, text=True, check=True).stdout
        self.assertIn(" mtu 1500 ", link)
        self.assertNotIn("htb", subprocess.run(["tc", "qdisc", "show", "dev", "lo"], capture_output=True,
                                               text=True, check=True).stdout)
        before = held_bytes()
        handshake("127.0.0.10")
        self.assertEqual(held_bytes(), before)
        handshake("127.0.0.13")
        self.assertGreater(held_bytes(), before + 600)
        self.tb.reset()
        link = subprocess.run(["ip", "link", "show", "lo"], capture_output=True, text=True, check=True).stdout
        self.assertIn(" mtu 65536 ", link)
        self.assertNotIn("ingress", subprocess.run(["tc", "qdisc", "show", "dev", "lo"], capture_output=True,
                                                   text=True, check=True).stdout)
        self.assertNotIn("kt_trickle", subprocess.run(["ip", "link", "show"], capture_output=True, text=True,
                                                      check=True).stdout)

    def test_a_reject_answers_at_once_with_no_route(self):
        # A firewall's ICMP reject (administratively prohibited): the connect fails at once with
        # "No route to host", though the route is there; only that port of that address.
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")
        self.tb.set({"net.reject": ["127.0.0.13:443"]})
        self.assertIn("reject with icmpx admin-prohibited", self.tb.firewall_rules())
        with self.assertRaises(OSError) as caught:
            socket.create_connection(("127.0.0.13", 443), timeout=5)
        self.assertEqual(caught.exception.errno, errno.EHOSTUNREACH)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(("127.0.0.13", 443))  # the kernel has a route there
        socket.create_connection(("127.0.0.14", 443), timeout=5).close()
        self.tb.reset()
        socket.create_connection(("127.0.0.13", 443), timeout=5).close()


    def test_a_limit_of_connections_at_once_for_each_source(self):
        # net.connection_limit: a source holds that many TCP connections at once; the next is
        # refused with a reset (or, in the drop form, its SYN goes unanswered) until one of them
        # ends, whichever address it goes to. Taken back, no limit.
        if not self.info["firewall"]:
            self.skipTest("nft is not installed")
        for form in ("reset", "drop"):
            with self.subTest(form):
                self.tb.set({"net.connection_limit": 3, "net.connection_limit_form": form})
                self.assertIn("ct count over 3", self.tb.firewall_rules())
                held = [socket.create_connection(("127.0.2.%d" % i, 443), timeout=5) for i in (1, 2, 3)]
                try:
                    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
                        sock.settimeout(1.5)
                        self.assertIn(sock.connect_ex(("127.0.0.14", 443)),
                                      (errno.ECONNREFUSED,) if form == "reset" else (errno.EAGAIN, errno.ETIMEDOUT))
                    held.pop().close()
                    # The ended one is forgotten a moment later.
                    for attempt in range(50):
                        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
                            sock.settimeout(1.5)
                            if sock.connect_ex(("127.0.0.14", 443)) == 0:
                                break
                        time.sleep(0.05)
                    else:
                        self.fail("no connection once one of the limit's had ended")
                finally:
                    for sock in held:
                        sock.close()
                self.tb.reset()
                self.assertNotIn("ct count", self.tb.firewall_rules())
        many = [socket.create_connection(("127.0.2.%d" % i, 443), timeout=5) for i in range(1, 13)]
        for sock in many:
            sock.close()

    def test_a_network_beside_the_loopback_where_nothing_answers(self):
        # With net.silent_lan the namespace has a network of its own where nothing answers ARP:
        # a connect to an address there, or through the gateway there, fails after the kernel's
        # few requests with "No route to host", and the neighbour table names the hop FAILED. The
        # route is there all the same. Taken back, only the loopback is left.
        self.tb.set({"net.silent_lan": True})
        for address, hop in (("198.51.100.2", "198.51.100.2"), ("203.0.113.13", "198.51.100.3"),
                             ("192.0.2.13", "198.51.100.4")):
            with self.subTest(address):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                    probe.connect((address, 443))  # the kernel has a route there
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
                    sock.settimeout(20)
                    self.assertEqual(sock.connect_ex((address, 443)), errno.EHOSTUNREACH)
                neighbours = subprocess.run(["ip", "-4", "neigh", "show", hop], capture_output=True, text=True,
                                            check=True).stdout
                self.assertIn("FAILED", neighbours)
                self.assertIn("kt-lan0", neighbours)
        self.assertEqual(sorted(n for _i, n in socket.if_nameindex()), ["kt-lan0", "kt-lan1", "lo"])
        self.tb.reset()
        self.assertEqual([n for _i, n in socket.if_nameindex()], ["lo"])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            with self.assertRaises(OSError) as caught:
                probe.connect(("198.51.100.2", 443))
            self.assertEqual(caught.exception.errno, errno.ENETUNREACH)


class ResolverTest(TestbedCase):
    """The names not in the hosts file go to the testbed's resolver, which answers some, says
    others do not exist, and never answers the silent ones."""

    def setUp(self):
        super().setUp()
        if not self.info["resolver"]["running"]:
            self.skipTest("dnsmasq is not installed")

    def assertSilent(self, name):
        self.assertIsNone(resolver.query(name, timeout=1))
        with self.assertRaises(socket.gaierror) as caught:
            socket.getaddrinfo(name, 443, type=socket.SOCK_STREAM)
        self.assertEqual(caught.exception.errno, socket.EAI_AGAIN)

    def assertAnswered(self, name, address):
        self.assertEqual(resolver.query(name), 0)
        self.assertEqual({a[4][0] for a in socket.getaddrinfo(name, 443, type=socket.SOCK_STREAM)}, {address})

    def assertDoesNotExist(self, name):
        self.assertEqual(resolver.query(name), 3)
        with self.assertRaises(socket.gaierror) as caught:
            socket.getaddrinfo(name, 443, type=socket.SOCK_STREAM)
        self.assertEqual(caught.exception.errno, socket.EAI_NONAME)

    def test_silent_name_gets_no_answer_while_the_others_resolve(self):
        with open("/etc/resolv.conf") as f:
            self.assertEqual(f.read(), "nameserver %s\noptions timeout:1 attempts:1\n" % self.info["resolver"]["address"])
        self.assertSilent(self.info["resolver"]["silent_host"])
        self.assertSilent("below." + self.info["resolver"]["silent_host"])
        self.assertAnswered(self.info["resolver"]["dns_host"], "127.0.0.13")
        self.assertDoesNotExist(self.info["unresolvable_host"])
        self.assertDoesNotExist("other.kestrin.example")
        self.assertEqual(socket.gethostbyname(self.info["services"]["storage"]["host"]), "127.0.0.13")  # the file
        # The silent question reached the resolver, which passed it on and heard nothing back.
        with open(self.info["resolver"]["query_log"], encoding="utf-8") as f:
            self.assertIn("forwarded %s to " % self.info["resolver"]["silent_host"], f.read())

    def test_silent_names_change_while_it_runs(self):
        self.tb.set({"dns.silent": ["other.kestrin.example", self.info["resolver"]["dns_host"]]})
        self.assertSilent("other.kestrin.example")
        self.assertSilent(self.info["resolver"]["dns_host"])
        self.assertDoesNotExist(self.info["resolver"]["silent_host"])
        self.tb.set({"dns.silent": [], "dns.silent_all": True})
        for name in (self.info["unresolvable_host"], self.info["resolver"]["dns_host"], "other.kestrin.example"):
            with self.subTest(name=name):
                self.assertSilent(name)
        self.assertEqual(socket.gethostbyname(self.info["services"]["api"]["host"]), "127.0.0.10")
        self.tb.reset()
        self.assertAnswered(self.info["resolver"]["dns_host"], "127.0.0.13")
        self.assertDoesNotExist(self.info["unresolvable_host"])
        self.assertSilent(self.info["resolver"]["silent_host"])

    def test_waits_and_refused_values(self):
        self.tb.set({"dns.timeout": 30, "dns.attempts": 5})
        with open("/etc/resolv.conf") as f:
            self.assertIn("options timeout:30 attempts:5\n", f.read())
        for key, value in (("dns.timeout", 0), ("dns.timeout", 31), ("dns.attempts", 6), ("dns.silent", ["a b"]),
                           ("dns.silent", "x..y")):
            with self.subTest(key=key, value=value):
                with self.assertRaises(ControlError):
                    self.tb.set({key: value})
        self.assertEqual([self.tb.settings()[k] for k in ("dns.timeout", "dns.attempts", "dns.silent")],
                         [30, 5, [self.info["resolver"]["silent_host"]]])
        self.tb.reset()
        with open("/etc/resolv.conf") as f:
            self.assertIn("options timeout:1 attempts:1\n", f.read())

    def test_the_services_names_from_the_resolver_late_or_after_a_dead_one(self):
        storage = self.info["services"]["storage"]["host"]
        self.tb.set({"dns.services": True})
        with open("/etc/hosts") as f:
            self.assertNotIn(storage, f.read())
        self.assertAnswered(storage, "127.0.0.13")
        self.assertEqual(socket.gethostbyname(self.info["services"]["proxy"]["host"]), "127.0.0.20")  # still the file
        # Each answer late: through the relay in front of the resolver.
        self.tb.set({"dns.delay": 1.5, "dns.timeout": 5})
        with open("/etc/resolv.conf") as f:
            self.assertEqual(f.read(), "nameserver %s\noptions timeout:5 attempts:1\n"
                             % self.info["resolver"]["delaying_address"])
        start = time.monotonic()
        self.assertEqual({a[4][0] for a in socket.getaddrinfo(storage, 443, type=socket.SOCK_STREAM)}, {"127.0.0.13"})
        self.assertGreaterEqual(time.monotonic() - start, 1.5)
        # A first resolver that never answers: each lookup waits the time-out for it first.
        self.tb.set({"dns.delay": 0, "dns.dead_first": True, "dns.timeout": 1})
        with open("/etc/resolv.conf") as f:
            self.assertTrue(f.read().startswith("nameserver 127.0.0.54\nnameserver %s\n"
                                                % self.info["resolver"]["address"]))
        start = time.monotonic()
        self.assertEqual({a[4][0] for a in socket.getaddrinfo(storage, 443, type=socket.SOCK_STREAM)}, {"127.0.0.13"})
        self.assertGreaterEqual(time.monotonic() - start, 1)
        # A name answered late once: its first lookup gives up (the answer comes after the wait),
        # the next one is answered, late as any other; another name is not held back. A change of
        # the list makes it late once more.
        self.tb.set({"dns.dead_first": False, "dns.delay": 0.5, "dns.timeout": 1, "dns.late_once": [storage.upper()]})
        with self.assertRaises(socket.gaierror) as caught:
            socket.getaddrinfo(storage, 443, type=socket.SOCK_STREAM)
        self.assertEqual(caught.exception.errno, socket.EAI_AGAIN)
        for name, address in ((storage, "127.0.0.13"), (self.info["services"]["reg"]["host"], "127.0.0.12")):
            with self.subTest(name=name):
                self.assertEqual({a[4][0] for a in socket.getaddrinfo(name, 443, type=socket.SOCK_STREAM)}, {address})
        self.tb.set({"dns.late_once": [storage]})
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo(storage, 443, type=socket.SOCK_STREAM)
        self.tb.set({"dns.delay": 0, "dns.late_once": []})
        # With the IPv6 addresses, the resolver answers those too.
        self.tb.set({"dns.dead_first": False, "net.ipv6_dropped": True})
        self.assertEqual([a[4][0] for a in socket.getaddrinfo(storage, 443, type=socket.SOCK_STREAM)],
                         ["2001:db8:6b::13", "127.0.0.13"])
        self.tb.reset()
        with open("/etc/hosts") as f:
            self.assertIn("127.0.0.13\t" + storage + "\n", f.read())


class ProxyTest(TestbedCase):
    proxy = "http://proxy.kestrin.example:3128"

    def test_connect_tunnels_https(self):
        response = curl(self.url("rpc", "/"), origin=None, proxy=self.proxy)
        self.assertEqual(response.status, 200)
        record = self.requests("proxy")[0]
        self.assertEqual((record["method"], record["target"], record["status"]), ("CONNECT", "rpc.kestrin.example:443", 200))
        self.assertNoProblems()

    def test_the_tools_handshake(self):
        # The reachability check sends the bare request to a numeric address and reads the status line.
        reply = connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 "))
        self.assertTrue(reply.endswith(b"\r\n\r\n"))

    def test_a_tunnel_that_closes_after_the_mark_is_not_among_the_requests_since(self):
        # A tunnel's record is written when it closes: one opened before a mark (by the test
        # before, say) and closed after it is not counted as a request since the mark.
        with socket.create_connection(("127.0.0.20", 3128), timeout=10) as sock:
            sock.sendall(b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200 "))
            mark = self.tb.mark()
        self.assertEqual(len(self.requests("proxy", count=1)), 1)  # written, after the mark
        self.assertEqual(self.tb.requests(since=mark, service="proxy"), [])
        # One that opens after the mark is.
        connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
        deadline = time.monotonic() + 10
        while not self.tb.requests(since=mark, service="proxy") and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual([r["status"] for r in self.tb.requests(since=mark, service="proxy")], [200])

    def test_authentication_required(self):
        self.tb.scenario("proxy-auth")
        reply = connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 407 "))
        self.assertIn(b'Proxy-Authenticate: Basic realm="kestrin-testbed"', reply)
        wrong = base64.b64encode(b"proxyuser:wrong").decode()
        reply = connect_raw("127.0.0.20", 3128, ("CONNECT 127.0.0.13:443 HTTP/1.1\r\n"
                                                 "Proxy-Authorization: Basic %s\r\n\r\n" % wrong).encode())
        self.assertTrue(reply.startswith(b"HTTP/1.1 407 "))
        with self.assertRaises(CurlError):
            curl(self.url("rpc", "/"), origin=None, proxy=self.proxy)
        response = curl(self.url("rpc", "/"), origin=None, proxy=self.proxy, proxy_user="proxyuser:proxypass")
        self.assertEqual(response.status, 200)
        records = self.requests("proxy", count=4)
        self.assertEqual([r["status"] for r in records], [407, 407, 407, 200])
        self.assertEqual(records[-1]["proxy_auth"], {"scheme": "Basic", "user": "proxyuser", "valid": True})
        self.assertNotIn("proxypass", self.log_text())

    def test_refusing_and_missing_proxy(self):
        self.tb.scenario("proxy-refuse")
        reply = connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 403 "))
        self.tb.scenario("proxy-down")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.20", 3128), timeout=5)

    def test_captive_portal_answers(self):
        # 511 with a page linking to the sign-in, 302 to the sign-in page on plain http, or 200 with
        # the page in place of a tunnel; with
        # proxy.scope "addresses" only a CONNECT naming an address gets it, a name is tunnelled.
        for portal, line, header in (("511", b"HTTP/1.1 511 Network Authentication Required\r\n",
                                      b"Content-Type: text/html"),
                                     ("302", b"HTTP/1.1 302 Found\r\n",
                                      b"Location: http://captive.kestrin.example/login"),
                                     # 200 with the sign-in page in place of a tunnel.
                                     ("200", b"HTTP/1.1 200 OK\r\n", b"Content-Type: text/html; charset=utf-8")):
            with self.subTest(portal=portal):
                self.tb.reset()
                self.tb.scenario("portal-" + portal)
                for target in (b"127.0.0.13:443", b"rpc.kestrin.example:443"):
                    reply = connect_raw("127.0.0.20", 3128, b"CONNECT " + target + b" HTTP/1.1\r\n\r\n")
                    self.assertTrue(reply.startswith(line), reply)
                    self.assertIn(header + b"\r\n", reply)
                with self.assertRaises(CurlError):
                    curl(self.url("rpc", "/"), origin=None, proxy=self.proxy)
                self.tb.set({"proxy.scope": "addresses"})
                reply = connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
                self.assertTrue(reply.startswith(line), reply)
                self.assertEqual(curl(self.url("rpc", "/"), origin=None, proxy=self.proxy).status, 200)
        self.assertNoProblems()

    def test_the_portals_page_with_its_header_names_in_another_case(self):
        self.tb.scenario("portal-200")
        for case, name in (("", b"Content-Type"), ("lower", b"content-type"), ("upper", b"CONTENT-TYPE")):
            with self.subTest(case=case):
                self.tb.set({"proxy.page_header_case": case})
                reply = connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n" + name + b": text/html; charset=utf-8\r\n"),
                                reply)
        self.assertNoProblems()

    def test_status_lines_without_the_reason_phrase(self):
        self.tb.scenario("proxy-auth")
        for bare, ok, refused in (("blank", b"HTTP/1.1 200 \r\n\r\n", b"HTTP/1.1 407 \r\n"),
                                  ("bare", b"HTTP/1.1 200\r\n\r\n", b"HTTP/1.1 407\r\n")):
            with self.subTest(bare=bare):
                self.tb.set({"proxy.bare_status": bare})
                reply = connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
                self.assertTrue(reply.startswith(refused), reply)
                credentials = base64.b64encode(b"proxyuser:proxypass").decode()
                reply = connect_raw("127.0.0.20", 3128, ("CONNECT 127.0.0.13:443 HTTP/1.1\r\n"
                                                         "Proxy-Authorization: Basic %s\r\n\r\n" % credentials).encode())
                self.assertEqual(reply, ok)
                # The tunnel works: curl reads the bare answer as any other.
                response = curl(self.url("rpc", "/"), origin=None, proxy=self.proxy, proxy_user="proxyuser:proxypass")
                self.assertEqual(response.status, 200)

    def test_a_tunnel_opened_with_another_2xx_status(self):
        self.tb.set({"proxy.tunnel_status": 204})
        reply = connect_raw("127.0.0.20", 3128, b"CONNECT 127.0.0.13:443 HTTP/1.1\r\n\r\n")
        self.assertEqual(reply, b"HTTP/1.1 204 No Content\r\n\r\n")
        # The tunnel works: curl takes any 2xx as the tunnel opened.
        self.assertEqual(curl(self.url("rpc", "/"), origin=None, proxy=self.proxy).status, 200)
        for status in (199, 300):
            with self.subTest(status=status):
                with self.assertRaises(ControlError):
                    self.tb.set({"proxy.tunnel_status": status})
        self.assertEqual(self.tb.settings()["proxy.tunnel_status"], 204)
        self.assertNoProblems()

    def test_proxy_modes_refuse_other_words(self):
        for key, value in (("proxy.portal", "404"), ("proxy.bare_status", "none"), ("proxy.scope", "names"),
                           ("proxy.page_header_case", "title")):
            with self.subTest(key=key):
                with self.assertRaises(ControlError):
                    self.tb.set({key: value})
        self.assertEqual([self.tb.settings()[k] for k in ("proxy.portal", "proxy.bare_status", "proxy.scope")],
                         ["", "", "all"])

    def test_bad_targets(self):
        cases = [(b"GET http://rpc.kestrin.example/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 405 "),
                 (b"CONNECT 127.0.0.30:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 502 "),
                 (b"CONNECT nohost.invalid:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 502 "),
                 (b"CONNECT rpc.kestrin.example HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
                 (b"CONNECT ::1:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
                 (b"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 502 "),
                 (b"CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 403 ")]
        for request, status in cases:
            with self.subTest(request=request):
                self.assertTrue(connect_raw("127.0.0.20", 3128, request).startswith(status))
        self.assertProblem("an IPv6 address must be in brackets")
        self.assertProblem("CONNECT to 10.1.2.3, outside the testbed")


if __name__ == "__main__":
    unittest.main()
