"""testbed/run: starts the simulated service in a private namespace and runs a command in it."""

import concurrent.futures
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

from . import config, namespace
from .config import SettingError
from .ctl import USAGE as CTL_USAGE, ctl
from .resolver import resolv_conf
from .control import ControlServer
from .fault_proxy import FaultProxyService
from .httpd import IndexHandler, RequestLog, Service, server_ssl_context
from .pki import CertificateAuthority, PkiError
from .proxy import ProxyService
from .squid import Squid
from .apache import Apache
from .firewall import Firewall
from .resolver import Resolver
from .registration import RegistrationHandler
from .rest import ApiHandler, DcHandler
from .state import ServiceState
from .storage import Store, StorageHandler

FAILURE = 125          # the testbed itself failed
PROBLEMS_FOUND = 3     # --fail-on-problems and the services found protocol problems

USAGE = """\
usage: testbed/run [options] -- command [args...]
       testbed/run --make-ca DIR | --list-scenarios | --list-settings
       %s

Starts the simulated cloud service inside a private network and mount namespace, runs the
command there and ends with its exit code (125 when the testbed itself fails).

options:
  --scenario NAME[,NAME]  start with these scenarios (repeatable; see --list-scenarios)
  --set KEY=VALUE         change one setting (repeatable; see --list-settings)
  --drop ADDRESS:PORT     the kernel's filter drops the packets to it, no reset, no ICMP
                          (repeatable; an IPv6 address in brackets; setting net.drop)
  --demo                  scenario "demo"; the account's arguments for the tool
                          (-u, -t, -h) are put before the command's own arguments
  --log-dir DIR           write the request log into DIR (kept); default: the private folder
  --ca-dir DIR            keep the test CA in DIR and use it again (also KESTRIN_TESTBED_CA_DIR)
  --make-ca DIR           make (or keep) the test CA in DIR, write DIR/cert_bundle.pem, exit
  --keep                  keep the private folder (certificates, storage, logs) and say where
  --fail-on-problems      exit 3 when the command succeeded but a service found protocol problems
  -q, --quiet             no messages of the testbed on standard error except failures
""" % CTL_USAGE[len("usage: "):]


class UsageError(Exception):
    pass


class Options:
    def __init__(self):
        self.scenarios = []
        self.sets = []
        self.drops = []
        self.demo = False
        self.log_dir = None
        self.ca_dir = os.environ.get("KESTRIN_TESTBED_CA_DIR") or None
        self.make_ca = None
        self.keep = False
        self.fail_on_problems = False
        self.quiet = False
        self.list_scenarios = False
        self.list_settings = False
        self.command = []


def parse_args(argv):
    opts = Options()
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--":
            opts.command = args
            break
        name, sep, value = arg.partition("=")
        needs_value = name in ("--scenario", "--set", "--drop", "--log-dir", "--ca-dir", "--make-ca")
        if needs_value and not sep:
            if not args:
                raise UsageError("%s needs a value" % name)
            value = args.pop(0)
        elif not needs_value and sep:
            raise UsageError("%s takes no value" % name)
        if name == "--scenario":
            opts.scenarios += [v for v in value.split(",") if v]
        elif name == "--set":
            key, eq, text = value.partition("=")
            if not eq:
                raise UsageError("--set needs KEY=VALUE, got %r" % value)
            opts.sets.append((key, text))
        elif name == "--drop":
            opts.drops.append(value)
        elif name == "--log-dir":
            opts.log_dir = os.path.abspath(value)
        elif name == "--ca-dir":
            opts.ca_dir = os.path.abspath(value)
        elif name == "--make-ca":
            opts.make_ca = os.path.abspath(value)
        elif name == "--demo":
            opts.demo = True
        elif name == "--keep":
            opts.keep = True
        elif name == "--fail-on-problems":
            opts.fail_on_problems = True
        elif name in ("-q", "--quiet"):
            opts.quiet = True
        elif name == "--list-scenarios":
            opts.list_scenarios = True
        elif name == "--list-settings":
            opts.list_settings = True
        elif name in ("-h", "--help"):
            raise UsageError(None)
        else:
            raise UsageError("unknown option %r" % arg)
    if opts.demo and "demo" not in opts.scenarios:
        opts.scenarios.insert(0, "demo")
    return opts


def settings_of(opts):
    values = config.scenario_settings(opts.scenarios)
    for key, text in opts.sets:
        values[key] = config.parse_setting(key, text)
    if opts.drops:
        values["net.drop"] = values["net.drop"] + config.parse_setting("net.drop", ",".join(opts.drops))
    return values


def demo_arguments(values):
    return ["-u=" + values["account.login"], "-t=" + values["account.token"], "-h=" + config.REST_HOST]


def masked_command(command):
    """The command as it is shown: the values of the tool's -t and -p and the proxy password of
    its -x are masked (the command itself gets them unchanged)."""
    return [_masked_argument(argument) for argument in command]


def _masked_argument(argument):
    if len(argument) < 3 or argument[0] not in "-/" or argument[2] not in "=:":
        return argument
    if argument[1] in "tp":
        return argument[:3] + "***"
    if argument[1] == "x":
        return argument[:3] + ";".join(_masked_proxy(entry) for entry in argument[3:].split(";"))
    return argument


def _masked_proxy(entry):
    # [kind=][scheme://][user[:password]@]host[:port]: a proxy takes the user name up to the first
    # ":" of the user information (the part before the last "@"; the scheme's ":" not counted) and
    # all that follows it for the password, so all of that is hidden.
    at = entry.rfind("@")
    scheme = entry.find("://", 0, at if at >= 0 else len(entry))
    colon = entry.find(":", scheme + 3 if scheme >= 0 else 0, at) if at >= 0 else -1
    return entry if colon < 0 else entry[:colon + 1] + "***" + entry[at:]


class Testbed:
    """All services with their shared state, in one private folder."""

    def __init__(self, folder, opts, values):
        self.folder = folder
        self.settings = config.Settings(values)
        self.state = ServiceState()
        log_dir = opts.log_dir or os.path.join(folder, "logs")
        os.makedirs(log_dir, mode=0o700, exist_ok=True)
        self.log = RequestLog(os.path.join(log_dir, "requests.jsonl"))
        self.ca = CertificateAuthority.create_or_load(opts.ca_dir or os.path.join(folder, "ca"))
        self.store = Store(os.path.join(folder, "storage"), self.settings)
        self.services = {}
        self.control = None
        self.control_folder = None
        self.paths = {}
        self.squid = Squid(self)
        self.apache = Apache(self)
        self.firewall = Firewall(self.settings)
        self.resolver = Resolver(self, os.path.join(folder, "resolv.conf"), os.path.join(folder, "hosts"))

    def start(self):
        pki = os.path.join(self.folder, "pki")
        os.makedirs(pki, mode=0o700)
        handlers = {"api": ApiHandler, "dc": DcHandler, "reg": RegistrationHandler, "storage": StorageHandler,
                    "rpc": IndexHandler, "backup": IndexHandler}
        account_cert = os.path.join(self.folder, "account.crt")
        login = self.settings["account.login"]
        # The openssl runs are independent: make the keys and certificates side by side.
        # One server certificate names every service (as a wildcard certificate of a real
        # service would); the two openssl jobs run side by side.
        # The storage fault proxy relays TLS to the storage server: its name is on that certificate.
        tls = [(host, address) for key, (host, address, _port) in config.SERVICES.items() if key != "proxy"]
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            account_job = pool.submit(self.ca.make_account_certificate, account_cert,
                                      "%d#%s::0" % (self.settings["reg.brand"], login),
                                      login if "@" in login else None)
            # The storage name with two addresses, and the one the resolver answers, are served by
            # the storage server too.
            names = [h for h, _a in tls] + [config.HALF_STORAGE_HOST, config.DNS_STORAGE_HOST,
                                            config.MANY_STORAGE_HOST]
            cert, private_key = self.ca.issue_server_cert(pki, names, [a for _h, a in tls])
            account_job.result()
        for key, (host, address, port) in config.SERVICES.items():
            if key == "proxy":
                self.services[key] = ProxyService(key, host, address, port, self)
                continue
            if key == "faults":
                self.services[key] = FaultProxyService(key, host, address, port, self, config.SERVICES["storage"])
                continue
            context = server_ssl_context(cert, private_key, self.ca.cert if key == "storage" else None)
            if key == "storage":
                self.store.install_handshake_faults(context)
            # The storage server also serves every address of the name with many addresses.
            more = config.MANY_STORAGE_ADDRESSES if key == "storage" else ()
            self.services[key] = Service(key, host, address, port, handlers[key], context, self, more)
            if key == "storage":
                # storage.tls_max = 1.2: connections start with a context of TLS 1.2 at most.
                legacy = server_ssl_context(cert, private_key, self.ca.cert)
                legacy.maximum_version = ssl.TLSVersion.TLSv1_2
                self.store.install_handshake_faults(legacy)
                self.services[key].choose_ssl_context = (
                    lambda legacy=legacy: legacy if self.settings["storage.tls_max"] == "1.2" else None)
        # tls.subject_controls: the rpc service's certificate with controls in its subject, made
        # when first asked for.
        odd = {}
        odd_lock = threading.Lock()

        def odd_subject_context(names=names, addresses=[a for _h, a in tls]):
            if not self.settings["tls.subject_controls"]:
                return None
            with odd_lock:
                if "context" not in odd:
                    odd_cert, odd_key = self.ca.issue_server_cert(pki, names, addresses, stem="controls",
                                                                  organization=config.ORGANIZATION_WITH_CONTROLS)
                    odd["context"] = server_ssl_context(odd_cert, odd_key)
                return odd["context"]
        self.services["rpc"].choose_ssl_context = odd_subject_context
        bundle = os.path.join(self.folder, "cert_bundle.pem")
        self.ca.write_bundle(bundle)
        empty_cert_dir = os.path.join(self.folder, "empty-cert-dir")
        os.makedirs(empty_cert_dir, mode=0o700)
        control = os.path.join(self.folder, "control.sock")
        if len(os.fsencode(control)) > 107:
            # A deep $TMPDIR: the path does not fit a socket's address. A short private folder of
            # its own under /tmp holds the socket instead, removed with the testbed.
            self.control_folder = tempfile.mkdtemp(prefix="kestrin-tb-", dir="/tmp")
            control = os.path.join(self.control_folder, "control.sock")
        self.paths = {"dir": self.folder, "ca": self.ca.cert, "ca_bundle": bundle, "account_cert": account_cert,
                      "request_log": self.log.path, "control": control, "cert_dir": empty_cert_dir}
        self.control = ControlServer(self.paths["control"], self)
        self.settings.on_change(self._apply_listening)
        self._apply_listening(self.settings.snapshot())
        self.settings.on_change(self._apply_silent_lan)
        self._apply_silent_lan(self.settings.snapshot())
        self.firewall.start()  # before the resolver: its silent upstream is dropped
        self.resolver.start()

    def _apply_silent_lan(self, changes):
        if "net.silent_lan" in changes:
            namespace.set_silent_lan(self.settings["net.silent_lan"])

    def _apply_listening(self, changes):
        for key, service in self.services.items():
            if "listen." + key in changes:
                service.set_listening(self.settings["listen." + key])

    def info(self):
        s = self.settings
        return dict(self.paths, services={k: {"host": h, "address": a, "port": p}
                                          for k, (h, a, p) in config.SERVICES.items()},
                    rest_host=config.REST_HOST, portal_origin=config.PORTAL_ORIGIN, kb_url=config.KB_URL,
                    signing_salt=s["account.salt"], closed_host=config.CLOSED_HOST,
                    half_storage_host=config.HALF_STORAGE_HOST, unresolvable_host=config.UNRESOLVABLE_HOST,
                    many_storage_host=config.MANY_STORAGE_HOST,
                    many_storage_addresses=list(config.MANY_STORAGE_ADDRESSES),
                    proxy_ipv6_first_host=config.PROXY6_HOST,
                    squid={"host": config.SQUID_HOST, "address": config.SQUID_ADDRESS, "port": config.SQUID_PORT,
                           "ipv6_first_host": config.SQUID6_HOST, "drop_first_host": config.SQUID_DROP_HOST},
                    apache={"host": config.APACHE_HOST, "address": config.APACHE_ADDRESS, "port": config.APACHE_PORT,
                            "ipv6_first_host": config.APACHE6_HOST, "drop_first_host": config.APACHE_DROP_HOST},
                    drop_address=config.DROP_ADDRESS, dropped_host=config.DROPPED_HOST,
                    proxy_drop_first_host=config.PROXY_DROP_HOST, firewall=self.firewall.program is not None,
                    resolver=self.resolver.info(),
                    account={"login": s["account.login"], "password": s["account.password"],
                             "token": s["account.token"], "totp_code": s["totp.code"]},
                    account2={"login": s["account2.login"], "password": s["account2.password"],
                              "token": s["account2.token"]},
                    proxy_credentials="proxyuser:proxypass")

    def environment(self):
        info_path = os.path.join(self.folder, "testbed.json")
        with open(info_path, "w", encoding="utf-8") as f:
            json.dump(self.info(), f, indent=2, sort_keys=True)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")
               and k != namespace.MARKER}
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env.update({
            "SSL_CERT_FILE": self.paths["ca"],            # the system certificate store
            "SSL_CERT_DIR": self.paths["cert_dir"],
            "CURL_CA_BUNDLE": self.paths["ca"],           # the curl command does not read SSL_CERT_FILE
            "KESTRIN_TESTBED_INFO": info_path,
            "KESTRIN_TESTBED_DIR": self.folder,
            "KESTRIN_TESTBED_CA": self.paths["ca"],
            "KESTRIN_TESTBED_CA_BUNDLE": self.paths["ca_bundle"],
            "KESTRIN_TESTBED_ACCOUNT_CERT": self.paths["account_cert"],
            "KESTRIN_TESTBED_REQUEST_LOG": self.paths["request_log"],
            "KESTRIN_TESTBED_CONTROL": self.paths["control"],
            "PYTHONPATH": here + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else ""),
        })
        return env

    def stop(self):
        self.squid.stop()
        self.apache.stop()
        self.resolver.stop()
        self.firewall.stop()
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            for service in self.services.values():
                pool.submit(service.close)
        if self.control:
            self.control.close()
        if self.control_folder:
            shutil.rmtree(self.control_folder, ignore_errors=True)
        self.store.close()
        self.log.close()


def say(opts, text):
    if not opts.quiet:
        print("testbed: " + text, file=sys.stderr, flush=True)


def run_command(command, env):
    try:
        child = subprocess.Popen(command, env=env)
    except OSError as e:
        print("testbed: cannot run %s: %s" % (command[0], e), file=sys.stderr)
        return 127

    def forward(signum, _frame):
        try:
            child.send_signal(signum)
        except ProcessLookupError:
            pass

    previous = {sig: signal.signal(sig, forward) for sig in (signal.SIGTERM, signal.SIGHUP)}
    # Ctrl-C reaches the command through the terminal; the testbed waits for it to end.
    previous[signal.SIGINT] = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        code = child.wait()
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return 128 - code if code < 0 else code


def run_inside(opts, values):
    namespace.verify_isolated()
    folder = tempfile.mkdtemp(prefix="kestrin-testbed-")
    testbed = None
    code = FAILURE
    try:
        namespace.set_up(folder, config.hosts_file_text(values["net.ipv6_dropped"], values["dns.services"]),
                         resolv_conf(values["dns.timeout"], values["dns.attempts"], values["dns.dead_first"],
                                     values["dns.delay"]))
        testbed = Testbed(folder, opts, values)
        testbed.start()
        command = list(opts.command)
        if opts.demo:
            command[1:1] = demo_arguments(values)
            say(opts, "demo: %s" % " ".join(masked_command(command)))
        code = run_command(command, testbed.environment())
        # The testbed's own: no process the command left running.
        testbed.squid.stop()
        testbed.apache.stop()
        testbed.resolver.stop()
        left = namespace.stop_leftovers()
        if left:
            say(opts, "ended %d process(es) that the command left running" % left)
    except (namespace.NamespaceError, PkiError, OSError, SettingError) as e:
        print("testbed: %s" % e, file=sys.stderr)
        code = FAILURE
    finally:
        problems = []
        if testbed is not None:
            testbed.stop()  # waits for the records of the last requests, problems included
            problems = list(testbed.log.problems)
        if problems:
            say(opts, "%d protocol problem(s) in the requests received:" % len(problems))
            for text in problems[:20]:
                say(opts, "  " + text)
            if opts.fail_on_problems and code == 0:
                code = PROBLEMS_FOUND
        if opts.keep:
            say(opts, "kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return code


def main(argv, script):
    if argv and argv[0] == "ctl":
        return ctl(argv[1:])  # as testbed/run does without importing the services
    try:
        opts = parse_args(argv)
        if opts.list_scenarios:
            for name, (text, _values) in sorted(config.SCENARIOS.items()):
                print("%-22s %s" % (name, text))
            return 0
        if opts.list_settings:
            for key, (kind, default, text) in sorted(config.SETTINGS.items()):
                print("%-22s %-9s %-24s %s" % (key, kind, json.dumps(default)[:24], text))
            return 0
        if opts.make_ca:
            ca = CertificateAuthority.create_or_load(opts.make_ca)
            ca.write_bundle(os.path.join(opts.make_ca, "cert_bundle.pem"))
            print(os.path.join(opts.make_ca, "cert_bundle.pem"))
            return 0
        values = settings_of(opts)
        if not opts.command:
            raise UsageError("no command given (testbed/run [options] -- command [args...])")
    except UsageError as e:
        if e.args[0]:
            print("testbed: %s" % e.args[0], file=sys.stderr)
        print(USAGE, file=sys.stderr if e.args[0] else sys.stdout, end="")
        return 2 if e.args[0] else 0
    except (SettingError, PkiError, OSError) as e:
        print("testbed: %s" % e, file=sys.stderr)
        return FAILURE
    try:
        if not namespace.inside():
            namespace.enter(script, argv)
        return run_inside(opts, values)
    except namespace.NamespaceError as e:
        print("testbed: %s" % e, file=sys.stderr)
        return FAILURE
