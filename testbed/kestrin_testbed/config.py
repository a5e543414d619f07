"""Names, addresses, settings and scenarios of the testbed.

Every behaviour the services can be switched into is a setting with a typed default. Scenarios
are named sets of settings. Settings can be changed at start (--scenario, --set) and while the
testbed runs (control socket, see control.py); services read them on every request.
"""

import copy
import ipaddress
import json
import threading

# The service's names. The REST host is the tool's default REST host (a build setting).
REST_HOST = "api.kestrin.example"
DC_HOST = "dc1.kestrin.example"
REG_HOST = "reg.kestrin.example"
STORAGE_HOST = "storage.kestrin.example"
RPC_HOST = "rpc.kestrin.example"
BACKUP_HOST = "backup.kestrin.example"
PROXY_HOST = "proxy.kestrin.example"
PROXY6_HOST = "proxy6.kestrin.example"  # ::1 first (nobody listens there), then the proxy's address
# The proxy by a name in another script than Latin, "pröxy.kestrin.example", in its ASCII form.
IDN_PROXY_HOST = "xn--prxy-6qa.kestrin.example"
PORTAL_ORIGIN = "https://portal.kestrin.example"
KB_URL = "https://kb.kestrin.example/connection-verification-tool"
CLOSED_HOST = "closed.kestrin.example"
CLOSED6_HOST = "closed6.kestrin.example"  # ::1 alone: a server on a port nothing listens on there
HALF_STORAGE_HOST = "storage-half.kestrin.example"
# A storage name with 20 addresses, each one served by the storage server (the first is its own):
# the TCP checks ask a proxy for as many tunnels as the name has addresses.
MANY_STORAGE_HOST = "storage-many.kestrin.example"
MANY_STORAGE_ADDRESSES = ("127.0.0.13",) + tuple("127.0.2.%d" % i for i in range(1, 20))
FAULTS_HOST = "storage-faults.kestrin.example"
UNRESOLVABLE_HOST = "nohost.invalid"
# squid (see squid.py), started on demand; the second name resolves to ::1 first, where nothing
# listens.
SQUID_HOST = "squid.kestrin.example"
SQUID6_HOST = "squid6.kestrin.example"
SQUID_ADDRESS = "127.0.0.21"
SQUID_PORT = 3128
# The same squid inspecting TLS (ssl_bump) on a second port, when it is built with OpenSSL.
SQUID_INSPECT_PORT = 3129
# The same squid inspecting the storage server's tunnels alone (the other hosts' pass untouched).
SQUID_INSPECT_STORAGE_PORT = 3130
# The same squid refusing the tunnels to the storage server by its name (dstdomain, no lookup):
# a CONNECT naming its address (the tool's TCP checks) passes.
SQUID_REFUSING_STORAGE_PORT = 3131
# The same squid refusing the tunnels to the REST host by its name (dstdomain, no lookup): the
# tool's first request is refused, as by a proxy that blocks the service's site.
SQUID_REFUSING_REST_PORT = 3133
# The same squid with a limit of connections for each client, as squid's documentation shows it
# ("acl perclient maxconn 10", "http_access deny perclient"): a client that holds more connections
# to it at once gets its next request refused with 403.
SQUID_LIMITED_PORT = 3132
SQUID_MOST_CONNECTIONS_PER_CLIENT = 10
# Apache httpd as a forward proxy (see apache.py), started on demand like squid; the second name
# resolves to ::1 first, where nothing listens.
APACHE_HOST = "apache.kestrin.example"
APACHE6_HOST = "apache6.kestrin.example"
APACHE_ADDRESS = "127.0.0.22"
APACHE_PORT = 8080
# An address whose packets the kernel's filter drops (no reset, no ICMP: see firewall.py), and
# names whose first address it is: a connection there waits until the client gives up.
DROP_ADDRESS = "127.0.0.8"
DROPPED_HOST = "dropped.kestrin.example"
PROXY_DROP_HOST = "proxy-drop.kestrin.example"
SQUID_DROP_HOST = "squid-drop.kestrin.example"
APACHE_DROP_HOST = "apache-drop.kestrin.example"
# The resolver (see resolver.py) answers the names that are not in the hosts file: a name of its
# own, a name it never answers, and "does not exist" for every other one.
RESOLVER_ADDRESS = "127.0.0.53"
SILENT_UPSTREAM_ADDRESS = "127.0.0.54"  # where it forwards the silent names; dropped
# A relay in front of the resolver that hands each question on dns.delay seconds late, as a slow
# resolver of the network would answer: /etc/resolv.conf names it while dns.delay is not 0.
DELAYING_RESOLVER_ADDRESS = "127.0.0.52"
DNS_STORAGE_HOST = "storage-dns.kestrin.example"
SILENT_HOST = "silent.kestrin.example"
# A name only the resolver knows, with 41 addresses (the storage server's first): too many for an
# answer over UDP without EDNS (512 bytes), which the resolver sends truncated, so that the C
# library asks again over TCP. With dns.tcp_dropped the firewall drops the resolver's TCP port.
DNS_WIDE_HOST = "storage-wide.kestrin.example"
DNS_WIDE_ADDRESSES = ["127.0.0.13"] + ["127.0.3.%d" % i for i in range(1, 41)]
# A name with an IPv6 address alone, one the namespace has no route to (its only IPv6 address is
# ::1): a connect fails at once with "Network is unreachable".
UNROUTED6_HOST = "storage-v6.kestrin.example"
UNROUTED6_ADDRESS = "fd00:6b::13"
# With net.silent_lan the namespace has a network of its own beside the loopback (a virtual
# Ethernet pair, addresses of a documentation range, local to the namespace) on which nothing
# answers the neighbour discovery but this machine's own end: a connect to an address there, or
# through the gateway there, fails after the kernel's few ARP requests with "No route to host".
SILENT_LAN = ("kt-lan0", "kt-lan1", "198.51.100.1/24")
SILENT_LAN_HOST = "storage-lan.kestrin.example"
SILENT_LAN_ADDRESS = "198.51.100.2"
SILENT_GATEWAY = "198.51.100.3"
SILENT_GATEWAY_ROUTE = "203.0.113.0/24"
SILENT_GATEWAY_HOST = "storage-far.kestrin.example"
SILENT_GATEWAY_ADDRESS = "203.0.113.13"
# A second gateway there, as silent, with a route of its own; and a name with two addresses behind
# each of the two gateways.
SILENT_GATEWAY2 = "198.51.100.4"
SILENT_GATEWAY2_ROUTE = "192.0.2.0/24"
TWO_GATEWAYS_HOST = "storage-two-gateways.kestrin.example"
TWO_GATEWAYS_ADDRESSES = ("203.0.113.13", "203.0.113.14", "192.0.2.13", "192.0.2.14")
SIGNING_SALT = "kestrin-9"
# With net.ipv6_dropped every server of the service has an IPv6 address too, listed before its
# IPv4 one and sorted first by the C library (a global address, as a dual-stack name of a real
# service has): addresses of the documentation prefix, local to the namespace, whose packets the
# kernel's filter always drops (a network whose IPv6 goes nowhere).
DUAL_STACK_PREFIX = "2001:db8:6b::/64"
DUAL_STACK_SERVICES = ("api", "dc", "reg", "storage", "rpc", "backup")

# Listening services: key -> (host name, address, port). Every one of them speaks TLS except
# the proxy and the storage fault proxy (a TCP relay to the storage server, see fault_proxy.py).
# The organization of the rpc service's certificate with tls.subject_controls: a terminal escape
# (red), a CR that would let a line be overwritten, and a BEL.
ORGANIZATION_WITH_CONTROLS = "Kestrin \x1b[31mTestbed\r\x07 Controls"

SERVICES = {
    "api": (REST_HOST, "127.0.0.10", 443),
    "dc": (DC_HOST, "127.0.0.11", 443),
    "reg": (REG_HOST, "127.0.0.12", 443),
    "storage": (STORAGE_HOST, "127.0.0.13", 443),
    "rpc": (RPC_HOST, "127.0.0.14", 443),
    "backup": (BACKUP_HOST, "127.0.0.15", 443),
    "proxy": (PROXY_HOST, "127.0.0.20", 3128),
    "faults": (FAULTS_HOST, "127.0.0.17", 443),
}

# The private /etc/hosts: every service name, a name whose address nobody listens on, and a
# storage name with two addresses of which only the first listens.
HOSTS_FILE_ENTRIES = [
    ("127.0.0.1", ["localhost"]),
    ("::1", ["localhost", "ip6-localhost", "ip6-loopback"]),
] + [(addr, [name]) for (name, addr, _port) in SERVICES.values()] + [
    ("127.0.0.16", ["portal.kestrin.example"]),
    ("127.0.0.30", [CLOSED_HOST]),
    (UNROUTED6_ADDRESS, [UNROUTED6_HOST]),
    (SILENT_LAN_ADDRESS, [SILENT_LAN_HOST]),
    (SILENT_GATEWAY_ADDRESS, [SILENT_GATEWAY_HOST]),
] + [(address, [TWO_GATEWAYS_HOST]) for address in TWO_GATEWAYS_ADDRESSES] + [
    ("::1", [CLOSED6_HOST]),
    ("127.0.0.13", [HALF_STORAGE_HOST]),
    ("127.0.0.31", [HALF_STORAGE_HOST]),
] + [(address, [MANY_STORAGE_HOST]) for address in MANY_STORAGE_ADDRESSES] + [
    ("::1", [PROXY6_HOST, SQUID6_HOST]),
    ("127.0.0.20", [PROXY6_HOST, IDN_PROXY_HOST]),
    (SQUID_ADDRESS, [SQUID_HOST, SQUID6_HOST]),
    ("::1", [APACHE6_HOST]),
    (APACHE_ADDRESS, [APACHE_HOST, APACHE6_HOST]),
    (DROP_ADDRESS, [DROPPED_HOST, PROXY_DROP_HOST, SQUID_DROP_HOST, APACHE_DROP_HOST]),
    ("127.0.0.20", [PROXY_DROP_HOST]),
    (SQUID_ADDRESS, [SQUID_DROP_HOST]),
    (APACHE_ADDRESS, [APACHE_DROP_HOST]),
]


def ipv6_address(key):
    """The IPv6 address of a service of DUAL_STACK_SERVICES: the prefix, then the last byte of its
    IPv4 address (storage 127.0.0.13: 2001:db8:6b::13)."""
    return DUAL_STACK_PREFIX.split("/")[0] + SERVICES[key][1].rsplit(".", 1)[1]


def service_entries(ipv6_dropped=False):
    """The hosts-file entries of the service's servers: with `ipv6_dropped` each one's IPv6 address
    first."""
    entries = []
    for key in DUAL_STACK_SERVICES:
        host, address, _port = SERVICES[key]
        if ipv6_dropped:
            entries.append((ipv6_address(key), [host]))
        entries.append((address, [host]))
    return entries


def _text(entries):
    return "".join("%s\t%s\n" % (addr, " ".join(names)) for addr, names in entries)


def hosts_file_text(ipv6_dropped=False, dns_services=False):
    """The private /etc/hosts. With `dns_services` the service's servers are left out of it (the
    resolver answers them, see resolver_hosts_text); with `ipv6_dropped` each has its IPv6 address."""
    served = {SERVICES[key][0] for key in DUAL_STACK_SERVICES}
    entries = []
    for addr, names in HOSTS_FILE_ENTRIES:
        if any(name in served for name in names):
            continue
        entries.append((addr, names))
        if names == ["localhost", "ip6-localhost", "ip6-loopback"] and not dns_services:
            entries += service_entries(ipv6_dropped)
    return _text(entries)


def resolver_hosts_text(ipv6_dropped=False):
    """The service's servers as the resolver answers them (a name of the hosts file is answered
    from there first)."""
    return _text(service_entries(ipv6_dropped))


DEFAULT_HOST_LIST = [
    {"host": STORAGE_HOST, "name": "storage", "port": 443},
    {"host": RPC_HOST, "name": "rpc", "port": 443},
    {"host": BACKUP_HOST, "name": "backup_server", "port": 443},
]

UNLIMITED = 2**64 - 1


class SettingError(ValueError):
    pass


def _parse_bool(text):
    value = text.strip().lower()
    if value in ("1", "true", "yes", "on"):
        return True
    if value in ("0", "false", "no", "off"):
        return False
    raise SettingError("not a boolean: %r" % text)


_SIZE_SUFFIXES = {"": 1, "k": 1000, "kb": 1000, "kib": 1024, "m": 1000**2, "mb": 1000**2,
                  "mib": 1024**2, "g": 1000**3, "gb": 1000**3, "gib": 1024**3,
                  "t": 1000**4, "tb": 1000**4, "tib": 1024**4}


def _parse_size(text):
    value = text.strip().lower().replace("_", "")
    if value == "unlimited":
        return UNLIMITED
    digits = value.rstrip("abcdefghijklmnopqrstuvwxyz")
    suffix = value[len(digits):]
    if suffix not in _SIZE_SUFFIXES or not digits:
        raise SettingError("not a size: %r (use bytes, a suffix such as GiB, or 'unlimited')" % text)
    try:
        number = int(digits, 0)
    except ValueError:
        raise SettingError("not a size: %r" % text) from None
    result = number * _SIZE_SUFFIXES[suffix]
    if not 0 <= result <= UNLIMITED:
        raise SettingError("size out of range: %r" % text)
    return result


def _parse_int(text):
    try:
        return int(text.strip(), 0)
    except ValueError:
        raise SettingError("not an integer: %r" % text) from None


def _parse_float(text):
    try:
        value = float(text)
    except ValueError:
        raise SettingError("not a number: %r" % text) from None
    if value < 0:
        raise SettingError("must not be negative: %r" % text)
    return value


def _parse_json(text):
    try:
        return json.loads(text)
    except ValueError:
        # A bare word is taken as a string, so --set auth.error_code=bad_login works too.
        return text


def _parse_code(text):
    """A number (decimal or 0x...) stays a number; any other text, the empty one too, stays text."""
    try:
        return int(text.strip(), 0)
    except ValueError:
        return text


def _list_items(value, what):
    """A JSON array, or a text of comma-separated items (empty: none)."""
    if isinstance(value, str):
        text = value.strip()
        if text.startswith("["):
            value = _parse_json(text)
        else:
            value = [item.strip() for item in text.split(",") if item.strip()]
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise SettingError("expected a list of %s: %r" % (what, value))
    return value


def parse_endpoint(text):
    """"ADDRESS:PORT" (an IPv6 address in brackets) -> (address, port, family 4 or 6)."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not 1 <= int(port) <= 65535:
        raise SettingError("not ADDRESS:PORT with a port of 1 to 65535: %r" % text)
    bracketed = host.startswith("[") and host.endswith("]")
    try:
        address = ipaddress.ip_address(host[1:-1] if bracketed else host)
    except ValueError:
        raise SettingError("not a numeric address: %r" % text) from None
    if (address.version == 6) != bracketed:
        raise SettingError("an IPv6 address goes in brackets, an IPv4 address without: %r" % text)
    return str(address), int(port), address.version


def _parse_endpoints(value):
    items = _list_items(value, "ADDRESS:PORT")
    for item in items:
        parse_endpoint(item)
    return items


def _parse_names(value):
    items = _list_items(value, "host names")
    for item in items:
        labels = item.rstrip(".").split(".")
        if not item or not all(label and len(label) <= 63 and all(c.isalnum() or c == "-" for c in label)
                               for label in labels):
            raise SettingError("not a host name: %r" % item)
    return [item.rstrip(".").lower() for item in items]


_PARSERS = {"code": _parse_code, "bool": _parse_bool, "int": _parse_int, "size": _parse_size, "float": _parse_float,
            "str": str, "json": _parse_json, "endpoints": _parse_endpoints, "names": _parse_names}

# Settings of a bounded range: key -> (lowest, highest).
_RANGES = {"dns.timeout": (1, 30), "storage.idle_timeout": (1, 3600), "dns.attempts": (1, 5), "net.drop_large_over": (576, 65535),
           "dns.delay": (0, 30), "net.trickle_queue": (2, 1000), "net.connection_limit": (0, 65535),
           "proxy.tunnel_status": (200, 299)}
# Settings that take one of a few words: key -> the words.
_CHOICES = {"proxy.portal": ("", "511", "302", "200"), "proxy.bare_status": ("", "blank", "bare"),
            "proxy.scope": ("all", "addresses"), "proxy.page_header_case": ("", "lower", "upper"),
            "net.drop_large_hook": ("input", "output"), "net.connection_limit_form": ("reset", "drop"), "storage.congestion": ("", "cubic", "reno", "bbr")}

# key -> (kind, default, description)
SETTINGS = {
    # The account.
    "account.login": ("str", "user@kestrin.example", "login of the cloud account"),
    "account.password": ("str", "Correct-Horse-7", "its password"),
    "account.token": ("str", "kestrin-registration-token-0001", "registration token accepted by the token exchange"),
    "account.id": ("int", 1001, "account id in the account server's reply"),
    # A second account beside it, with a login, password, token, id and storage of its own; the
    # other settings (second factor, statuses, faults) apply to both.
    "account2.login": ("str", "other@kestrin.example", "login of the second cloud account"),
    "account2.password": ("str", "Other-Horse-8", "its password"),
    "account2.token": ("str", "kestrin-registration-token-0002", "its registration token"),
    "account2.id": ("int", 1002, "its account id in the account server's reply"),
    "account.2fa": ("bool", False, "the account demands a second factor"),
    "auth.reject": ("bool", False, "reject the password everywhere, as if it were wrong"),
    "auth.error_code": ("json", 1000, "error code of a 401 for a wrong password (number or text)"),
    "totp.code": ("str", "123456", "the one second-factor code accepted"),
    "totp.reject": ("bool", False, "answer {\"valid\": false} to every code"),
    "totp.reply": ("str", "", "raw body of the verification reply instead of the normal one"),
    "totp.set_cookie": ("bool", True, "send a new session cookie with a successful verification"),
    "totp.status": ("int", 200, "HTTP status of the code verification (an error body for 400 or more)"),
    "signin.status": ("int", 0, "HTTP status of the sign-in check GET /api/1/login/ instead of its answer (0: normal)"),
    "signin.body": ("str", "", "raw body sent with signin.status (default: a JSON error body)"),
    "login.status": ("int", 200, "HTTP status of POST /api/1/login for the right password (an error body for 400 or more)"),
    # REST API.
    "rest.origin": ("str", PORTAL_ORIGIN, "Origin header every REST request must carry"),
    "regional.status": ("int", 200, "HTTP status of the regional-server lookup"),
    "regional.server_url": ("str", "https://" + DC_HOST, "server_url of the regional-server lookup"),
    "token.status": ("int", 200, "HTTP status of the token exchange"),
    "token.type": ("str", "bearer", "token_type of the token exchange"),
    "hosts.status": ("int", 200, "HTTP status of the host list"),
    "hosts.list": ("json", DEFAULT_HOST_LIST, "host list (JSON array of {host, name, port})"),
    "hosts.body": ("str", "", "raw body of the host list reply instead of hosts.list"),
    "hosts.error_body": ("str", "", "raw body sent with a hosts.status of 400 or more (default: a JSON error body)"),
    # Account server.
    "account.status": ("str", "OK", "Status keyword of the GetRedirect reply"),
    "account.description": ("str", "", "Description of the GetRedirect reply (default: one per status)"),
    "account.http_status": ("int", 200, "HTTP status of the account server's reply"),
    "account.reason": ("str", "storage_not_available", "Reason of a BadRequest body sent with a status >= 300"),
    "account.malformed": ("bool", False, "answer the account server request with a body that is not XML"),
    "account.salt": ("str", SIGNING_SALT, "signing salt of RequestRPC signatures"),
    "account.reg_host": ("str", REG_HOST, "Host of the registration server in the redirect"),
    "account.reg_port": ("int", 443, "Port of the registration server in the redirect"),
    "account.port_hex": ("bool", False, "write the redirect's Port in hexadecimal (0x1BB)"),
    "account.empty_description": ("bool", False, "send the reply's Description empty"),
    "account.omit": ("str", "", "leave this element out of the GetRedirect reply: Data or one of its children"),
    # Registration server.
    "reg.mode": ("str", "ok", "ok | fault | one-cert | three-certs | not-array | string-elements | boolean-type | non-xml | bad-base64"),
    "reg.fault_code": ("code", 41025838, "faultCode of reg.mode=fault: a number is sent as int, a text as string"),
    "reg.fault_string": ("str", "The registration server refused the request.", "faultString of reg.mode=fault"),
    "reg.brand": ("int", 1, "brand number written into the certificates' common name"),
    "reg.subaccount": ("str", "0", "subaccount written into the certificates' subject"),
    "reg.subject": ("str", "cn", "subject of issued certificates: cn (CN=<brand>#<login>::<subaccount>) or "
                    "unstructured (CN=<login>, unstructuredName=<subaccount>)"),
    "reg.dc_address": ("str", "https://" + DC_HOST, "answer of GetDatacenterAddress (each character a byte of UTF-8)"),
    "reg.cert_days": ("int", 30, "validity of issued certificates in days"),
    # Storage server.
    "storage.quota": ("size", 2 * 1024**3, "quota in bytes ('unlimited' for 2^64-1)"),
    "storage.used": ("size", 0, "space counted as used in addition to the stored files"),
    "storage.folder_one": ("bool", True, "the account's storage holds the folder \"1\""),
    "storage.leftover": ("bool", False, "a test file 1/TESTDATA.DAT is left from an earlier run"),
    "storage.fail_op": ("str", "", "storage operation that fails (e.g. write, read, open, list, space)"),
    "storage.fail_rc": ("int", -6, "result code of the failing operation"),
    "storage.fail_after": ("int", 0, "successful calls of storage.fail_op before it fails"),
    "storage.handle_ttl": ("float", 600.0, "seconds after which an idle file handle expires"),
    "storage.lock_grace": ("float", 5.0, "seconds a handle's lock outlives the last open connection the handle "
                           "was used on (a client that died leaves its lock this long); the handle takes it "
                           "again when used anew, where no other lock conflicts"),
    "storage.idle_timeout": ("float", 60.0, "seconds the storage server waits for the next bytes of a request (or "
                             "the next request, or for the client to take the next 16 KiB of an answer) before it "
                             "drops the connection, a common server default (1 to 3600)"),
    "storage.congestion": ("str", "", "TCP congestion control of the storage server's connections: \"\" the "
                           "system's, or cubic (most servers': it sends until a router's queue overflows, so a slow "
                           "link's queue fills to its depth, see net.trickle_queue), reno, bbr"),
    "storage.max_file_size": ("size", 2**40, "largest file size the server keeps (a write or truncate past it: rc -30)"),
    "storage.drop_answer_op": ("str", "", "storage operation whose answer is lost once: applied, then the "
                               "connection is closed without an answer"),
    "storage.cut_connections": ("int", 0, "the next n connections are closed after the TLS handshake, before "
                                "their first request is answered or applied"),
    "storage.short_read": ("int", -1, "at most this many bytes in a read answer (-1: all that were asked for)"),
    "storage.reset_handshakes": ("int", 0, "the next n TLS handshakes are cut right after the client's hello"),
    "storage.reset_after_certificate": ("int", 0, "the next n TLS handshakes are cut when the client's certificate "
                                        "arrives, without an alert"),
    "storage.tls_max": ("str", "", "1.2: the storage server speaks TLS 1.2 at most (empty: up to TLS 1.3)"),
    "storage.bad_answer": ("str", "", "every answer of the storage server replaced: deep (nested 1001 deep), "
                           "not-object, wrong-types, rc-zero ({\"rc\": 0}), truncated (cut in half), trailing "
                           "(bytes after the object), or pad:<n> (the answer padded to n bytes)"),
    "storage.bad_answer_op": ("str", "", "the storage operation whose answers storage.bad_answer replaces (empty: every one)"),
    "storage.bad_answer_status": ("int", 0, "HTTP status sent with storage.bad_answer (0: the answer's own)"),
    "storage.cut_answer_op": ("str", "", "storage operation whose answers are cut off in mid-body: the whole "
                              "Content-Length, half of the body, then the connection closed"),
    "storage.size_header": ("str", "", "raw X-VXS-Size value of read answers instead of the file's size"),
    "storage.interim_size": ("str", "", "read answers come after an interim answer (102) carrying this "
                             "X-VXS-Size; the final answer carries none"),
    # Storage fault proxy (storage-faults.kestrin.example; scenario storage-faults routes the
    # storage entry of the host list through it).
    "faults.cut_up_at": ("size", 0, "a connection through the fault proxy is cut (reset, no TLS alert) once this "
                         "many bytes of the client went up (0: never)"),
    "faults.cut_times": ("int", 1, "how many connections faults.cut_up_at cuts"),
    "faults.stall_up_after": ("size", 0, "once this many bytes of the client went up, nothing moves any more on "
                              "that connection while it stays open (0: never)"),
    "faults.stall_times": ("int", 1, "how many connections faults.stall_up_after stalls"),
    "faults.stall_hold": ("float", 600.0, "seconds a stalled connection is held open before it is reset"),
    "faults.up_rate": ("size", 0, "bytes a second at most that go up through the fault proxy (0: no limit)"),
    "faults.junk_down_after_up": ("size", 0, "once this many bytes of the client went up, the server's next bytes "
                                  "down are replaced by junk in a TLS record, then the connection is closed "
                                  "(0: never)"),
    "faults.junk_times": ("int", 1, "how many connections faults.junk_down_after_up harms"),
    "faults.junk_alert": ("int", -1, "with faults.junk_down_after_up: a plaintext TLS alert of this description "
                          "(0 close_notify, 40 handshake_failure, 42 bad_certificate, ...) instead of junk "
                          "(-1: junk)"),
    "faults.junk_reset": ("bool", False, "with faults.junk_down_after_up: the connection is reset right after the "
                          "junk (or the alert) instead of closed"),
    # Certificates.
    "tls.subject_controls": ("bool", False, "the rpc service presents a certificate whose subject holds ESC, CR "
                             "and BEL (ORGANIZATION_WITH_CONTROLS; made when first asked for)"),
    # Proxy.
    "proxy.auth": ("str", "", "user:password the proxy requires (empty: no authentication)"),
    "proxy.auth_schemes": ("str", "Basic", "the sign-in schemes the proxy names when it answers 407, comma-separated, "
                           "one Proxy-Authenticate header each (Basic with its realm); credentials are valid only "
                           "when Basic is among them"),
    "proxy.refuse": ("bool", False, "answer every CONNECT with 403"),
    "proxy.portal": ("str", "", "answer every CONNECT as a captive portal does: 511 (Network Authentication "
                     "Required, a page linking to the sign-in), 302 (Found, Location: the sign-in page on plain "
                     "http) or 200 (OK with its sign-in page, text/html, in place of a tunnel, then the connection "
                     "closed); empty: no portal"),
    "proxy.page_header_case": ("str", "", "the case of the header names of the portal's page (proxy.portal 200): "
                               "lower (\"content-type\"), upper (\"CONTENT-TYPE\"); empty: as written "
                               "(\"Content-Type\")"),
    "proxy.bare_status": ("str", "", "status lines without the reason phrase: blank (\"HTTP/1.1 200 \") or bare "
                          "(\"HTTP/1.1 200\"); empty: with it"),
    "proxy.tunnel_status": ("int", 200, "the status of the answer that opens a tunnel (any 2xx; 200: \"200 Connection "
                            "established\")"),
    "proxy.scope": ("str", "all", "which CONNECTs proxy.auth, proxy.refuse and proxy.portal apply to: all, or "
                    "addresses (those naming a numeric address, as the tool's TCP checks do; the others are "
                    "tunnelled)"),
    # The network.
    "net.drop": ("endpoints", [], "ADDRESS:PORT pairs (an IPv6 address in brackets) whose packets the kernel's "
                 "filter drops: no reset, no ICMP (JSON array, or comma-separated)"),
    "net.drop_large": ("endpoints", [], "ADDRESS:PORT pairs whose TCP packets longer than net.drop_large_over "
                       "bytes the kernel's filter drops (a black hole for large packets: the small ones pass, no "
                       "ICMP says that the large ones are too large)"),
    "net.drop_large_over": ("int", 16384, "the packet length (IP header included) above which net.drop_large drops "
                            "(576 to 65535)"),
    "net.drop_large_hook": ("str", "input", "where net.drop_large drops: input (on the way, as a router would: the "
                            "kernel counts the packets as sent and never acknowledged) or output (on the machine's "
                            "own side, as its own firewall or a local tunnel would: the kernel counts them as not "
                            "sent, and they wait in the send queue)"),
    "net.reject": ("endpoints", [], "ADDRESS:PORT pairs to which the kernel's filter rejects TCP connections with "
                   "an ICMP error, administratively prohibited (as a firewall that rejects does)"),
    "net.trickle_down": ("size", 0, "bytes a second at most for the storage server's TCP packets longer than 600 "
                         "bytes on their way to the client (its data; handshakes' small packets, acknowledgements "
                         "and the client's own packets pass at full speed), through a queue of a router's depth "
                         "(net.trickle_queue packets); 0: no limit"),
    "net.trickle_queue": ("int", 20, "packets the queue of net.trickle_down holds (2 to 1000); more are dropped"),
    "net.connection_limit": ("int", 0, "the most TCP connections one source address may hold at once (as a "
                             "firewall's \"ct count over N\"): each further one is refused or dropped, as "
                             "net.connection_limit_form says, until some end (0 to 65535; 0: no limit)"),
    "net.connection_limit_form": ("str", "reset", "what meets a connection past net.connection_limit: reset (a TCP "
                                  "reset, the connect is refused at once) or drop (no answer: the client sends its "
                                  "request again, and passes once the connections at once are fewer)"),
    "net.silent_lan": ("bool", False, "the namespace has a network beside the loopback, %s on %s, where nothing "
                       "answers at %s (%s) nor at the gateway %s of its route to %s (%s), nor at the gateway %s "
                       "of its route to %s (%s has two addresses behind each gateway)"
                       % (SILENT_LAN[2], SILENT_LAN[0], SILENT_LAN_ADDRESS, SILENT_LAN_HOST, SILENT_GATEWAY,
                          SILENT_GATEWAY_ROUTE, SILENT_GATEWAY_HOST, SILENT_GATEWAY2, SILENT_GATEWAY2_ROUTE,
                          TWO_GATEWAYS_HOST)),
    "net.ipv6_dropped": ("bool", False, "every server of the service has an IPv6 address too, sorted first, whose "
                         "packets are dropped (a network whose IPv6 goes nowhere; IPv4 works)"),
    # The resolver.
    "dns.silent": ("names", [SILENT_HOST], "names (and the names below them) the resolver never answers"),
    "dns.silent_all": ("bool", False, "the resolver answers no name at all (the hosts file still does)"),
    "dns.timeout": ("int", 1, "seconds a lookup waits for the resolver's answer (1 to 30; options timeout:)"),
    "dns.attempts": ("int", 1, "how often a lookup asks the resolver (1 to 5; options attempts:)"),
    "dns.services": ("bool", False, "the service's servers are not in the hosts file: the resolver answers them"),
    "dns.delay": ("float", 0.0, "seconds each answer of the resolver comes late (0 to 30)"),
    "dns.late_once": ("names", [], "names whose first question of each type the relay of dns.delay hands on "
                      "dns.timeout + 3 seconds late (after the lookup gave up: a lost or very late answer); "
                      "every later question of theirs dns.delay late as any other"),
    "dns.tcp_dropped": ("bool", False, "the firewall drops the TCP packets to the resolver's port 53 (as many "
                        "networks do): a truncated answer (storage-wide.kestrin.example) is asked again over TCP in "
                        "vain"),
    "dns.dead_first": ("bool", False, "the first resolver of resolv.conf never answers (the testbed's comes "
                       "second): each lookup waits dns.timeout seconds for it first"),
}
for _key in SERVICES:
    SETTINGS["listen." + _key] = ("bool", True, "the %s service accepts connections" % _key)
    SETTINGS["delay." + _key] = ("float", 0.0, "seconds the %s service waits before it answers" % _key)
SETTINGS["tls_cut.server_names"] = ("names", [], "a filter by server name in front of every TLS service: a "
                                    "connection whose client hello asks for one of these names (SNI) is reset "
                                    "once the hello arrived, logging the event sni-reset")
for _key in ("api", "dc", "reg", "storage", "rpc", "backup"):
    SETTINGS["tls_cut." + _key] = ("bool", False, "the %s service reads the client's TLS hello and closes the "
                                   "connection without a word, as a filter by server name does" % _key)


def _hosts_with(*entries):
    return [dict(e) for e in entries]


_STORAGE = {"host": STORAGE_HOST, "name": "storage", "port": 443}
_RPC = {"host": RPC_HOST, "name": "rpc", "port": 443}
_BACKUP = {"host": BACKUP_HOST, "name": "backup_server", "port": 443}

# name -> (description, settings)
SCENARIOS = {
    "default": ("password account without 2FA, folder \"1\", 2 GiB quota: the whole check passes", {}),
    "demo": ("the default account, used with the registration token (no prompt)", {}),
    "wrong-password": ("every password is rejected (401 with an error body)", {"auth.reject": True}),
    "2fa": ("the account demands a second factor", {"account.2fa": True}),
    "totp-rejected": ("2FA on, every code is rejected", {"account.2fa": True, "totp.reject": True}),
    "token-rejected": ("the token exchange refuses the registration token", {"token.status": 401}),
    "storage-down": ("the storage server refuses connections", {"listen.storage": False}),
    "rpc-down": ("the rpc server refuses connections", {"listen.rpc": False}),
    "storage-half": ("the storage name resolves to two addresses, one refusing",
                     {"hosts.list": _hosts_with({"host": HALF_STORAGE_HOST, "name": "storage", "port": 443},
                                                _RPC, _BACKUP)}),
    "unresolvable-host": ("the host list names a server that does not resolve",
                          {"hosts.list": _hosts_with(_STORAGE, _RPC, _BACKUP,
                                                     {"host": UNRESOLVABLE_HOST, "name": "rpc", "port": 443})}),
    "no-storage-entry": ("the host list has no storage entry", {"hosts.list": _hosts_with(_RPC, _BACKUP)}),
    "rest-down": ("the REST host refuses connections", {"listen.api": False}),
    "dc-down": ("the data centre refuses connections", {"listen.dc": False}),
    "regional-500": ("the regional-server lookup fails with 500", {"regional.status": 500}),
    "hosts-503": ("the host list answers 503", {"hosts.status": 503}),
    "hosts-500": ("the host list answers 500", {"hosts.status": 500}),
    "bad-credentials": ("the account server answers BadCredentials", {"account.status": "BadCredentials"}),
    "account-absent": ("the account server answers AccountAbsent", {"account.status": "AccountAbsent"}),
    "storage-not-available": ("the account server answers 500 with Reason storage_not_available",
                              {"account.http_status": 500}),
    "reg-fault": ("the registration server answers a fault", {"reg.mode": "fault"}),
    "reg-one-cert": ("the registration server returns one certificate instead of two", {"reg.mode": "one-cert"}),
    "reg-down": ("the registration server refuses connections", {"listen.reg": False}),
    "no-folder-one": ("the storage has no folder \"1\"", {"storage.folder_one": False}),
    "small-quota": ("quota 1 GiB: the speed test is skipped", {"storage.quota": 1024**3}),
    "unlimited-quota": ("unlimited quota", {"storage.quota": UNLIMITED}),
    "leftover": ("a test file from an earlier run is in folder \"1\"", {"storage.leftover": True}),
    "proxy-auth": ("the proxy requires user \"proxyuser\" with password \"proxypass\"",
                   {"proxy.auth": "proxyuser:proxypass"}),
    "proxy-refuse": ("the proxy answers every CONNECT with 403", {"proxy.refuse": True}),
    "proxy-negotiate": ("the proxy requires a sign-in by Negotiate or NTLM, no Basic",
                        {"proxy.auth": "proxyuser:proxypass", "proxy.auth_schemes": "Negotiate,NTLM"}),
    "reg-tls-cut": ("the registration server's TLS connections are cut right after the client's hello",
                    {"tls_cut.reg": True}),
    "proxy-down": ("the proxy refuses connections", {"listen.proxy": False}),
    "portal-511": ("the proxy answers every CONNECT as a captive portal: 511 Network Authentication Required",
                   {"proxy.portal": "511"}),
    "portal-302": ("the proxy answers every CONNECT as a captive portal: 302 to its sign-in page on plain http",
                   {"proxy.portal": "302"}),
    "portal-200": ("the proxy answers every CONNECT with 200 OK and its sign-in page (text/html) in place of a tunnel",
                   {"proxy.portal": "200"}),
    "storage-sni-filter": ("a filter by server name resets every TLS connection whose hello asks for the storage "
                           "server's name", {"tls_cut.server_names": [STORAGE_HOST]}),
    "slow": ("every service waits 3 s before it answers", {"delay." + k: 3.0 for k in SERVICES}),
    "storage-v6-unrouted": ("the host list's storage entry names a host with an IPv6 address alone, to which "
                            "the namespace has no route",
                            {"hosts.list": _hosts_with({"host": UNROUTED6_HOST, "name": "storage", "port": 443}, _RPC,
                                                       _BACKUP)}),
    "storage-silent": ("the host list's storage entry names a host the resolver never answers",
                       {"hosts.list": _hosts_with({"host": SILENT_HOST, "name": "storage", "port": 443}, _RPC, _BACKUP)}),
    "storage-rejected": ("a firewall rejects the TCP connections to the storage server with an ICMP error, "
                         "administratively prohibited", {"net.reject": [SERVICES["storage"][1] + ":443"]}),
    "storage-rejected-v6": ("the host list's storage entry names %s (::1 alone), to whose port 443 a firewall "
                            "rejects the TCP connections with an ICMPv6 error, administratively prohibited" % CLOSED6_HOST,
                            {"net.reject": ["[::1]:443"],
                             "hosts.list": _hosts_with({"host": CLOSED6_HOST, "name": "storage", "port": 443}, _RPC,
                                                       _BACKUP)}),
    "storage-no-neighbour": ("the host list's storage entry names a host on the namespace's own network where "
                             "nothing answers the neighbour discovery",
                             {"net.silent_lan": True,
                              "hosts.list": _hosts_with({"host": SILENT_LAN_HOST, "name": "storage", "port": 443},
                                                        _RPC, _BACKUP)}),
    "storage-gateway-silent": ("the host list's storage entry names a host reached through a gateway on the "
                               "namespace's own network that never answers the neighbour discovery",
                               {"net.silent_lan": True,
                                "hosts.list": _hosts_with({"host": SILENT_GATEWAY_HOST, "name": "storage",
                                                           "port": 443}, _RPC, _BACKUP)}),
    "storage-gateways-silent": ("the host list's storage entry names a host with two addresses behind each of two "
                                "gateways on the namespace's own network, neither of which answers the neighbour "
                                "discovery",
                                {"net.silent_lan": True,
                                 "hosts.list": _hosts_with({"host": TWO_GATEWAYS_HOST, "name": "storage",
                                                            "port": 443}, _RPC, _BACKUP)}),
    "ipv6-dropped": ("every server of the service has an IPv6 address too, sorted first, whose packets are dropped",
                     {"net.ipv6_dropped": True}),
    "dns-slow": ("the resolver answers the service's names, each answer 3 s late (a lookup waits 5 s for one, as "
                 "the C library's default)", {"dns.services": True, "dns.delay": 3.0, "dns.timeout": 5}),
    "dns-dead-first": ("the first resolver never answers; the second answers the service's names (5 s a lookup "
                       "waits for the first, as the C library's default)",
                       {"dns.services": True, "dns.dead_first": True, "dns.timeout": 5}),
    "connection-limit": ("a firewall refuses each TCP connection of a source past 8 at once with a reset, and the "
                         "storage entry names %s (20 addresses)" % MANY_STORAGE_HOST,
                         {"net.connection_limit": 8,
                          "hosts.list": _hosts_with({"host": MANY_STORAGE_HOST, "name": "storage", "port": 443}, _RPC,
                                                    _BACKUP)}),
    "connection-limit-drop": ("the same firewall drops each TCP connection of a source past 8 at once instead",
                              {"net.connection_limit": 8, "net.connection_limit_form": "drop",
                               "hosts.list": _hosts_with({"host": MANY_STORAGE_HOST, "name": "storage", "port": 443},
                                                         _RPC, _BACKUP)}),
    "storage-faults": ("the storage entry of the host list names the storage fault proxy (faults.* settings)",
                       {"hosts.list": _hosts_with({"host": FAULTS_HOST, "name": "storage", "port": 443},
                                                  _RPC, _BACKUP)}),
}


def parse_setting(key, text):
    if key not in SETTINGS:
        near = [k for k in SETTINGS if key.split(".")[0] in k or key in k]
        hint = (" (did you mean %s?)" % ", ".join(sorted(near)[:6])) if near else ""
        raise SettingError("unknown setting %r%s" % (key, hint))
    kind = SETTINGS[key][0]
    return _in_range(key, _PARSERS[kind](text))


def _in_range(key, value):
    if key in _RANGES and not _RANGES[key][0] <= value <= _RANGES[key][1]:
        raise SettingError("%s must be %d to %d: %r" % ((key,) + _RANGES[key] + (value,)))
    if key in _CHOICES and value not in _CHOICES[key]:
        raise SettingError("%s must be one of %s: %r" % (key, ", ".join(repr(c) for c in _CHOICES[key]), value))
    return value


def check_value(key, value):
    """Checks a value given as JSON (control socket): answers it in the setting's type."""
    if key not in SETTINGS:
        raise SettingError("unknown setting %r" % key)
    return _in_range(key, _checked_value(key, value))


def _checked_value(key, value):
    kind = SETTINGS[key][0]
    if kind in ("endpoints", "names"):
        return _PARSERS[kind](value)
    if kind == "json":
        return value
    if kind == "code" and isinstance(value, (int, str)) and not isinstance(value, bool):
        return value  # a JSON text stays text, so that a fault code can be sent as a string
    if isinstance(value, str):
        return _PARSERS[kind](value)
    if kind == "bool" and isinstance(value, bool):
        return value
    if kind in ("int", "size") and isinstance(value, int) and not isinstance(value, bool):
        return _parse_size(str(value)) if kind == "size" else value
    if kind == "float" and isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0:
        return float(value)
    if kind == "str":
        return str(value)
    raise SettingError("wrong type for %s: %r" % (key, value))


ACCOUNT_PREFIXES = ("account.", "account2.")


def accounts(settings):
    """The accounts of the settings, the main one first: {"login", "password", "token", "id"} each."""
    return [{field: settings[prefix + field] for field in ("login", "password", "token", "id")}
            for prefix in ACCOUNT_PREFIXES]


def account_of(settings, login=None, token=None):
    """The account with this login (or registration token), or None."""
    for account in accounts(settings):
        if (login is not None and account["login"] == login) or (token is not None and account["token"] == token):
            return account
    return None


def defaults():
    return {key: copy.deepcopy(spec[1]) for key, spec in SETTINGS.items()}


def scenario_settings(names):
    values = defaults()
    for name in names:
        if name not in SCENARIOS:
            raise SettingError("unknown scenario %r (known: %s)" % (name, ", ".join(sorted(SCENARIOS))))
        values.update(copy.deepcopy(SCENARIOS[name][1]))
    return values


class Settings:
    """The live settings, shared by every service thread."""

    def __init__(self, values):
        self._lock = threading.Lock()
        self._values = dict(values)
        self._start = dict(values)
        self._listeners = []

    def __getitem__(self, key):
        with self._lock:
            return copy.deepcopy(self._values[key])

    def snapshot(self):
        with self._lock:
            return copy.deepcopy(self._values)

    def on_change(self, callback):
        self._listeners.append(callback)

    def update(self, changes):
        checked = {key: check_value(key, value) for key, value in changes.items()}
        with self._lock:
            self._values.update(checked)
        for callback in self._listeners:
            callback(checked)

    def replace(self, values):
        with self._lock:
            self._values = dict(values)
        for callback in self._listeners:
            callback(dict(values))

    def reset(self):
        self.replace(self._start)
