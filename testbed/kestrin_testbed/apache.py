"""A second real proxy: Apache httpd (Debian's apache2) as a forward proxy, started on demand
inside the testbed's namespace by process id (`apache2 -X -f <own conf>`: one process in the
foreground, never the system's service) and stopped with the testbed.

Its configuration is the testbed's own, nothing of /etc/apache2 but the module files:
`ProxyRequests On`, CONNECT allowed to port 443 alone (`AllowCONNECT 443`), Basic authentication
on `<Proxy "*">` with a password file of the same accounts as squid's. Apache, as HTTP/1.1 asks,
answers 400 to a CONNECT without a Host header before it looks at the credentials, 407 without
valid credentials, 403 for another port, 503 when the target refuses and 502 when its name does
not resolve.

Its configuration, password file, logs and process-id file are in the folder "apache" of the
testbed's private folder. Apache reads the password file as the user www-data, who cannot pass
through the private folder (mode 0700): inside the testbed's own mount namespace the folder is
bound onto /var/cache/apache2 (the package's folder), so nothing of it shows outside the namespace
or stays behind."""

import grp
import os
import pwd
import shutil
import threading

from . import config, daemon
from .squid import USERS, SquidError, apr1_hash

MODULES = "/usr/lib/apache2/modules"
MOUNT_POINT = "/var/cache/apache2"
RUN_USER = "www-data"
ALLOWED_PORTS = (443,)
# The modules the configuration loads, beside those compiled in (log_config, unixd).
LOAD = ["mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic", "proxy",
        "proxy_connect"]
# One line a request: the time, the status, the user ("-" without valid credentials) and the
# request line; a tunnel is noted when it ends.
LOG_FORMAT = '%{%s}t %>s %u \\"%r\\"'


class ApacheError(RuntimeError):
    pass


def installed():
    """The apache2 program, or None."""
    program = shutil.which("apache2", path=os.environ.get("PATH", "") + os.pathsep + "/usr/sbin")
    if program is None or not all(os.path.exists(_module_file(name)) for name in LOAD):
        return None
    return program


def _module_file(name):
    return os.path.join(MODULES, "mod_%s.so" % name)


def configuration(folder, address, port, allowed_ports=ALLOWED_PORTS, user=RUN_USER):
    lines = ["ServerRoot %s" % folder,
             "ServerName %s" % config.APACHE_HOST,
             "Listen %s:%d" % (address, port),
             "PidFile %s/httpd.pid" % folder,
             "DefaultRuntimeDir %s" % folder,
             "ErrorLog %s/error.log" % folder,
             "LogLevel warn",
             "User %s" % user,
             "Group %s" % user,
             "HostnameLookups Off"]
    lines += ["LoadModule %s_module %s" % (name, _module_file(name)) for name in LOAD]
    lines += ['LogFormat "%s" kestrin' % LOG_FORMAT,
              "CustomLog %s/access.log kestrin" % folder,
              "ProxyRequests On",
              "ProxyVia Off",
              "AllowCONNECT %s" % " ".join(str(p) for p in allowed_ports),
              '<Proxy "*">',
              "  AuthType Basic",
              '  AuthName "kestrin-testbed"',
              "  AuthBasicProvider file",
              "  AuthUserFile %s/passwd" % folder,
              "  Require valid-user",
              "</Proxy>"]
    return "\n".join(lines) + "\n"


class Apache:
    """One Apache httpd for the testbed, started at the first request for it."""

    def __init__(self, testbed):
        self.testbed = testbed
        self.host, self.address, self.port = config.APACHE_HOST, config.APACHE_ADDRESS, config.APACHE_PORT
        self.folder = os.path.join(testbed.folder, "apache")
        self._lock = threading.Lock()
        self._daemon = daemon.Runner("apache2", self.folder, ("httpd.out", "error.log"), ApacheError)

    def info(self):
        return {"host": self.host, "address": self.address, "port": self.port, "ipv6_first_host": config.APACHE6_HOST,
                "drop_first_host": config.APACHE_DROP_HOST, "users": USERS, "allowed_ports": list(ALLOWED_PORTS),
                "access_log": os.path.join(self.folder, "access.log"),
                "error_log": os.path.join(self.folder, "error.log"),
                "pid": self._daemon.pid}

    def start(self):
        """Starts Apache unless it runs already; answers info(). Raises ApacheError when it is
        not installed or does not come up."""
        with self._lock:
            if self._daemon.running():
                return self.info()
            program = installed()
            if program is None:
                raise ApacheError("Apache httpd is not installed (Debian package apache2; scripts/install-deps "
                                  "installs it)")
            if not os.path.isdir(MOUNT_POINT):
                raise ApacheError("%s is missing (it comes with the apache2 package)" % MOUNT_POINT)
            try:
                uid = pwd.getpwnam(RUN_USER).pw_uid
                gid = grp.getgrnam(RUN_USER).gr_gid
            except KeyError:
                raise ApacheError("the user %s of the apache2 package is missing" % RUN_USER)
            self._prepare(uid, gid)
            # No environment of the system's service (APACHE_RUN_DIR and the like): the
            # configuration names every path.
            self._daemon.start([program, "-X", "-f", os.path.join(MOUNT_POINT, "httpd.conf")],
                               daemon.tcp_listening(self.address, self.port),
                               "listen on %s:%d" % (self.address, self.port),
                               env={"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin"), "LANG": "C"})
            return self.info()

    def _prepare(self, uid, gid):
        if not self._daemon.mounted:
            os.makedirs(self.folder, mode=0o700, exist_ok=True)
            os.chown(self.folder, uid, gid)
            self._daemon.mount("--bind", self.folder, MOUNT_POINT)
        passwd = os.path.join(self.folder, "passwd")
        try:
            lines = ["%s:%s\n" % (user, apr1_hash(password)) for user, password in USERS.items()]
        except SquidError as e:
            raise ApacheError(str(e)) from None
        with open(passwd, "w", encoding="utf-8") as f:
            f.writelines(lines)
        os.chown(passwd, uid, gid)
        os.chmod(passwd, 0o600)
        conf = os.path.join(self.folder, "httpd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(configuration(MOUNT_POINT, self.address, self.port))
        os.chmod(conf, 0o644)

    def stop(self):
        """Ends Apache by its process id (and whatever it started with its process group) and
        undoes its mount."""
        with self._lock:
            self._daemon.stop()
