"""The resolver: dnsmasq (the binary of Debian's dnsmasq-base, no service) inside the testbed's
namespace, started by process id and stopped with the testbed.

The namespace's /etc/nsswitch.conf asks the hosts file first and then DNS; its /etc/resolv.conf
names this resolver alone, with short waits (dns.timeout, dns.attempts), and is rewritten in place
when those change (the C library reads it again when it changes). So a name of the hosts file is
answered from the file, and every other name goes to dnsmasq, which

- answers DNS_STORAGE_HOST (the storage server's address) itself: a name only DNS knows;
- never answers the names of dns.silent (and those below them), or with dns.silent_all any name:
  it forwards them to SILENT_UPSTREAM_ADDRESS, whose packets the firewall drops, so the lookup
  waits until the client gives up ("Temporary failure in name resolution");
- answers "does not exist" at once for every other name (nohost.invalid among them).

With dns.services the service's servers are left out of the hosts file, and dnsmasq answers them
from a hosts file of its own (resolver/services.hosts; with net.ipv6_dropped each server's IPv6
address too, and the namespace's hosts file then has them as well). With dns.delay resolv.conf
names a relay in front of dnsmasq instead (DELAYING_RESOLVER_ADDRESS), which hands each question on
that many seconds late and the answer back; with dns.dead_first resolv.conf names the silent
upstream first, so that each lookup waits dns.timeout seconds for it before it asks the testbed's.

It caches nothing, so a change takes effect at the next lookup. The settings are on its command
line: a change of dns.silent, dns.silent_all or net.ipv6_dropped starts it anew (and waits until
it answers). Its query log is resolver/queries.log in the private folder."""

import os
import shutil
import socket
import struct
import threading
import time

from . import config, daemon, namespace

START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


class ResolverError(config.SettingError):
    pass


def installed():
    return shutil.which("dnsmasq", path="/usr/sbin:/sbin:/usr/bin:/bin")


def resolv_conf(timeout, attempts, dead_first=False, delay=0.0):
    servers = ([config.SILENT_UPSTREAM_ADDRESS] if dead_first else []) + [
        config.DELAYING_RESOLVER_ADDRESS if delay > 0 else config.RESOLVER_ADDRESS]
    return "".join("nameserver %s\n" % server for server in servers) + "options timeout:%d attempts:%d\n" % (
        timeout, attempts)


def arguments(program, folder, silent, silent_all):
    args = [program, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
            "--addn-hosts=" + os.path.join(folder, "services.hosts"),
            "--addn-hosts=" + os.path.join(folder, "wide.hosts"),
            "--listen-address=" + config.RESOLVER_ADDRESS, "--bind-interfaces", "--port=53", "--pid-file=",
            "--user=root", "--group=root", "--cache-size=0", "--no-negcache",
            "--log-facility=" + os.path.join(folder, "queries.log"), "--log-queries"]
    if silent_all:
        return args + ["--server=/#/" + config.SILENT_UPSTREAM_ADDRESS]
    # A record of its own would be answered whatever the forwarding says: none for a silent name.
    if not any(config.DNS_STORAGE_HOST == name or config.DNS_STORAGE_HOST.endswith("." + name) for name in silent):
        args.append("--host-record=%s,%s" % (config.DNS_STORAGE_HOST, config.SERVICES["storage"][1]))
    args.append("--local=/#/")
    return args + ["--server=/%s/%s" % (name, config.SILENT_UPSTREAM_ADDRESS) for name in silent]


def query(name, timeout=0.5, qtype=1):
    """One DNS question for `name` to the resolver over UDP: the answer's response code (0 found,
    3 does not exist), or None when no answer came within `timeout`."""
    ident = os.getpid() & 0xFFFF
    question = b"".join(bytes([len(label)]) + label.encode("ascii") for label in name.split(".")) + b"\0"
    packet = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        try:
            sock.sendto(packet, (config.RESOLVER_ADDRESS, 53))
            deadline = time.monotonic() + timeout
            while True:
                sock.settimeout(max(deadline - time.monotonic(), 0.001))
                answer = sock.recv(4096)
                if len(answer) >= 12 and struct.unpack("!H", answer[:2])[0] == ident:
                    return answer[3] & 0x0F
        except (socket.timeout, ConnectionRefusedError):
            return None


def question_of(packet):
    """The name (lower case, no final dot) and the type of a DNS question packet's first question,
    or None when the packet holds none that reads."""
    labels, at = [], 12
    try:
        while packet[at]:
            size = packet[at]
            if size > 63:
                return None
            labels.append(packet[at + 1:at + 1 + size].decode("ascii").lower())
            at += 1 + size
        return ".".join(labels), struct.unpack("!H", packet[at + 1:at + 3])[0]
    except (IndexError, UnicodeDecodeError, struct.error):
        return None


class DelayingRelay:
    """Hands each question on to the resolver `delay()` seconds late (each on a thread of its own,
    so a late one holds none back) and its answer back to the asker; the first question of each
    type for a name of `late_once()` `first_delay()` seconds late."""

    ANSWER_TIMEOUT = 10.0

    def __init__(self, delay, late_once=lambda: [], first_delay=lambda: 0.0):
        self._delay = delay
        self._late_once = late_once
        self._first_delay = first_delay
        self._asked = set()
        self._asked_lock = threading.Lock()
        self._socket = None
        self._stopped = threading.Event()

    def start(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((config.DELAYING_RESOLVER_ADDRESS, 53))
        threading.Thread(target=self._serve, name="dns-delay", daemon=True).start()

    def _serve(self):
        while not self._stopped.is_set():
            try:
                question, asker = self._socket.recvfrom(4096)
            except OSError:
                return
            threading.Thread(target=self._relay, args=(question, asker), daemon=True).start()

    def _relay(self, question, asker):
        delay = self._delay()
        asked = question_of(question)
        if asked is not None and asked[0] in self._late_once():
            with self._asked_lock:
                first = asked not in self._asked
                self._asked.add(asked)
            if first:
                delay = self._first_delay()
        if self._stopped.wait(delay):
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as upstream:
            upstream.settimeout(self.ANSWER_TIMEOUT)
            try:
                upstream.sendto(question, (config.RESOLVER_ADDRESS, 53))
                answer = upstream.recv(4096)
                self._socket.sendto(answer, asker)
            except OSError:
                pass

    def forget(self):
        """The names of late_once are late once more, at their next question."""
        with self._asked_lock:
            self._asked = set()

    def stop(self):
        self._stopped.set()
        if self._socket is not None:
            self._socket.close()
            self._socket = None


class Resolver:
    def __init__(self, testbed, resolv_path, hosts_path):
        self.settings = testbed.settings
        self.folder = os.path.join(testbed.folder, "resolver")
        self.resolv_path = resolv_path
        self.hosts_path = hosts_path
        self._relay = DelayingRelay(lambda: self.settings["dns.delay"],
                                    lambda: [name.lower().rstrip(".") for name in self.settings["dns.late_once"]],
                                    lambda: self.settings["dns.timeout"] + 3.0)
        self.program = installed()
        self._lock = threading.Lock()
        self._daemon = daemon.Runner("dnsmasq", self.folder, ("dnsmasq.out",), ResolverError, group=False,
                                     start_timeout=START_TIMEOUT, stop_timeout=STOP_TIMEOUT)
        self._running_with = None

    def info(self):
        return {"address": config.RESOLVER_ADDRESS, "delaying_address": config.DELAYING_RESOLVER_ADDRESS,
                "running": self._daemon.process is not None,
                "dns_host": config.DNS_STORAGE_HOST, "silent_host": config.SILENT_HOST,
                "wide_host": config.DNS_WIDE_HOST, "wide_addresses": list(config.DNS_WIDE_ADDRESSES),
                "query_log": os.path.join(self.folder, "queries.log"),
                "pid": self._daemon.pid}

    def start(self):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        self._relay.start()
        self.apply(self.settings.snapshot())
        self.settings.on_change(self.apply)

    def apply(self, changes):
        with self._lock:
            s = self.settings
            if "dns.late_once" in changes:
                self._relay.forget()
            if {"dns.timeout", "dns.attempts", "dns.dead_first", "dns.delay"} & set(changes):
                # In place: the file is bound onto /etc/resolv.conf.
                with open(self.resolv_path, "w") as f:
                    f.write(resolv_conf(s["dns.timeout"], s["dns.attempts"], s["dns.dead_first"], s["dns.delay"]))
            if "net.ipv6_dropped" in changes:
                namespace.set_local_ipv6([config.ipv6_address(key) for key in config.DUAL_STACK_SERVICES],
                                         s["net.ipv6_dropped"])
            if {"net.ipv6_dropped", "dns.services"} & set(changes):
                # In place as well: bound onto /etc/hosts, which the C library reads at each lookup.
                with open(self.hosts_path, "w") as f:
                    f.write(config.hosts_file_text(s["net.ipv6_dropped"], s["dns.services"]))
            wanted = (tuple(s["dns.silent"]), s["dns.silent_all"], s["net.ipv6_dropped"])
            if self.program is None or wanted == self._running_with:
                return
            self._daemon.end()
            self._running_with = None
            with open(os.path.join(self.folder, "services.hosts"), "w") as f:
                f.write(config.resolver_hosts_text(wanted[2]))
            with open(os.path.join(self.folder, "wide.hosts"), "w") as f:
                f.write("".join("%s %s\n" % (address, config.DNS_WIDE_HOST) for address in config.DNS_WIDE_ADDRESSES))
            silent_all = wanted[1]
            self._daemon.start(arguments(self.program, self.folder, *wanted[:2]), lambda: self._answering(silent_all),
                               "answer on %s" % config.RESOLVER_ADDRESS, append=True)
            self._running_with = wanted

    def _answering(self, silent_all):
        # Every name but a silent one gets an answer once dnsmasq is up.
        if silent_all:
            return self._listening()
        return query("nohost.invalid", timeout=0.2) is not None

    def _listening(self):
        # The socket is bound once a question no longer meets a closed port (which refuses).
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.connect((config.RESOLVER_ADDRESS, 53))
            sock.settimeout(0.1)
            try:
                sock.send(b"\0" * 12)
                sock.recv(512)
            except ConnectionRefusedError:
                return False
            except socket.timeout:
                pass
        return True

    def stop(self):
        self._relay.stop()
        with self._lock:
            self._daemon.stop()
            self._running_with = None
