"""Dropped packets: the kernel's own filter (nftables) inside the testbed's network namespace.

A firewall that drops a connection sends nothing back, neither a reset nor an ICMP error: the
client's SYN goes unanswered and its connect waits until the client gives up. The testbed shows
that with a table of its own, "inet kestrin_testbed", whose input chain drops

- every packet to DROP_ADDRESS (the first address of the *-drop names), to the resolver's
  silent upstream (so the resolver never hears back about a silent name) and to the IPv6
  addresses of DUAL_STACK_PREFIX (the service's IPv6 addresses with net.ipv6_dropped), always;
- the packets to each ADDRESS:PORT of the setting net.drop (TCP and UDP), rebuilt whenever the
  setting changes;
- the TCP packets to each ADDRESS:PORT of the setting net.drop_large that are longer than
  net.drop_large_over bytes: a black hole for large packets (a path whose MTU is smaller than the
  sender believes, with the ICMP that would say so filtered), where the handshakes and small
  requests pass and a large upload stops moving. Rebuilt whenever one of its settings changes;
- with dns.tcp_dropped the TCP packets to the resolver's port 53, as many networks drop them: an
  answer too long for UDP (storage-wide.kestrin.example's) is asked for again over TCP in vain.

With net.trickle_down = RATE the storage server's TCP packets longer than TRICKLE_OVER bytes are
held to RATE bytes a second on their way to the client: an output rule marks them for a class of
their own of a token-bucket queueing discipline (HTB, by tc), whose queue holds net.trickle_queue
packets, as a slow link's router does; every other packet passes at once. That discipline stands
where a router's would, past the sender: the storage server's packets, as the loopback device
takes them in, are redirected through a device of their own (TRICKLE_DEVICE, an IFB) and come back
from it. On the loopback device's way out the sending socket would still own them, and its kernel
keeps only a few of a socket's packets queued there at once (TCP small queues): the queue would
never grow to a router's depth. Meanwhile the loopback device carries packets of an Ethernet
link's size (MTU 1500, no larger segments from the offload).
A slow download then: the handshakes' small packets and the acknowledgements are not held, the
storage server's data is, and a new connection's larger handshake packets wait behind what the
queue already holds.

It also rejects the TCP connections to each ADDRESS:PORT of the setting net.reject with an ICMP error,
administratively prohibited ("reject with icmpx admin-prohibited", a firewall's reject): the
client's connect fails at once with "No route to host", though the route is there.

With net.connection_limit = N a source address may hold N TCP connections at once ("ct count over
N", counted by the kernel's connection tracking in the dynamic sets LIMIT_SETS, one for each IP
version); each further connection is refused with a TCP reset, or with net.connection_limit_form =
drop dropped (its SYN; the client sends it again), until some of them end. Every TCP connection
opened inside the namespace counts, the testbed's own relays' too. That rule stands in an output
chain: inside one machine a connection's tracking entry is confirmed as its first packet leaves,
before the input hook sees it, so a SYN dropped on input would stay counted as a connection until
the kernel forgets an unanswered one (two minutes), which no firewall on another machine does (its
entry of a dropped SYN is never confirmed). On output the entry is not confirmed yet either: a
refused or dropped connection is forgotten as it would be on the way, and the ones that ended are
forgotten a moment later, as there.

The drop happens on input, where a remote firewall would take the packets: the client's own
leave it normally. With net.drop_large_hook=output the large packets are dropped by an output
chain instead, as the machine's own firewall or a local tunnel would: the sending kernel then
counts them as never sent, and they wait in its send queue. The table lives and dies with the namespace; stop() deletes it all the same.

Each TCP connection attempt to DROP_ADDRESS is counted: its first SYN puts (source port,
destination port) into the set "drop_connects", and the SYNs the client sends again for the same
attempt add nothing, so the count is of attempts, not of packets (nor of time spent waiting)."""

import json
import shutil
import subprocess
import threading

from . import config

TABLE = "kestrin_testbed"
CONNECT_SET = "drop_connects"
TRICKLE_OVER = 600
TRICKLE_CLASS = "1:10"
TRICKLE_DEVICE = "kt_trickle"
LIMIT_SETS = {"ip": ("limited_sources4", "ipv4_addr"), "ip6": ("limited_sources6", "ipv6_addr")}


class FirewallError(config.SettingError):
    """The filter could not be set as asked (the setting then stays as given, not applied)."""


def installed():
    return shutil.which("nft", path="/usr/sbin:/sbin:/usr/bin:/bin")


def _endpoint_rules(endpoints, match_and_verdict):
    """One nft rule for each "ADDRESS:PORT" of `endpoints`: its address, then `match_and_verdict`
    with the port filled in."""
    rules = []
    for endpoint in endpoints:
        address, port, version = config.parse_endpoint(endpoint)
        rules.append("%s daddr %s %s" % ("ip" if version == 4 else "ip6", address, match_and_verdict % port))
    return rules


def drop_rules(endpoints):
    """The nft rules that drop each "ADDRESS:PORT" of `endpoints`."""
    return _endpoint_rules(endpoints, "meta l4proto { tcp, udp } th dport %d drop")


def drop_large_rules(endpoints, over):
    """The nft rules that drop the TCP packets longer than `over` bytes to each "ADDRESS:PORT"."""
    return _endpoint_rules(endpoints, "tcp dport %%d meta length > %d drop" % over)


def reject_rules(endpoints):
    """The nft rules that reject the TCP connections to each "ADDRESS:PORT" with an ICMP error,
    administratively prohibited."""
    return _endpoint_rules(endpoints, "tcp dport %d reject with icmpx type admin-prohibited")


def tc_installed():
    return shutil.which("tc", path="/usr/sbin:/sbin:/usr/bin:/bin")


def trickle_rule():
    """The nft rule that puts the storage server's large packets into the trickle's class."""
    address, port = config.SERVICES["storage"][1], config.SERVICES["storage"][2]
    return "ip saddr %s tcp sport %d meta length > %d meta priority set %s" % (address, port, TRICKLE_OVER,
                                                                                 TRICKLE_CLASS)


def trickle_commands(rate, queue):
    """The tc commands that set the trickle's router up on TRICKLE_DEVICE (made and up already): the
    storage server's packets taken in by the loopback device go through it, those the output rule
    marked wait in the trickle's class, the others pass at once."""
    address, port = config.SERVICES["storage"][1], config.SERVICES["storage"][2]
    bits = max(8, rate * 8)
    return [["qdisc", "add", "dev", TRICKLE_DEVICE, "root", "handle", "1:", "htb", "default", "20"],
            ["class", "add", "dev", TRICKLE_DEVICE, "parent", "1:", "classid", TRICKLE_CLASS, "htb", "rate",
             "%dbit" % bits, "ceil", "%dbit" % bits, "burst", "1600", "cburst", "1600"],
            ["class", "add", "dev", TRICKLE_DEVICE, "parent", "1:", "classid", "1:20", "htb", "rate", "10gbit"],
            ["qdisc", "add", "dev", TRICKLE_DEVICE, "parent", TRICKLE_CLASS, "handle", "10:", "pfifo", "limit",
             str(queue)],
            ["qdisc", "add", "dev", "lo", "handle", "ffff:", "ingress"],
            ["filter", "add", "dev", "lo", "parent", "ffff:", "protocol", "ip", "u32", "match", "ip", "src",
             "%s/32" % address, "match", "ip", "sport", str(port), "0xffff", "action", "mirred", "egress",
             "redirect", "dev", TRICKLE_DEVICE]]


def limit_rules(limit, form):
    """The nft rules that refuse (form "reset") or drop ("drop") each new TCP connection of a source
    address that holds `limit` at once already."""
    verdict = "reject with tcp reset" if form == "reset" else "drop"
    return ["tcp flags & (syn | ack) == syn ct state new add @%s { %s saddr ct count over %d } %s"
            % (name, family, limit, verdict) for family, (name, _type) in sorted(LIMIT_SETS.items())]


def ruleset(endpoints, large=(), over=16384, hook="input", rejected=(), trickle=False, limit=0, limit_form="reset",
            dns_tcp_dropped=False):
    """The whole table, made anew: deleting and adding it in one transaction leaves no moment
    without the rules that always hold."""
    lines = ["table inet %s {" % TABLE,
             "  set %s {" % CONNECT_SET,
             "    type inet_service . inet_service",
             "    flags dynamic",
             "    size 65535",
             "  }"]
    if limit:
        for name, kind in sorted(LIMIT_SETS.values()):
            lines += ["  set %s {" % name, "    type %s" % kind, "    flags dynamic", "    size 65535", "  }"]
    lines += [
             "  chain input {",
             "    type filter hook input priority filter; policy accept;",
             "    ip daddr %s tcp flags & (syn | ack) == syn add @%s { tcp sport . tcp dport }"
             % (config.DROP_ADDRESS, CONNECT_SET),
             "    ip daddr %s drop" % config.DROP_ADDRESS,
             "    ip daddr %s drop" % config.SILENT_UPSTREAM_ADDRESS,
             "    ip6 daddr %s drop" % config.DUAL_STACK_PREFIX]
    lines += ["    " + rule for rule in drop_rules(endpoints) + reject_rules(rejected)]
    if dns_tcp_dropped:
        lines += ["    ip daddr %s tcp dport 53 drop" % config.RESOLVER_ADDRESS]
    if hook != "output":
        lines += ["    " + rule for rule in drop_large_rules(large, over)]
    lines += ["  }"]
    if (hook == "output" and large) or trickle or limit:
        lines += ["  chain output {", "    type filter hook output priority filter; policy accept;"]
        if limit:
            lines += ["    " + rule for rule in limit_rules(limit, limit_form)]
        if hook == "output":
            lines += ["    " + rule for rule in drop_large_rules(large, over)]
        if trickle:
            lines += ["    " + trickle_rule()]
        lines += ["  }"]
    lines += ["}"]
    return "\n".join(lines) + "\n"


class Firewall:
    def __init__(self, settings):
        self.settings = settings
        self.program = installed()
        self._lock = threading.Lock()
        self._applied = None
        self._trickle = None  # (rate, queue) set up with tc, None for none

    def start(self):
        """Sets the table up with the start's net.drop and net.reject; without nft only empty ones
        are possible (the *-drop names then refuse instead of dropping)."""
        self.apply({"net.drop": self.settings["net.drop"]})
        self.settings.on_change(self.apply)

    def apply(self, changes):
        if not {"net.drop", "net.drop_large", "net.drop_large_over", "net.drop_large_hook",
                "net.reject", "net.trickle_down", "net.trickle_queue", "net.connection_limit",
                "net.connection_limit_form", "dns.tcp_dropped"} & set(changes):
            return
        large = self.settings["net.drop_large"]
        rate = self.settings["net.trickle_down"]
        trickle = (rate, self.settings["net.trickle_queue"]) if rate else None
        wanted = (self.settings["net.drop"], large, self.settings["net.drop_large_over"] if large else None,
                  self.settings["net.drop_large_hook"] if large else None, self.settings["net.reject"],
                  trickle is not None, self.settings["net.connection_limit"],
                  self.settings["net.connection_limit_form"] if self.settings["net.connection_limit"] else None,
                  self.settings["dns.tcp_dropped"])
        endpoints = wanted[0] + wanted[1] + wanted[4] + (["%s:53" % config.RESOLVER_ADDRESS] if wanted[8] else [])
        with self._lock:
            if trickle != self._trickle:
                self._set_trickle(trickle)
            if wanted == self._applied:
                return
            if self.program is None:
                if endpoints or trickle or wanted[6]:
                    raise FirewallError("cannot filter %s: nft (Debian package nftables) is not installed"
                                        % ", ".join(endpoints or ["the storage server's packets" if trickle
                                                                  else "the connections at once"]))
                return
            text = ruleset(wanted[0], wanted[1], wanted[2] or 16384, wanted[3] or "input", wanted[4], wanted[5],
                           wanted[6], wanted[7] or "reset", wanted[8])
            if self._applied is not None:
                text = "delete table inet %s\n" % TABLE + text
            self._run(text)
            self._applied = wanted

    def _set_trickle(self, trickle):
        """Sets the trickle's queueing discipline up (or takes it away, for None)."""
        program = tc_installed()
        if program is None:
            if trickle:
                raise FirewallError("cannot hold packets back: tc (Debian package iproute2) is not installed")
            return
        ip = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")
        if ip is None:
            if trickle:
                raise FirewallError("cannot hold packets back: ip (Debian package iproute2) is not installed")
            return
        # Whatever was set up before goes first: a new rate or depth starts from an empty queue.
        subprocess.run([program, "qdisc", "del", "dev", "lo", "ingress"], capture_output=True)
        subprocess.run([ip, "link", "del", "dev", TRICKLE_DEVICE], capture_output=True)
        if trickle is None:
            subprocess.run([ip, "link", "set", "dev", "lo", "mtu", "65536", "gso_max_size", "65536"],
                           capture_output=True)
        else:
            # Packets of a real link's size: the loopback device's own (64 KiB, and as much again
            # from segmentation offload) would each take seconds through the trickle.
            for command in (["link", "set", "dev", "lo", "mtu", "1500", "gso_max_size", "1500"],
                            ["link", "add", TRICKLE_DEVICE, "type", "ifb"],
                            ["link", "set", "dev", TRICKLE_DEVICE, "mtu", "1500", "up"]):
                done = subprocess.run([ip] + command, capture_output=True, text=True)
                if done.returncode != 0:
                    raise FirewallError("ip failed: %s" % done.stderr.strip())
            for command in trickle_commands(*trickle):
                done = subprocess.run([program] + command, capture_output=True, text=True)
                if done.returncode != 0:
                    raise FirewallError("tc failed: %s" % done.stderr.strip())
        self._trickle = trickle

    def rules(self):
        """The table as the kernel holds it (for the tests)."""
        if self.program is None:
            return ""
        done = subprocess.run([self.program, "list", "table", "inet", TABLE], capture_output=True, text=True)
        return done.stdout

    def drop_connects(self):
        """The TCP connection attempts to the drop address since net.drop last changed (the table
        is made anew then): a list of [source port, destination port]."""
        if self.program is None:
            return []
        done = subprocess.run([self.program, "-j", "list", "set", "inet", TABLE, CONNECT_SET],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise FirewallError("nft failed: %s" % done.stderr.strip())
        return parse_connects(done.stdout)

    def stop(self):
        with self._lock:
            if self._trickle is not None:
                self._set_trickle(None)
            if self.program is not None and self._applied is not None:
                subprocess.run([self.program, "delete", "table", "inet", TABLE], capture_output=True)
            self._applied = None

    def _run(self, text):
        done = subprocess.run([self.program, "-f", "-"], input=text, capture_output=True, text=True)
        if done.returncode != 0:
            raise FirewallError("nft failed: %s" % done.stderr.strip())


def parse_connects(text):
    """[source port, destination port] of each element of the set as `nft -j list set` prints it."""
    attempts = []
    for entry in json.loads(text).get("nftables", []):
        for element in (entry.get("set") or {}).get("elem", []):
            if isinstance(element, dict) and "elem" in element:  # an element with options of its own
                element = element["elem"].get("val")
            ports = (element or {}).get("concat") if isinstance(element, dict) else None
            if isinstance(ports, list) and len(ports) == 2:
                attempts.append([int(ports[0]), int(ports[1])])
    return attempts
