"""Entering the private network and mount namespace, and setting it up.

Everything the testbed does happens inside a network namespace of its own that holds only the
loopback interface (and, with net.silent_lan, a virtual Ethernet pair whose other end is in the
namespace too), so no packet can leave the machine; the mount namespace gives it its own
/etc/hosts, a resolver configuration naming the testbed's own resolver (see resolver.py) and a
name-service configuration that resolves host names from that file and that resolver only."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from . import config

MARKER = "KESTRIN_TESTBED_NAMESPACE"


class NamespaceError(RuntimeError):
    pass


def inside():
    return os.environ.get(MARKER) == "1"


def enter(script, argv):
    """Re-runs the testbed inside new network and mount namespaces (does not return)."""
    unshare = shutil.which("unshare")
    if unshare is None:
        raise NamespaceError("the unshare command (util-linux) is not installed")
    if os.geteuid() != 0:
        raise NamespaceError("the testbed must run as root: it needs unshare --net --mount")
    probe = subprocess.run([unshare, "--net", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise NamespaceError("cannot create a private network and mount namespace (unshare --net --mount): %s"
                             % (probe.stderr.strip() or "exit code %d" % probe.returncode))
    env = dict(os.environ)
    env[MARKER] = "1"
    os.execve(unshare, [unshare, "--net", "--mount", "--propagation", "private", "--",
                        sys.executable, script] + list(argv), env)


def _net_namespace_id(pid="self"):
    return os.stat("/proc/%s/ns/net" % pid).st_ino


def verify_isolated():
    """Refuses to go on unless this process is in a network namespace of its own."""
    names = [name for _index, name in socket.if_nameindex()]
    if names != ["lo"]:
        raise NamespaceError("not in a private network namespace (interfaces: %s)" % ", ".join(names))
    try:
        if _net_namespace_id() == _net_namespace_id(1):
            raise NamespaceError("the network namespace is the machine's own")
    except PermissionError:
        pass


def _run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise NamespaceError("%s failed: %s" % (" ".join(command), done.stderr.strip()))


def _bind(source, target):
    _run("mount", "--bind", source, target)


def set_local_ipv6(addresses, present):
    """Puts the IPv6 addresses on the loopback interface, or takes them off it (a global IPv6
    address there is IPv6 configured for the C library's AI_ADDRCONFIG, which changes how some
    programs look names up: the addresses are there only while they are wanted)."""
    wanted = "add" if present else "del"
    for address in addresses:
        done = subprocess.run(["ip", "-6", "addr", wanted, address + "/128", "dev", "lo", "nodad"],
                              capture_output=True, text=True)
        # Adding one that is there, or taking off one that is not, is no failure.
        if done.returncode != 0 and not ("exists" in done.stderr or "not found" in done.stderr
                                         or "Cannot assign" in done.stderr):
            raise NamespaceError("ip -6 addr %s %s failed: %s" % (wanted, address, done.stderr.strip()))


def set_silent_lan(present):
    """Makes the namespace's silent network (config.SILENT_LAN: a virtual Ethernet pair, the
    namespace's address on one end, nothing on the other, and routes through two gateways there
    that do not exist), or takes it away. IPv4 alone (no IPv6 link-local addresses on the pair), and
    only while it is wanted: an address beside the loopback changes how the C library looks names
    up (AI_ADDRCONFIG)."""
    ours, other, address = config.SILENT_LAN
    exists = subprocess.run(["ip", "link", "show", ours], capture_output=True).returncode == 0
    if present and not exists:
        _run("ip", "link", "add", ours, "type", "veth", "peer", "name", other)
        for end in (ours, other):
            switch = "/proc/sys/net/ipv6/conf/%s/disable_ipv6" % end
            if os.path.exists(switch):
                with open(switch, "w") as f:
                    f.write("1")
        _run("ip", "addr", "add", address, "dev", ours)
        _run("ip", "link", "set", other, "up")
        _run("ip", "link", "set", ours, "up")
        _run("ip", "route", "add", config.SILENT_GATEWAY_ROUTE, "via", config.SILENT_GATEWAY, "dev", ours)
        _run("ip", "route", "add", config.SILENT_GATEWAY2_ROUTE, "via", config.SILENT_GATEWAY2, "dev", ours)
    elif not present and exists:
        _run("ip", "link", "del", ours)  # its peer, addresses, route and neighbour entries go with it


def set_up(folder, hosts_text, resolv_text=""):
    """Loopback up; private /etc/hosts and /etc/resolv.conf (bound from the files hosts and
    resolv.conf of the folder, which may be rewritten in place) and /etc/nsswitch.conf."""
    _run("mount", "--make-rprivate", "/")
    _run("ip", "link", "set", "lo", "up")
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write(hosts_text)
    os.chmod(hosts, 0o644)
    _bind(hosts, "/etc/hosts")
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as f:
        f.write(resolv_text)
    os.chmod(resolv, 0o644)
    if os.path.exists("/etc/resolv.conf"):
        _bind(resolv, "/etc/resolv.conf")
    nsswitch = os.path.join(folder, "nsswitch.conf")
    lines = []
    if os.path.exists("/etc/nsswitch.conf"):
        with open("/etc/nsswitch.conf") as f:
            lines = [line for line in f if not line.lstrip().startswith("hosts:")]
    with open(nsswitch, "w") as f:
        f.writelines(lines)
        f.write("hosts: files dns\n")
    os.chmod(nsswitch, 0o644)
    if os.path.exists("/etc/nsswitch.conf"):
        _bind(nsswitch, "/etc/nsswitch.conf")
    # A name-service cache daemon would answer from outside the namespace: hide its socket.
    for cache in ("/run/nscd", "/var/run/nscd"):
        if os.path.isdir(cache) and not os.path.islink(cache):
            _run("mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "tmpfs", cache)


def stop_leftovers(grace=3.0):
    """Ends every process still in this network namespace (what the command left running);
    answers how many there were."""
    mine = _net_namespace_id()
    own = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == own:
            continue
        try:
            if _net_namespace_id(entry) == mine:
                found.append(int(entry))
        except OSError:
            pass
    for pid in found:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    alive = list(found)
    while alive and time.monotonic() < deadline:
        time.sleep(0.05)
        alive = [pid for pid in alive if os.path.exists("/proc/%d" % pid) and _zombie_free(pid)]
    for pid in alive:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return len(found)


def _zombie_free(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (OSError, IndexError):
        return False
