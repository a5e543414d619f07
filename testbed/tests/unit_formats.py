"""Checks of the testbed's own parsing and building that need no running service."""

import hashlib
import os
import shutil
import select
import signal
import socket
import socketserver
import sys
import tempfile
import threading
import types
import unittest

from kestrin_testbed import account, apache, config, daemon, firewall, main, resolver, storage, terminal
from kestrin_testbed import squid as squid_module
from kestrin_testbed.httpd import ThreadedServer, parse_basic, parse_cookie_header
from kestrin_testbed.pki import CsrError, check_csr, strict_b64decode
from support import make_key_and_csr


class MaskedCommandTest(unittest.TestCase):
    def test_secrets_of_the_tool_options_are_hidden(self):
        cases = [("-t=token-1", "-t=***"), ("-p:secret", "-p:***"), ("-u=user@kestrin.example", "-u=user@kestrin.example"),
                 ("-x=proxyuser:proxypass@proxy:3128", "-x=proxyuser:***@proxy:3128"),
                 # The proxy reads the password from the first colon on: "pa:ss", "p@ss:w".
                 ("-x=http://colon:pa:ss@squid:3128", "-x=http://colon:***@squid:3128"),
                 ("-x=u:p@ss:w@host", "-x=u:***@host"),
                 ("-x=http=a:b@h1:1;https=c:d:e@h2:2", "-x=http=a:***@h1:1;https=c:***@h2:2"),
                 ("-x=http://user@host:3128", "-x=http://user@host:3128"), ("-x=proxy:3128", "-x=proxy:3128"),
                 ("-c=/p:a@b", "-c=/p:a@b")]
        for argument, shown in cases:
            with self.subTest(argument=argument):
                self.assertEqual(main.masked_command(["kestrin_tool", argument]), ["kestrin_tool", shown])


class SquidChoiceTest(unittest.TestCase):
    """Which squid the testbed runs: the machine's when it inspects TLS, else the one unpacked
    beside the build (a machine whose installed squid is built without OpenSSL keeps it), else
    the machine's. Fake programs answer `-v` as a squid built with or without OpenSSL."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.system_bin = os.path.join(self.folder, "system")
        os.mkdir(self.system_bin)
        self.unpacked_root = os.path.join(self.folder, "unpacked")
        saved = (squid_module.UNPACKED, squid_module.HELPERS, squid_module.SBIN, os.environ.get("PATH"))
        self.addCleanup(self.restore, saved)
        squid_module.UNPACKED = self.unpacked_root
        squid_module.SBIN = self.system_bin
        squid_module.HELPERS = os.path.join(self.folder, "system-helpers")
        os.environ["PATH"] = self.system_bin

    @staticmethod
    def restore(saved):
        squid_module.UNPACKED, squid_module.HELPERS, squid_module.SBIN, path = saved
        if path is None:
            os.environ.pop("PATH", None)
        else:
            os.environ["PATH"] = path

    def fake_squid(self, program, helper_folder, openssl):
        os.makedirs(os.path.dirname(program), exist_ok=True)
        options = "'--with-openssl' '--enable-ssl-crtd'" if openssl else "'--with-gnutls'"
        with open(program, "w") as f:
            f.write("#!/bin/sh\necho \"configure options:  %s\"\n" % options)
        os.chmod(program, 0o755)
        os.makedirs(helper_folder, exist_ok=True)
        names = [squid_module.HELPER] + ([squid_module.CERTGEN] if openssl else [])
        for name in names:
            open(os.path.join(helper_folder, name), "w").close()

    def system(self, openssl):
        program = os.path.join(self.system_bin, "squid")
        self.fake_squid(program, squid_module.HELPERS, openssl)
        return program

    def unpacked(self):
        program = os.path.join(self.unpacked_root, "usr", "sbin", "squid")
        self.fake_squid(program, os.path.join(self.unpacked_root, "usr", "lib", "squid"), True)
        return program

    def test_the_machines_squid_when_it_inspects(self):
        system = self.system(openssl=True)
        self.unpacked()
        self.assertEqual(squid_module.installed(), system)
        self.assertEqual(squid_module.helpers(system), squid_module.HELPERS)
        self.assertTrue(squid_module.inspects(system))

    def test_the_unpacked_squid_beside_a_squid_without_openssl(self):
        system = self.system(openssl=False)
        self.assertFalse(squid_module.inspects(system))
        self.assertEqual(squid_module.installed(), system)  # nothing unpacked: the machine's
        unpacked = self.unpacked()
        self.assertEqual(squid_module.installed(), unpacked)
        self.assertEqual(squid_module.helpers(unpacked), os.path.join(self.unpacked_root, "usr", "lib", "squid"))
        self.assertTrue(squid_module.inspects(unpacked))

    def test_the_unpacked_squid_alone_and_none(self):
        self.assertIsNone(squid_module.installed())
        unpacked = self.unpacked()
        self.assertEqual(squid_module.installed(), unpacked)

    def test_the_configuration_names_the_helpers_folder(self):
        lines = squid_module.configuration(["http_access allow localhost"], "/spool", "127.0.0.21", 3128, 3129,
                                           helper_folder="/spool/helpers").splitlines()
        self.assertIn("auth_param basic program /spool/helpers/basic_ncsa_auth /spool/passwd", lines)
        self.assertIn("sslcrtd_program /spool/helpers/security_file_certgen -s /spool/inspect/ssl_db -M 4MB", lines)
        default = squid_module.configuration(["http_access allow localhost"], "/spool", "127.0.0.21", 3128)
        self.assertIn("auth_param basic program %s/basic_ncsa_auth /spool/passwd" % squid_module.HELPERS,
                      default.splitlines())


class AccountDocumentTest(unittest.TestCase):
    def test_escaping_rule(self):
        cases = [("a<b&c>d", "a&lt;b&amp;c>d"), ('say "x"', "say &quot;x&quot;"), ("\t\n\r", "&#9;&#10;&#13;"),
                 (" a  b ", "&#32;a &#32;b&#32;"), ("a   b", "a &#32; b"), ("", ""), ("it's", "it's"),
                 ("ü €", "ü €")]
        for value, escaped in cases:
            with self.subTest(value=value):
                self.assertEqual(account.escape_value(value), escaped)

    def test_parameter_order(self):
        names = ["Version", "Password", "JWT", "EmailAddress", "AccountId", "Account", "subaccount"]
        self.assertEqual(sorted(names, key=account.order_key),
                         ["Account", "AccountId", "EmailAddress", "JWT", "Password", "subaccount", "Version"])

    def test_document_and_signature(self):
        params = [("Account", "u@x"), ("BrandId", "1"), ("Client", "WYX11 Agent"), ("EmailAddress", "u@x"),
                  ("Password", account.md5_hex("pw")), ("Subaccount", "0"), ("Version", "2")]
        sign = account.signature("123456789", "GetRedirect", [v for _n, v in params])
        signed_text = "123456789#GetRedirect#u@x#1#WYX11 Agent#u@x#%s#0#2" % account.md5_hex("pw")
        self.assertEqual(sign, hashlib.md5(signed_text.encode()).hexdigest())
        document = account.build_document("GetRedirect", sign, params)
        lines = document.split("\n")
        self.assertEqual(len(account.PROLOGUE), 88)
        self.assertEqual(lines[3:6], ["<Action>GetRedirect</Action>", "<Sign>%s</Sign>" % sign, "<Data><Account>u@x</Account>"])
        self.assertEqual(lines[-3:], ["</Data>", "</RequestRPC>", ""])
        action, parsed, sign_ok, problems = account.parse_request(document.encode(), "123456789")
        self.assertEqual((action, parsed, sign_ok, problems), ("GetRedirect", params, True, []))
        self.assertFalse(account.parse_request(document.encode(), "other-salt")[2])
        # An empty request is signed over the salt and the action alone.
        self.assertEqual(account.signature("s", "A", []), account.md5_hex("s#A"))


class CsrCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.key, cls.csr = make_key_and_csr(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_tools_request_passes(self):
        facts = check_csr(self.csr)
        self.assertEqual(facts["modulus_bits"], 2048)

    def test_damaged_requests_are_named(self):
        cases = [(b"", "empty"), (self.csr + b"\0", "follow"), (self.csr[:-10], "runs past"),
                 (b"\x30\x81\x05" + b"\0" * 5, "shortest form")]
        for der, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(CsrError) as caught:
                    check_csr(der)
                self.assertIn(text, str(caught.exception))

    def test_base64(self):
        self.assertEqual(strict_b64decode("QU\nJD\r\n"), b"ABC")
        for text in ("QUJ", "QU=D", "QUJD$"):
            with self.subTest(text=text):
                self.assertRaises(CsrError, strict_b64decode, text)


class StorageRulesTest(unittest.TestCase):
    def test_paths(self):
        self.assertEqual(storage.split_path("/"), [])
        self.assertEqual(storage.split_path("/1/"), ["1"])
        self.assertEqual(storage.split_path("/1/TESTDATA.DAT"), ["1", "TESTDATA.DAT"])
        for bad in ("", "1", "/..", "/a/../b", "//", "/a//b", "/.", "/a\\..", "/a\x00b", "/" + "x" * 256,
                    "/" + "a/" * 2100):
            with self.subTest(path=bad):
                with self.assertRaises(storage.StorageError) as caught:
                    storage.split_path(bad)
                self.assertEqual(caught.exception.rc, -30)

    def test_identity_from_the_certificate_subject(self):
        def cert(**fields):
            return {"subject": tuple(((k, v),) for k, v in fields.items())}
        cases = [(cert(commonName="12#john::office"), ("john", "office")),
                 (cert(commonName="1#user@x::0", emailAddress="user@x"), ("user@x", "0")),
                 (cert(commonName="12#john"), ("john", "")),
                 (cert(commonName="john", unstructuredName="office"), ("john", "office"))]
        for subject, identity in cases:
            with self.subTest(subject=subject):
                self.assertEqual(storage.identity_of(subject), identity)
        for subject in (cert(commonName="0#john"), cert(commonName="10000#john"), cert(commonName="john"), cert()):
            with self.subTest(subject=subject):
                with self.assertRaises(storage.StorageError) as caught:
                    storage.identity_of(subject)
                self.assertEqual(caught.exception.rc, -403)

    def test_account_folders_are_confined(self):
        root = tempfile.mkdtemp()
        try:
            account = storage.Account(os.path.join(root, "acct"))
            os.makedirs(account.root)
            os.symlink("/etc", os.path.join(account.root, "link"))
            with self.assertRaises(storage.StorageError) as caught:
                account.resolve("/link/passwd")
            self.assertEqual(caught.exception.rc, -37)
            self.assertEqual(account.resolve("/1/x")[0], os.path.join(account.root, "1", "x"))
        finally:
            shutil.rmtree(root)


class SettingsTest(unittest.TestCase):
    def test_parsing(self):
        cases = [("storage.quota", "2GiB", 2 * 1024**3), ("storage.quota", "unlimited", 2**64 - 1),
                 ("storage.quota", "1000", 1000), ("account.2fa", "on", True), ("delay.api", "0.5", 0.5),
                 ("reg.fault_code", "0x272012E", 0x272012E), ("auth.error_code", "1000", 1000),
                 ("auth.error_code", "bad_login", "bad_login"), ("hosts.list", "[]", [])]
        for key, text, value in cases:
            with self.subTest(key=key, text=text):
                self.assertEqual(config.parse_setting(key, text), value)
        for key, text in [("storage.quota", "-1"), ("storage.quota", "2XB"), ("account.2fa", "maybe"),
                          ("delay.api", "-1"), ("no.such", "1")]:
            with self.subTest(key=key, text=text):
                self.assertRaises(config.SettingError, config.parse_setting, key, text)

    def test_scenarios_are_defaults_plus_changes(self):
        values = config.scenario_settings(["2fa", "small-quota"])
        self.assertTrue(values["account.2fa"])
        self.assertEqual(values["storage.quota"], 1024**3)
        self.assertEqual(values["account.login"], config.defaults()["account.login"])
        self.assertRaises(config.SettingError, config.scenario_settings, ["nope"])
        for name, (_text, changes) in config.SCENARIOS.items():
            for key, value in changes.items():
                with self.subTest(scenario=name, key=key):
                    config.check_value(key, value)

    def test_hosts_file_names_every_service(self):
        text = config.hosts_file_text()
        for host, address, _port in config.SERVICES.values():
            self.assertIn("%s\t%s\n" % (address, host), text)
        self.assertNotIn(config.UNRESOLVABLE_HOST, text)

    def test_hosts_file_with_ipv6_addresses_or_without_the_servers(self):
        text = config.hosts_file_text(ipv6_dropped=True)
        for key in config.DUAL_STACK_SERVICES:
            host, address, _port = config.SERVICES[key]
            six = "%s\t%s\n" % (config.ipv6_address(key), host)
            self.assertLess(text.index(six), text.index("%s\t%s\n" % (address, host)))
        self.assertEqual(config.ipv6_address("storage"), "2001:db8:6b::13")
        served = config.hosts_file_text(dns_services=True)
        answered = config.resolver_hosts_text()
        for key in config.DUAL_STACK_SERVICES:
            host, address, _port = config.SERVICES[key]
            self.assertNotIn(host, served)
            self.assertIn("%s\t%s\n" % (address, host), answered)
        self.assertIn(config.PROXY_HOST, served)
        self.assertIn("2001:db8:6b::10\t" + config.REST_HOST, config.resolver_hosts_text(True))


class NetworkSettingsTest(unittest.TestCase):
    def test_dropped_endpoints_and_silent_names(self):
        good = [("net.drop", "127.0.0.10:443", ["127.0.0.10:443"]),
                ("net.drop", " 127.0.0.10:1 , [::1]:65535 ", ["127.0.0.10:1", "[::1]:65535"]),
                ("net.drop", '["127.0.0.13:443"]', ["127.0.0.13:443"]), ("net.drop", "", []),
                ("dns.silent", "Silent.Kestrin.Example.,a-b.example", ["silent.kestrin.example", "a-b.example"]),
                ("dns.timeout", "30", 30), ("dns.attempts", "1", 1)]
        for key, text, value in good:
            with self.subTest(key=key, text=text):
                self.assertEqual(config.parse_setting(key, text), value)
        bad = [("net.drop", "127.0.0.10"), ("net.drop", "127.0.0.10:0"), ("net.drop", "127.0.0.10:65536"),
               ("net.drop", "::1:443"), ("net.drop", "[127.0.0.1]:443"), ("net.drop", "host.example:443"),
               ("net.drop", "127.0.0.10:44x"), ("net.drop", '[1, 2]'), ("dns.silent", "a..b"), ("dns.silent", "a b"),
               ("dns.silent", "a/b"), ("dns.timeout", "0"), ("dns.timeout", "31"), ("dns.attempts", "6")]
        for key, text in bad:
            with self.subTest(key=key, text=text):
                self.assertRaises(config.SettingError, config.parse_setting, key, text)
                self.assertRaises(config.SettingError, config.check_value, key, text)
        self.assertRaises(config.SettingError, config.check_value, "net.drop", [443])
        # The black hole for large packets: the same endpoints, and a length from the smallest
        # packet every IPv4 path carries to the largest one.
        self.assertEqual(config.parse_setting("net.drop_large", "127.0.0.13:443"), ["127.0.0.13:443"])
        self.assertRaises(config.SettingError, config.parse_setting, "net.drop_large", "127.0.0.13")
        for over, ok in ((575, False), (576, True), (65535, True), (65536, False)):
            with self.subTest(over=over):
                if ok:
                    self.assertEqual(config.check_value("net.drop_large_over", over), over)
                else:
                    self.assertRaises(config.SettingError, config.check_value, "net.drop_large_over", over)
        self.assertRaises(config.SettingError, config.check_value, "dns.attempts", 0)
        for hook, ok in (("input", True), ("output", True), ("forward", False), ("", False)):
            with self.subTest(hook=hook):
                if ok:
                    self.assertEqual(config.check_value("net.drop_large_hook", hook), hook)
                else:
                    self.assertRaises(config.SettingError, config.check_value, "net.drop_large_hook", hook)

    def test_the_filter_drops_on_input_what_it_is_told(self):
        text = firewall.ruleset(["127.0.0.10:443", "[::1]:3128"])
        self.assertIn("type filter hook input priority filter; policy accept;", text)
        self.assertIn("ip daddr 127.0.0.10 meta l4proto { tcp, udp } th dport 443 drop", text)
        self.assertIn("ip6 daddr ::1 meta l4proto { tcp, udp } th dport 3128 drop", text)
        for always in (config.DROP_ADDRESS, config.SILENT_UPSTREAM_ADDRESS):
            self.assertIn("ip daddr %s drop" % always, text)
        self.assertNotIn("reject", text)
        self.assertNotIn("127.0.0.10", firewall.ruleset([]))
        # Large packets: TCP alone, to that address and port, above the length given; nothing of
        # them without endpoints.
        large = firewall.ruleset([], ["127.0.0.13:443", "[::1]:443"], 1400)
        self.assertIn("ip daddr 127.0.0.13 tcp dport 443 meta length > 1400 drop", large)
        self.assertIn("ip6 daddr ::1 tcp dport 443 meta length > 1400 drop", large)
        self.assertNotIn("meta length", text)
        self.assertNotIn("127.0.0.13", firewall.ruleset([], [], 1400))
        # On the output side: the same rules in an output chain of their own, none on input; the
        # other drops stay on input.
        output = firewall.ruleset(["127.0.0.10:443"], ["127.0.0.13:443"], 1400, "output")
        chains = output.split("chain ")
        self.assertEqual(len(chains), 3, output)
        self.assertIn("hook input", chains[1])
        self.assertIn("127.0.0.10", chains[1])
        self.assertNotIn("meta length", chains[1])
        self.assertIn("type filter hook output priority filter; policy accept;", chains[2])
        self.assertIn("ip daddr 127.0.0.13 tcp dport 443 meta length > 1400 drop", chains[2])
        self.assertNotIn("chain output", firewall.ruleset(["127.0.0.10:443"], [], 1400, "output"))
        self.assertIn("ip6 daddr %s drop" % config.DUAL_STACK_PREFIX, text)
        rejected = firewall.ruleset([], rejected=["127.0.0.13:443", "[::1]:443"])
        self.assertIn("ip daddr 127.0.0.13 tcp dport 443 reject with icmpx type admin-prohibited", rejected)
        self.assertIn("ip6 daddr ::1 tcp dport 443 reject with icmpx type admin-prohibited", rejected)
        # A limit of connections at once: in the output chain (never input), for both IP versions,
        # refused with a reset or dropped; no sets of its own without it.
        for form, verdict in (("reset", "reject with tcp reset"), ("drop", "drop")):
            limited = firewall.ruleset([], limit=8, limit_form=form)
            chains = limited.split("  chain ")
            self.assertEqual(len(chains), 3, limited)
            self.assertNotIn("ct count", chains[1])
            self.assertIn("add @limited_sources4 { ip saddr ct count over 8 } %s" % verdict, chains[2])
            self.assertIn("add @limited_sources6 { ip6 saddr ct count over 8 } %s" % verdict, chains[2])
        self.assertNotIn("limited_sources", text)
        # Attempts at the drop address are counted before they are dropped.
        count = text.index("add @%s { tcp sport . tcp dport }" % firewall.CONNECT_SET)
        self.assertLess(count, text.index("ip daddr %s drop" % config.DROP_ADDRESS))

    def test_counted_attempts_as_nft_lists_them(self):
        listing = ('{"nftables": [{"metainfo": {"version": "1.0.6"}}, {"set": {"family": "inet", '
                   '"name": "drop_connects", "elem": [{"concat": [38912, 3128]}, '
                   '{"elem": {"val": {"concat": [40846, 443]}, "expires": 5}}]}}]}')
        self.assertEqual(firewall.parse_connects(listing), [[38912, 3128], [40846, 443]])
        self.assertEqual(firewall.parse_connects('{"nftables": [{"set": {"name": "drop_connects"}}]}'), [])

    def test_resolver_arguments(self):
        args = resolver.arguments("dnsmasq", "/f", ["silent.kestrin.example"], False)
        self.assertIn("--server=/silent.kestrin.example/%s" % config.SILENT_UPSTREAM_ADDRESS, args)
        self.assertIn("--host-record=%s,127.0.0.13" % config.DNS_STORAGE_HOST, args)
        self.assertIn("--local=/#/", args)
        # A silent name of its own is not answered from its record.
        args = resolver.arguments("dnsmasq", "/f", ["kestrin.example"], False)
        self.assertFalse([a for a in args if a.startswith("--host-record")])
        args = resolver.arguments("dnsmasq", "/f", [], True)
        self.assertIn("--server=/#/%s" % config.SILENT_UPSTREAM_ADDRESS, args)
        self.assertFalse([a for a in args if a.startswith(("--host-record", "--local"))])
        self.assertEqual(resolver.resolv_conf(2, 3), "nameserver 127.0.0.53\noptions timeout:2 attempts:3\n")
        self.assertEqual(resolver.resolv_conf(5, 1, dead_first=True),
                         "nameserver 127.0.0.54\nnameserver 127.0.0.53\noptions timeout:5 attempts:1\n")
        self.assertEqual(resolver.resolv_conf(5, 1, delay=3.0), "nameserver 127.0.0.52\noptions timeout:5 attempts:1\n")
        self.assertIn("--addn-hosts=/f/services.hosts", args)

    def test_apache_configuration(self):
        lines = apache.configuration("/spool", "127.0.0.22", 8080).splitlines()
        for line in ("Listen 127.0.0.22:8080", "ProxyRequests On", "AllowCONNECT 443", '<Proxy "*">', "  AuthType Basic",
                     "  AuthUserFile /spool/passwd", "  Require valid-user", "PidFile /spool/httpd.pid",
                     "CustomLog /spool/access.log kestrin", "ErrorLog /spool/error.log"):
            self.assertIn(line, lines)
        self.assertFalse([line for line in lines if line.startswith(("Include", "IncludeOptional"))])


class HeaderParsingTest(unittest.TestCase):
    def test_basic_and_cookie(self):
        self.assertEqual(parse_basic("Basic dTpwOnE="), ("u", "p:q"))
        for value in (None, "Bearer x", "Basic !!", "Basic dQ=="):
            self.assertIsNone(parse_basic(value))
        self.assertEqual(parse_cookie_header("sid=abc; Path=/; Secure; HttpOnly;dc=dc1; Path=/;"),
                         {"sid": "abc", "dc": "dc1"})


if __name__ == "__main__":
    unittest.main()


class ServerSocketTest(unittest.TestCase):
    def test_accepted_connections_send_without_delay(self):
        seen = []
        handled = threading.Event()

        class Recorder(socketserver.BaseRequestHandler):
            def handle(self):
                seen.append(self.request.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
                handled.set()

        server = ThreadedServer(types.SimpleNamespace(address="127.0.0.1", port=0, congestion=lambda: ""), Recorder)
        try:
            with socket.create_connection(server.server_address, timeout=10):
                server.handle_request()
                self.assertTrue(handled.wait(10))
        finally:
            server.server_close()
        self.assertEqual(len(seen), 1)
        self.assertNotEqual(seen[0], 0)

    def test_accepted_connections_take_the_services_congestion_control(self):
        # The system's where the service names none; the one it names otherwise.
        for named in ("", "reno"):
            with self.subTest(named=named):
                seen = []
                handled = threading.Event()

                class Recorder(socketserver.BaseRequestHandler):
                    def handle(self):
                        seen.append(self.request.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16))
                        handled.set()

                service = types.SimpleNamespace(address="127.0.0.1", port=0, congestion=lambda: named)
                server = ThreadedServer(service, Recorder)
                try:
                    with socket.create_connection(server.server_address, timeout=10) as client:
                        system = client.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16)
                        server.handle_request()
                        self.assertTrue(handled.wait(10))
                finally:
                    server.server_close()
                self.assertEqual(seen, [(named.encode() or system.rstrip(b"\0")).ljust(16, b"\0")])


class TerminalRunTest(unittest.TestCase):
    # A program that asks twice on its controlling terminal, as the tool does.
    ASKER = ("import os, sys\n"
             "tty = os.open('/dev/tty', os.O_RDWR)\n"
             "for _ in range(2):\n"
             "    os.write(tty, b'Password: ')\n"
             "    line = b''\n"
             "    while not line.endswith(b'\\n'):\n"
             "        byte = os.read(tty, 1)\n"
             "        if not byte: sys.exit(3)\n"
             "        line += byte\n"
             "    print('got', len(line.strip()), flush=True)\n"
             "sys.stderr.write('done\\n')\n")

    def run_asker(self, answers, prefix="", controlling=True):
        return terminal.run_on_terminal([sys.executable, "-c", prefix + self.ASKER], cwd="/", env=dict(os.environ),
                                        answers=answers, timeout=60, controlling=controlling)

    def test_answers_are_typed_at_the_prompts(self):
        run = self.run_asker(["secret", "123456"])
        self.assertEqual((run.code, run.out, run.err), (0, b"got 6\ngot 6\n", b"done\n"))
        self.assertEqual(run.terminal.count(b"Password: "), 2)

    def test_control_keys_and_no_terminal(self):
        self.assertEqual(terminal.encode_answer(None), b"\x04")
        self.assertEqual(terminal.encode_answer("\x03"), b"\x03")
        self.assertEqual(terminal.encode_answer("x"), b"x\n")
        # Ctrl+C at the prompt ends the program by the interrupt.
        run = self.run_asker(["\x03"], prefix="import signal; signal.signal(signal.SIGINT, signal.SIG_DFL)\n")
        self.assertEqual(run.code, -signal.SIGINT)
        # Without a controlling terminal there is nothing to ask on.
        run = self.run_asker(["secret"], controlling=False)
        self.assertNotEqual(run.code, 0)
        self.assertEqual(run.out, b"")



class DaemonRunnerTest(unittest.TestCase):
    """The runner of the daemons of other makers, with a stand-in daemon: a Python child that
    starts a helper in its process group (as squid starts its helpers), then names both on a FIFO
    and waits for a signal; or, as "failing", says why on its output and ends at once."""

    DAEMON = ("import os, signal, sys\n"
              "if sys.argv[2] == 'failing':\n"
              "    print('no such option --frobnicate', flush=True)\n"
              "    sys.exit(3)\n"
              "helper = os.fork()\n"
              "if helper == 0:\n"
              "    while True:\n"
              "        signal.pause()\n"
              "with open(sys.argv[1], 'w') as fifo:\n"
              "    fifo.write('%d %d\\n' % (os.getpid(), helper))\n"
              "signal.pause()\n")

    class Failed(RuntimeError):
        pass

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.fifo = os.path.join(self.folder, "pids")
        os.mkfifo(self.fifo)
        self.reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.reader)
        self.pidfds = []

    def runner(self, **options):
        runner = daemon.Runner("standin", self.folder, ("standin.out",), self.Failed, **options)
        self.addCleanup(runner.stop)
        return runner

    def argv(self, mode):
        return [sys.executable, "-c", self.DAEMON, self.fifo, mode]

    def take_pids(self):
        """Waits until the stand-in names itself and its helper; keeps a process descriptor of each."""
        if not self.pidfds:
            readable, _, _ = select.select([self.reader], [], [], 30)
            self.assertTrue(readable, "the stand-in never named its processes")
            pids = [int(p) for p in os.read(self.reader, 100).split()]
            self.assertEqual(len(pids), 2)
            for pid in pids:
                self.pidfds.append(os.pidfd_open(pid))
                self.addCleanup(os.close, self.pidfds[-1])
            self.pids = pids
        return self.pids

    def assertAllEnded(self):
        # A process descriptor becomes readable when its process has ended.
        for pid, pidfd in zip(self.pids, self.pidfds):
            readable, _, _ = select.select([pidfd], [], [], 10)
            self.assertEqual(readable, [pidfd], "process %d still runs" % pid)

    def test_served_then_stopped_with_its_process_group(self):
        runner = self.runner()
        runner.start(self.argv("serving"), lambda: bool(self.take_pids()), "serve")
        self.assertTrue(runner.running())
        self.assertEqual(runner.pid, self.pids[0])
        runner.stop()
        self.assertAllEnded()
        self.assertFalse(runner.running())
        self.assertIsNone(runner.pid)

    def test_not_serving_within_the_start_bound_is_ended_with_its_process_group(self):
        runner = self.runner(start_timeout=0.1)

        def never():
            self.take_pids()
            return False
        with self.assertRaises(self.Failed) as caught:
            runner.start(self.argv("serving"), never, "serve")
        self.assertEqual(str(caught.exception), "standin did not serve within 0.1 s: ")
        self.assertAllEnded()
        self.assertIsNone(runner.pid)

    def test_ending_at_the_start_says_why(self):
        runner = self.runner()
        with open(os.path.join(self.folder, "standin.out"), "w") as earlier:
            earlier.write("what an earlier start said\n")
        with self.assertRaises(self.Failed) as caught:
            runner.start(self.argv("failing"), lambda: False, "serve")
        self.assertEqual(str(caught.exception), "standin ended at its start (exit code 3): no such option --frobnicate")
        self.assertIsNone(runner.pid)
        # With `append`, the output of the earlier starts stays and the tail shows both.
        with self.assertRaises(self.Failed) as caught:
            runner.start(self.argv("failing"), lambda: False, "serve", append=True)
        self.assertIn("no such option --frobnicate | no such option --frobnicate", str(caught.exception))
