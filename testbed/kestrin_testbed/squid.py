"""A real proxy beside the testbed's own: squid (the Debian package), started on demand inside the
testbed's namespace as a child process (`squid -N`, never the system's service), with Debian's
stock access rules and Basic authentication, and stopped by its process id with the testbed.

Its configuration, password file, logs and process-id file are in the folder "squid" of the
testbed's private folder. Squid drops to the user "proxy" after it starts, and that user cannot
pass through the private folder (mode 0700): inside the testbed's own mount namespace the folder
is bound onto the package's spool folder (/var/spool/squid), and a private /dev/shm takes squid's
shared-memory segments, so nothing of it shows outside the namespace or stays behind.

The access rules are the http_access, acl and include lines of the installed /etc/squid/squid.conf,
in their order (the stock ones below when that file is missing); the Basic authentication rules
stand where Debian includes the local rules (/etc/squid/conf.d), before "allow localhost". So
CONNECT goes only to port 443, and only with valid credentials."""

import grp
import os
import pwd
import shutil
import subprocess
import threading

from . import config, daemon, pki

SQUID_CONF = "/etc/squid/squid.conf"
SPOOL = "/var/spool/squid"
SBIN = "/usr/sbin"
HELPERS = "/usr/lib/squid"
HELPER = "basic_ncsa_auth"
CERTGEN = "security_file_certgen"
# Where scripts/install-deps unpacks Debian's squid-openssl when the machine has another squid
# installed (it replaces no package): KESTRIN_SQUID_ROOT, else build/squid-openssl of the source
# tree. That squid is used when the installed one cannot inspect TLS.
UNPACKED = os.environ.get("KESTRIN_SQUID_ROOT") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build", "squid-openssl")
# The CA of the inspecting port: the issuer of every certificate the client meets there.
INSPECTION_CA_SUBJECT = "/O=Kestrin Testbed Proxy/CN=Kestrin Testbed TLS Inspection CA"

# Debian 12's squid.conf, its rules only: used when the installed file cannot be read.
STOCK_RULES = """\
acl localnet src 0.0.0.1-0.255.255.255
acl localnet src 10.0.0.0/8
acl localnet src 100.64.0.0/10
acl localnet src 169.254.0.0/16
acl localnet src 172.16.0.0/12
acl localnet src 192.168.0.0/16
acl localnet src fc00::/7
acl localnet src fe80::/10
acl SSL_ports port 443
acl Safe_ports port 80
acl Safe_ports port 21
acl Safe_ports port 443
acl Safe_ports port 70
acl Safe_ports port 210
acl Safe_ports port 1025-65535
acl Safe_ports port 280
acl Safe_ports port 488
acl Safe_ports port 591
acl Safe_ports port 777
http_access deny !Safe_ports
http_access deny CONNECT !SSL_ports
http_access allow localhost manager
http_access deny manager
include /etc/squid/conf.d/*.conf
http_access allow localhost
http_access deny all
"""

# The accounts squid knows: user -> password. Each password is one that a client must hand over
# byte for byte (escaping characters, a "%" before a hex pair, non-ASCII, a colon).
USERS = {
    "proxyuser": "proxypass",
    "percent": "pa%41ss",
    "at": "p@ss",
    "space": "pa ss",
    "umlaut": "p\u00f6ss",
    "colon": "pa:ss",
}


class SquidError(RuntimeError):
    pass


def unpacked():
    """The squid program unpacked by scripts/install-deps, or None."""
    program = os.path.join(UNPACKED, "usr", "sbin", "squid")
    return program if os.access(program, os.X_OK) else None


def installed():
    """The squid program to run, or None: the machine's when it can inspect TLS, else the unpacked
    one when there is one, else the machine's."""
    system = shutil.which("squid", path=os.environ.get("PATH", "") + os.pathsep + SBIN)
    if system is not None and inspects(system):
        return system
    return unpacked() or system


def helpers(program):
    """The folder of the helper programs that come with `program`."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(program)))
    return os.path.join(root, "usr", "lib", "squid") if program == unpacked() else HELPERS


def inspects(program):
    """Whether this squid can inspect TLS: built with OpenSSL, with its certificate generator."""
    if program is None or not os.path.exists(os.path.join(helpers(program), CERTGEN)):
        return False
    try:
        done = subprocess.run([program, "-v"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return b"--with-openssl" in done.stdout


def stock_rules():
    """The access rules of the installed configuration (acl, http_access and include lines in
    their order), or the stock ones when it cannot be read."""
    try:
        with open(SQUID_CONF, encoding="utf-8", errors="replace") as f:
            lines = [line.split("#", 1)[0].strip() for line in f]
    except OSError:
        return STOCK_RULES.splitlines()
    rules = [line for line in lines if line.split(" ", 1)[0] in ("acl", "http_access", "include")]
    return rules if any(line.startswith("http_access") for line in rules) else STOCK_RULES.splitlines()


def configuration(rules, folder, address, port, inspect_port=None, storage_port=None, helper_folder=None,
                  refusing_port=config.SQUID_REFUSING_STORAGE_PORT, limited_port=config.SQUID_LIMITED_PORT,
                  refusing_rest_port=config.SQUID_REFUSING_REST_PORT):
    """squid.conf: the stock rules with Basic authentication in place of the local include (or
    before the first "allow" when there is none), and every path in `folder`. With `inspect_port`,
    a second port that opens every tunnel (peeks at the client's hello, then bumps) with
    certificates of the CA in `folder`/inspect, and trusts the testbed's CA for the servers. With
    `storage_port` as well, a third port that opens the tunnels to the storage server alone (by the
    name in the CONNECT or the client's hello) and splices every other one: the REST hosts are
    exempted from inspection there, as an administrator exempts the hosts a proxy was told of.
    On `refusing_port` the same rules stand behind one more, first: a CONNECT naming the storage
    server's host (dstdomain -n: a CONNECT naming an address is not looked up, so it passes) is
    denied with 403, as a proxy that blocks a site by its name does; on `refusing_rest_port` a
    CONNECT naming the REST host is denied alike. On `limited_port` the same
    rules stand behind a limit of connections for each client, first, as squid's documentation
    shows it (acl perclient maxconn, http_access deny perclient): a client that holds more than
    SQUID_MOST_CONNECTIONS_PER_CLIENT connections to squid at once has its next request denied
    with 403.
    The helper programs are those of `helper_folder` (the installed squid's by default)."""
    helper_folder = helper_folder or HELPERS
    auth = ["auth_param basic program %s/%s %s/passwd" % (helper_folder, HELPER, folder),
            "auth_param basic realm kestrin-testbed",
            "auth_param basic children 4 startup=1 idle=1",
            # squid's own default. squid checks a tunnel's access again once the client's TLS hello
            # has come, by the credentials it checked for the CONNECT; when they have expired in
            # between it answers its 407 page in the clear inside the tunnel.
            "auth_param basic credentialsttl 2 hours",
            "acl authenticated proxy_auth REQUIRED",
            "http_access deny !authenticated"]
    out = ["acl refusing_port localport %d" % refusing_port,
           "acl storage_by_name dstdomain -n %s" % config.STORAGE_HOST,
           "http_access deny refusing_port storage_by_name",
           "acl refusing_rest_port localport %d" % refusing_rest_port,
           "acl rest_by_name dstdomain -n %s" % config.REST_HOST,
           "http_access deny refusing_rest_port rest_by_name",
           "acl limited_port localport %d" % limited_port,
           "acl perclient maxconn %d" % config.SQUID_MOST_CONNECTIONS_PER_CLIENT,
           "http_access deny limited_port perclient"]
    placed = False
    for line in rules:
        if line.startswith("include "):
            if not placed:
                out += auth
                placed = True
            continue
        if not placed and line.startswith("http_access allow") and "manager" not in line:
            out += auth
            placed = True
        out.append(line)
    if not placed:
        out += auth
    out += [
        "http_port %s:%d" % (address, port),
        "http_port %s:%d" % (address, refusing_port),
        "http_port %s:%d" % (address, limited_port),
        "http_port %s:%d" % (address, refusing_rest_port),
        "cache_effective_user proxy",
        "pid_filename %s/squid.pid" % folder,
        "cache_log %s/cache.log" % folder,
        "access_log stdio:%s/access.log" % folder,
        "coredump_dir %s" % folder,
        "cache deny all",
        "cache_mem 8 MB",
        "shutdown_lifetime 0 seconds",
        "pinger_enable off",
        "hosts_file /etc/hosts",
        "dns_nameservers 127.0.0.1",  # nobody answers there: a name not in /etc/hosts fails
        "dns_timeout 3 seconds",
        "forwarded_for delete",
    ]
    if inspect_port is not None:
        inspect = folder + "/inspect"
        out += [
            "http_port %s:%d ssl-bump tls-cert=%s/ca.crt tls-key=%s/ca.key generate-host-certificates=on "
            "dynamic_cert_mem_cache_size=4MB" % (address, inspect_port, inspect, inspect),
            "sslcrtd_program %s/%s -s %s/ssl_db -M 4MB" % (helper_folder, CERTGEN, inspect),
            "sslcrtd_children 2 startup=1 idle=1",
            "acl inspect_step1 at_step SslBump1",
            "ssl_bump peek inspect_step1",
        ]
        if storage_port is not None:
            out += [
                "http_port %s:%d ssl-bump tls-cert=%s/ca.crt tls-key=%s/ca.key generate-host-certificates=on "
                "dynamic_cert_mem_cache_size=4MB" % (address, storage_port, inspect, inspect),
                "acl inspect_storage_port localport %d" % storage_port,
                "acl inspect_storage_server ssl::server_name %s" % config.STORAGE_HOST,
                "ssl_bump splice inspect_storage_port !inspect_storage_server",
            ]
        out += [
            "ssl_bump bump all",
            "tls_outgoing_options cafile=%s/upstream-ca.crt" % inspect,
        ]
    return "\n".join(out) + "\n"


def apr1_hash(password):
    done = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password.encode("utf-8"),
                          capture_output=True)
    if done.returncode != 0:
        raise SquidError("openssl passwd -apr1 failed: %s" % done.stderr.decode(errors="replace").strip())
    return done.stdout.decode().strip()


class Squid:
    """One squid for the testbed, started at the first request for it."""

    def __init__(self, testbed):
        self.testbed = testbed
        self.host, self.address, self.port = config.SQUID_HOST, config.SQUID_ADDRESS, config.SQUID_PORT
        self.folder = os.path.join(testbed.folder, "squid")
        self.inspect_port = None  # set at the start when this squid can inspect TLS
        self.inspect_storage_port = None  # and this one, which inspects the storage server's tunnels alone
        self._lock = threading.Lock()
        self._daemon = daemon.Runner("squid", self.folder, ("squid.out", "cache.log"), SquidError)

    def info(self):
        return {"host": self.host, "address": self.address, "port": self.port, "ipv6_first_host": config.SQUID6_HOST,
                "drop_first_host": config.SQUID_DROP_HOST,
                "users": USERS, "access_log": os.path.join(self.folder, "access.log"),
                "inspecting_port": self.inspect_port,
                "inspecting_storage_port": self.inspect_storage_port,
                "refusing_storage_port": config.SQUID_REFUSING_STORAGE_PORT,
                "refusing_rest_port": config.SQUID_REFUSING_REST_PORT,
                "limited_port": config.SQUID_LIMITED_PORT,
                "most_connections_per_client": config.SQUID_MOST_CONNECTIONS_PER_CLIENT,
                "inspection_ca": {"subject": INSPECTION_CA_SUBJECT,
                                  "cert": os.path.join(self.folder, "inspect", "ca.crt")} if self.inspect_port else None,
                "pid": self._daemon.pid}

    def start(self):
        """Starts squid unless it runs already; answers info(). Raises SquidError when squid is
        not installed or does not come up."""
        with self._lock:
            if self._daemon.running():
                return self.info()
            program = installed()
            if program is None or not os.path.exists(os.path.join(helpers(program), HELPER)):
                raise SquidError("squid is not installed (Debian package squid-openssl; scripts/install-deps "
                                 "installs it)")
            if not os.path.isdir(SPOOL):
                raise SquidError("%s is missing (it comes with the squid package)" % SPOOL)
            try:
                account = pwd.getpwnam("proxy")
                group = grp.getgrnam("proxy").gr_gid
            except KeyError:
                raise SquidError("the user proxy of the squid package is missing")
            self.inspect_port = config.SQUID_INSPECT_PORT if inspects(program) else None
            self.inspect_storage_port = config.SQUID_INSPECT_STORAGE_PORT if inspects(program) else None
            self._prepare(account.pw_uid, group, helpers(program))
            self._daemon.start([program, "-N", "-f", os.path.join(SPOOL, "squid.conf")],
                               daemon.tcp_listening(self.address, self.port),
                               "listen on %s:%d" % (self.address, self.port))
            return self.info()

    def _prepare(self, uid, gid, helper_folder):
        if not self._daemon.mounted:
            os.makedirs(self.folder, mode=0o700, exist_ok=True)
            os.chown(self.folder, uid, gid)
            self._daemon.mount("-t", "tmpfs", "-o", "size=64m,mode=1777", "tmpfs", "/dev/shm")
            self._daemon.mount("--bind", self.folder, SPOOL)
        if helper_folder != HELPERS:
            # The helpers run as squid's user, who may not pass through the folders above an
            # unpacked squid: they run from copies in squid's own folder.
            copies = os.path.join(self.folder, "helpers")
            os.makedirs(copies, mode=0o755, exist_ok=True)
            for name in (HELPER, CERTGEN):
                if os.path.exists(os.path.join(helper_folder, name)):
                    shutil.copy(os.path.join(helper_folder, name), os.path.join(copies, name))
            helper_folder = os.path.join(SPOOL, "helpers")
        passwd = os.path.join(self.folder, "passwd")
        with open(passwd, "w", encoding="utf-8") as f:
            for user, password in USERS.items():
                f.write("%s:%s\n" % (user, apr1_hash(password)))
        os.chown(passwd, uid, gid)
        os.chmod(passwd, 0o600)
        if self.inspect_port is not None:
            self._prepare_inspection(uid, gid, helper_folder)
        conf = os.path.join(self.folder, "squid.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(configuration(stock_rules(), SPOOL, self.address, self.port, self.inspect_port,
                                  self.inspect_storage_port, helper_folder))
        os.chmod(conf, 0o644)

    def _prepare_inspection(self, uid, gid, helper_folder):
        """The inspecting port's CA, the testbed's CA for the servers, and the certificate
        generator's database, all readable by squid's user alone."""
        inspect = os.path.join(self.folder, "inspect")
        pki.CertificateAuthority.create_or_load(inspect, INSPECTION_CA_SUBJECT)
        shutil.copyfile(self.testbed.ca.cert, os.path.join(inspect, "upstream-ca.crt"))
        database = os.path.join(inspect, "ssl_db")
        if not os.path.isdir(database):
            certgen = os.path.join(helper_folder, CERTGEN)
            done = subprocess.run([certgen, "-c", "-s", database, "-M", "4MB"], capture_output=True, text=True)
            if done.returncode != 0:
                raise SquidError("%s -c failed: %s" % (certgen, (done.stdout + done.stderr).strip()))
        for root, folders, files in os.walk(inspect):
            for name in [root] + [os.path.join(root, f) for f in folders + files]:
                os.chown(name, uid, gid)

    def stop(self):
        """Ends squid by its process id (and its helpers that outlived it with its process group)
        and undoes its mounts."""
        with self._lock:
            self._daemon.stop()
