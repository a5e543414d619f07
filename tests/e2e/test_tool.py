"""kestrin_tool against the testbed: the scenario matrix. Runs inside testbed/run (one testbed for
the suite; every case starts from a reset testbed). Each case checks the exit code, the boxes,
which stream each line went to, the log files, that nothing is left behind (the temporary folder
of the CA bundle, the storage's test file), that no thread of the tool still runs when its main
has returned (see exit_probe.c) and that no secret appears in any output or log.

Needs KESTRIN_BUILD_DIR (holding bin/ and resources/kestrin_tool.msg) and KESTRIN_EXIT_PROBE_LIBRARY
(the built exit probe)."""

import base64
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import urllib.parse

import exit_probe
import secret_forms
from kestrin_testbed import terminal as pty_terminal
from kestrin_testbed.client import Testbed

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KESTRIN_BUILD_DIR", "")

LOGIN = "user@kestrin.example"
PASSWORD = "Correct-Horse-7"
TOKEN = "kestrin-registration-token-0001"
# The testbed's second account (a storage of its own).
LOGIN2 = "other@kestrin.example"
PASSWORD2 = "Other-Horse-8"
TOKEN2 = "kestrin-registration-token-0002"
# The second-factor code: long enough that no number of an output or a log (a timing in
# microseconds, an address, a process id) contains it by chance, as a six-digit one can.
CODE = "4093817265"
PROXY_PASSWORD = "proxypass"
SECRETS = [PASSWORD, TOKEN, PROXY_PASSWORD, PASSWORD2, TOKEN2]
LOGS = ["cvt_event.log", "cvt_qelt.log", "cvt_curl.log"]

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


NO_TERMINAL = ("The password must be typed on a terminal, and this run has none (started by cron or a service, or "
               "through a pipe): run the tool from a terminal, or give a registration token with -t (then nothing is "
               "asked).")
AUTO_WITH_SECOND_FACTOR = (
    "Certificate mode 'auto' gets a certificate with the login and password alone, which the account server "
    "refuses for an account with two-factor verification: give a registration token with -t (then no password or "
    "code is asked), or a certificate with -c=local or -c=<file>.")

# What a run says of each log of its folder that another run holds (the log's name, the folder).
HELD_LOG = ("Warning: the log %s cannot be written in the folder %s (another run of the tool holds it): this run goes "
            "on without it while that run holds it. Run checks made at the same time each from a folder of its own "
            "to keep the logs of every run.")

KB_BOX = ("To get more information about connection verification tool and it errors please visit "
          "https://kb.kestrin.example/connection-verification-tool")


def box(text):
    """The five lines of a box as they appear on the console."""
    border = "#" * (len(text.encode()) + 4)
    blank = "#" + " " * (len(text.encode()) + 2) + "#"
    return [border, blank, "# " + text + " #", blank, border]


class Run:
    def __init__(self, code, out, err, folder, tmp):
        self.code, self.out, self.err, self.folder, self.tmp = code, out, err, folder, tmp
        self.threads_at_exit = []  # what the exit probe found, one entry per return from main

    def log(self, name):
        with open(os.path.join(self.folder, name), encoding="utf-8", errors="replace") as f:
            return f.read()


class ToolCase(unittest.TestCase):
    tool_dir = None
    work = None

    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("KESTRIN_BUILD_DIR is not set")
        exit_probe.check_library()
        cls.tb = Testbed.from_env()
        cls.work = tempfile.mkdtemp(prefix="kestrin-e2e-")
        cls.tool_dir = os.path.join(cls.work, "tool")
        os.makedirs(cls.tool_dir)
        bin_dir = os.path.join(BUILD, "bin")
        for name in os.listdir(bin_dir):
            if name == "kestrin_tool" or (name.startswith("lib") and name.endswith(".so")):
                shutil.copy2(os.path.join(bin_dir, name), cls.tool_dir)
        archive = os.path.join(cls.work, "archive.zip")
        pack = os.path.join(SOURCE, "tools", "pack_archive.py")
        subprocess.run([sys.executable, pack, "--output", archive,
                        "kestrin_tool.msg=" + os.path.join(BUILD, "resources", "kestrin_tool.msg"),
                        "resource.xml=" + os.path.join(SOURCE, "resources", "resource.xml"),
                        "cert_bundle.pem=" + os.environ["KESTRIN_TESTBED_CA_BUNDLE"]], check=True)
        subprocess.run([sys.executable, pack, "--install", archive, "--dat",
                        os.path.join(cls.tool_dir, "kestrin_tool.dat")], check=True)
        cls.registry = os.path.join(cls.work, "registry")
        os.makedirs(cls.registry)

    @classmethod
    def tearDownClass(cls):
        if cls.work:
            shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.reset()

    def reset(self):
        self.tb.reset()
        self.configure()

    def configure(self, *scenarios, **settings):
        """The scenarios (each starting from the testbed's defaults) and then the settings; the
        second-factor code is always ours."""
        if scenarios:
            self.tb.scenario(*scenarios)
        changes = {"totp.code": CODE}
        changes.update({k.replace("__", "."): v for k, v in settings.items()})
        self.tb.set(changes)

    def run_tool(self, args, answers=(), env=None, tool=None, timeout=240, terminal=True, interrupt_at=None,
                 test_file_left=False, folder=None, act_at=None, open_files=None, pause_at=None, pause=0,
                 lookups_left=False):
        """Runs the tool in a fresh folder (or `folder`); `answers` are typed at the prompts of its terminal (a
        pty); None for an answer ends the input (Ctrl+D). With `interrupt_at` (a text), the
        interrupt key is typed on the terminal as soon as that text has appeared on standard
        output or the terminal; the run's `stopped` is then the time from the key to its end.
        `test_file_left`: the speed test's file is expected to stay in the storage (its deletion
        refused). `act_at`: a text and a function, called once that text has appeared (see
        run_on_terminal). `open_files` is the run's limit of open files (`ulimit -n`); once the text
        `pause_at` has appeared the run is stopped for `pause` seconds (SIGSTOP, then SIGCONT).
        `lookups_left`: the run may leave behind the name lookups it stopped waiting for at their
        deadline (the system's resolver cannot be stopped)."""
        folder = folder or tempfile.mkdtemp(prefix="run-", dir=self.work)
        tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
        probe = tmp + ".threads"
        environment = dict(os.environ)
        environment.update({"TMPDIR": tmp, "KESTRIN_REGISTRY_ROOT": self.registry})
        environment.update(env or {})
        environment = exit_probe.probed(environment, probe)
        result = pty_terminal.run_on_terminal([tool or os.path.join(self.tool_dir, "kestrin_tool")] + list(args),
                                              cwd=folder, env=environment, answers=answers, timeout=timeout,
                                              controlling=terminal, interrupt_at=interrupt_at, act_at=act_at,
                                              open_files=open_files, pause_at=pause_at, pause=pause)
        self.terminal = result.terminal.decode(errors="replace")
        run = Run(result.code, result.out.decode(errors="replace"), result.err.decode(errors="replace"), folder, tmp)
        run.threads_at_exit = exit_probe.take_report(probe).get("kestrin_tool", [])
        if interrupt_at is not None:
            self.assertIsNotNone(result.interrupted, "never saw %r:\n%s" % (interrupt_at, run.out))
            run.stopped = time.monotonic() - result.interrupted
        self.check_common(run, test_file_left, ended_at_once_allowed=interrupt_at is not None,
                          lookups_left=lookups_left)
        return run

    def check_common(self, run, test_file_left=False, ended_at_once_allowed=False, lookups_left=False):
        # Every thread of the tool has ended when its main returns. Only an interrupted run may
        # end without returning from main (at once, by _exit, when it cannot wait for the run), or
        # leave behind the thread of a name lookup it stopped waiting for (the system's resolver
        # cannot be stopped): its own, or libcurl's (named by the exit probe); so may a run whose
        # waits for a name's answer reached their deadline (`lookups_left`).
        threads = ["none" if (ended_at_once_allowed or lookups_left) and exit_probe.only_lookups_left(entry)
                   else entry for entry in run.threads_at_exit]
        if not (ended_at_once_allowed and not threads):
            self.assertEqual(threads, ["none"], run.out + run.err)
        for name in LOGS:
            self.assertTrue(os.path.exists(os.path.join(run.folder, name)), name)
        # The CA bundle's temporary folder is gone, and nothing else was left there.
        self.assertEqual(os.listdir(run.tmp), [])
        # Nothing of the speed test is left in the storage, unless its deletion was refused.
        left = [name for _, _, files in os.walk(os.environ["KESTRIN_TESTBED_DIR"]) for name in files
                if name == "TESTDATA.DAT"]
        self.assertEqual(left, ["TESTDATA.DAT"] if test_file_left else [])
        texts = [run.out, run.err] + [run.log(name) for name in LOGS]
        for secret in SECRETS + [CODE]:
            for text in texts:
                self.assertNotIn(secret, text)
        for secret in SECRETS:
            self.assertNotIn(secret, self.terminal)  # never echoed
        # Nor what is made of them: the access token (a JWT), the session cookie, private keys.
        for text in texts:
            for made in ["eyJ", "sid=", "PRIVATE KEY"]:
                self.assertNotIn(made, text)

    def assertBox(self, run, text, stream="out"):
        lines = (run.out if stream == "out" else run.err).splitlines()
        expected = box(text)
        for i in range(len(lines) - 4):
            if lines[i:i + 5] == expected:
                return
        self.fail("no box %r on standard %s:\n%s" % (text, stream, run.out))

    def assertNoBox(self, run, text):
        self.assertNotIn("# " + text + " #", run.out + run.err)

    def assertFileSizeIsWhatWasWritten(self, run):
        """How much the write phase gets done in its time depends on the machine's speed; what the
        run reports must match what it wrote: one dot per MiB, up to the test size limit (1 GiB
        with the testbed's 2 GB of free space). Answers the MiB written."""
        # A line said while a request keeps the test waiting stands on a line of its own.
        write = run.out.partition("Starting writing test...\r\n")[2].partition("Starting reading test...")[0]
        mib = sum(line.count(".") for line in write.splitlines() if re.fullmatch(r"\.*:?", line))
        self.assertTrue(1 <= mib <= 1024, run.out)
        self.assertIn("File size: %s\r\n" % ("1 GB" if mib == 1024 else "%d MB" % mib), run.out)
        return mib


class Scenarios(ToolCase):
    def test_happy_path_password(self):
        run = self.run_tool(["-u=" + LOGIN], answers=[PASSWORD])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Enter cloud account information", self.terminal)
        self.assertIn("Certificate is not specified", run.log("cvt_event.log"))  # level 1: log only
        self.assertNotIn("Certificate is not specified", run.out)
        for line in ["DC: https://dc1.kestrin.example", "Get a new certificate from the server",
                     "Attempt to use the certificate to connect to the cloud", "Starting writing test...",
                     "Attempt to delete the file TESTDATA.DAT from the cloud storage", "Exiting."]:
            self.assertIn(line, run.out)
        self.assertFileSizeIsWhatWasWritten(run)
        self.assertIn(".:\n", run.out)  # progress dots on standard output
        self.assertEqual(run.err, "")
        self.assertNoBox(run, KB_BOX)
        self.assertIn("Exiting.", run.log("cvt_event.log"))

    def test_no_folder_one_and_low_quota(self):
        self.configure("no-folder-one")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Cloud dir / contains", run.log("cvt_event.log"))
        self.assertNotIn("Cloud storage space info:", run.out)
        self.assertIn("Exiting.", run.out)

        self.reset()
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Speed test is skipped. Free space on storage is low", run.err)
        self.assertNotIn("Speed test is skipped", run.out)
        self.assertNotIn("Starting writing test", run.out)

    def test_storage_without_space(self):
        self.configure(storage__quota=0)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Total: 0\r\n", run.out)
        self.assertNotIn("Usage:", run.out)  # no percentage of nothing
        self.assertNotIn("nan", run.out.lower())
        self.assertIn("Speed test is skipped", run.err)

    def test_leftover_test_file_and_unlimited_storage(self):
        self.configure("leftover", "small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Found test file TESTDATA.DAT. Attempt to delete the it...", run.out)

        self.reset()
        self.configure("unlimited-quota", **{"storage__fail_op": "write"})  # the space report only
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 2, run.out + run.err)  # the failed write ends the test
        self.assertIn("Total: Unlimited\r\n", run.out)
        self.assertNotIn("Free:", run.out)
        self.assertNotIn("Usage:", run.out)

    def test_folders_and_file_names_that_are_no_utf8(self):
        # The tool copied to a folder whose name holds the byte 0xFF, a temporary folder and a
        # certificate file named the same way: the run passes and leaves nothing behind.
        self.configure("small-quota")
        copy = os.path.join(self.work, "toolcopy-\udcff")
        shutil.copytree(self.tool_dir, copy)
        odd_tmp = os.path.join(tempfile.mkdtemp(prefix="odd-", dir=self.work), "t\udcff")
        os.mkdir(odd_tmp)
        cert = os.path.join(copy, "c\udcff.pem")
        shutil.copy(os.environ["KESTRIN_TESTBED_ACCOUNT_CERT"], cert)
        try:
            run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=" + cert], tool=os.path.join(copy, "kestrin_tool"),
                                env={"TMPDIR": odd_tmp})
            self.assertEqual(run.code, 0, run.out + run.err)
            # The console shows the name's bytes as they are (read back here with U+FFFD for 0xFF).
            self.assertIn("Using certificate " + cert.replace("\udcff", "\ufffd"), run.out)
            self.assertIn("Cloud storage space info:", run.out)
            self.assertEqual(os.listdir(odd_tmp), [])
        finally:
            shutil.rmtree(copy)

    def test_wrong_password(self):
        self.configure("wrong-password")
        run = self.run_tool(["-u=" + LOGIN, "-c=none"], answers=["not-the-password"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertBox(run, "The provided credentials are invalid. Please check input values")
        self.assertIn("0x64000b", run.err.lower())  # the error chain goes to standard error

    def test_second_factor(self):
        self.configure("2fa", "small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-c=none"], answers=[PASSWORD, CODE])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("2FA is enabled.", run.out)
        self.assertIn("Enter the 6-digit code displayed on your authenticator app", self.terminal)
        self.assertIn("Certificate checks are skipped", run.err)

        cert = os.environ["KESTRIN_TESTBED_ACCOUNT_CERT"]
        run = self.run_tool(["-u=" + LOGIN, "-c=" + cert], answers=[PASSWORD, CODE])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Using certificate " + cert, run.out)
        self.assertIn("Cloud storage space info:", run.out)

        # No -c: the agent's certificate is used, and there is no agent.
        run = self.run_tool(["-u=" + LOGIN], answers=[PASSWORD, CODE])
        self.assertEqual(run.code, 6, run.out + run.err)
        self.assertBox(run, "No speetest done because agent is not installed and 2FA is enabled. Please install "
                            "agent on this machine or provide path to certificate with -c argument")

    def test_second_factor_with_an_agent_key_but_no_account(self):
        self.configure("2fa")
        # The agent's key exists but holds no account subkey: no certificate, as without the key.
        key = os.path.join(self.registry, "HKLM", "SOFTWARE", "Quorvel", "Salvindo", "Settings", "OnlineBackup",
                           "Default")
        os.makedirs(key)
        try:
            run = self.run_tool(["-u=" + LOGIN], answers=[PASSWORD, CODE])
        finally:
            shutil.rmtree(os.path.join(self.registry, "HKLM"))
        self.assertEqual(run.code, 6, run.out + run.err)
        self.assertIn("0x640012", run.err.lower())
        self.assertIn("0x64000d", run.err.lower())

    def test_code_rejected(self):
        self.configure("totp-rejected")
        run = self.run_tool(["-u=" + LOGIN, "-c=none"], answers=[PASSWORD, CODE])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)

    def test_token_flow(self):
        self.configure("small-quota")
        mark = self.tb.mark()
        # Verbose: level-1 lines reach the console and the transport's trace reaches cvt_curl.log
        # (without the token, which every case checks). The REST host given as a URL is still
        # checked as the "web" server by its name.
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-v", "-h=https://api.kestrin.example/"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Certificate is not specified, so using 'auto' value for certificate", run.out)
        self.assertIn("Check for api.kestrin.example:443 (web)...OK", run.out)
        self.assertNotEqual(run.log("cvt_curl.log"), "")
        self.assertIn("token mode", run.out)
        self.assertNotIn("Password:", self.terminal)
        hosts = self.tb.requests(since=mark, service="dc", path="/api/1/users/self/hosts")
        self.assertTrue(hosts)
        self.assertEqual(hosts[-1]["auth"]["scheme"], "Bearer")
        account = [r for r in self.tb.requests(since=mark, service="api") if r.get("path") == "/api/1/rpc"]
        self.assertTrue(account)
        self.assertEqual(account[-1]["auth"]["scheme"], "Bearer")
        registration = [r for r in self.tb.requests(since=mark, service="reg") if r.get("method") == "POST"]
        self.assertTrue(registration)
        for record in registration:
            self.assertFalse(record.get("auth"))
        self.assertFalse(self.tb.problems())

    def test_storage_port_closed(self):
        self.configure("storage-down")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...FAILED", run.out)
        self.assertIn("\t127.0.0.13 FAILED", run.out)
        self.assertBox(run, "Can't connect to storage server 127.0.0.13:443. Please unblock 127.0.0.13:443 in firewall")
        self.assertBox(run, "Can't connect to some servers, see above error messages for details.")

    def test_storage_half(self):
        self.configure("storage-half", "small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("(storage)...passed with warnings", run.out)
        self.assertBox(run, "Can't connect to storage server 127.0.0.31:443. Please unblock 127.0.0.31:443 in firewall")

    def test_one_rpc_server_closed(self):
        self.configure("rpc-down")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertBox(run, "Can't connect to rpc server 127.0.0.14:443. Please unblock 127.0.0.14:443 in firewall")
        self.assertIn("Check connection to rpc.kestrin.example:443  using system certificate store...failed", run.out)
        self.assertNoBox(run, KB_BOX)

    def test_an_ipv6_address_is_named_in_brackets(self):
        # A listed server whose name resolves to ::1 alone, on a port nothing listens on there:
        # every text that joins its address or name with the port names one host and one port. The
        # REST host, checked as "web", is reached: the run goes on.
        self.configure(hosts__list=[{"host": "storage.kestrin.example", "name": "storage", "port": 443},
                                    {"host": "closed6.kestrin.example", "name": "rpc", "port": 8444}])
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Check for closed6.kestrin.example:8444 (rpc)...FAILED", run.out)
        self.assertIn("\t::1 FAILED", run.out)
        self.assertBox(run, "Can't connect to rpc server [::1]:8444. Please unblock [::1]:8444 in firewall")
        self.assertNotIn("::1:8444", run.out.replace("[::1]:8444", ""))
        self.assertIn("# Can't connect to rpc server [::1]:8444. Please unblock [::1]:8444 in firewall #",
                      run.log("cvt_event.log"))

    def test_a_proxy_given_as_an_ipv6_address_is_named_in_brackets(self):
        # -x names the proxy by an IPv6 address on which nothing listens: libcurl is given it as
        # one host and one port, and the box names it so.
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://[::1]:8444"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to api.kestrin.example:443 using proxy [::1]:8444. Please "
                            "unblock api.kestrin.example:443 and [::1]:8444 in firewall")
        self.assertNotIn("::1:8444", (run.out + run.err).replace("[::1]:8444", ""))

    def test_a_proxy_given_by_an_ipv6_address_with_a_zone_name(self):
        # -x names the proxy by ::1 and the zone "lo" by its name: libcurl reads the name, and the
        # TCP checks reach the proxy as well (the C library reads a zone's name only for a
        # link-local address). A relay on ::1 hands each connection to the testbed's proxy.
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("::1", 0))
        listener.listen(16)
        listener.settimeout(0.2)
        port = listener.getsockname()[1]
        done = threading.Event()
        accepted = []

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                for end in (source, sink):
                    try:
                        end.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        def serve():
            pumps = []
            while not done.is_set():
                try:
                    client, _ = listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                accepted.append(client)
                upstream = socket.create_connection(("127.0.0.20", 3128), timeout=10)
                accepted.append(upstream)
                upstream.settimeout(None)
                client.settimeout(None)
                for a, b in ((client, upstream), (upstream, client)):
                    thread = threading.Thread(target=pump, args=(a, b), daemon=True)
                    thread.start()
                    pumps.append(thread)
            for thread in pumps:
                thread.join(10)
            for end in accepted:
                end.close()

        server = threading.Thread(target=serve)
        server.start()
        self.addCleanup(server.join, 15)
        self.addCleanup(done.set)
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", "-x=http://[::1%%lo]:%d" % port])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Using proxy server [::1%%lo]:%d." % port, run.out)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
        self.assertNotIn("Failed to resolve the proxy address", run.out + run.err + run.log("cvt_event.log"))
        self.assertTrue(accepted)

    def test_a_proxy_named_in_another_script(self):
        # -x names the proxy as the user writes its name: the TCP checks and libcurl reach it by the
        # name's ASCII form, and the lines show both forms.
        self.configure("small-quota")
        mark = self.tb.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", "-x=http://pr\u00f6xy.kestrin.example:3128"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Using proxy server pr\u00f6xy.kestrin.example:3128 (xn--prxy-6qa.kestrin.example).", run.out)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
        self.assertIn("Certificate checks are skipped", run.out + run.err)
        connects = [r for r in self.tb.requests(since=mark, service="proxy") if r.get("method") == "CONNECT"]
        self.assertIn("api.kestrin.example:443", [r["target"] for r in connects])

    def test_backup_server_gets_the_tcp_check_only(self):
        self.configure("small-quota")
        mark = self.tb.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Check for backup.kestrin.example:443 (backup_server)...OK", run.out)
        self.assertNotIn("Check connection to backup.kestrin.example", run.out)
        self.assertIn("Check connection to rpc.kestrin.example:443  using system certificate store...", run.out)
        # A request reaches the service only through the HTTPS check (the TCP check sends nothing).
        self.assertTrue([r for r in self.tb.requests(since=mark, service="rpc") if "method" in r])
        self.assertEqual([r for r in self.tb.requests(since=mark, service="backup") if "method" in r], [])

    def test_unresolvable_server(self):
        # Among other rpc servers that are reached: the run goes on, and the console names the
        # name that does not resolve.
        dns_box = "Can't resolve host nohost.invalid. Please check DNS settings"
        self.configure("unresolvable-host")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("ERROR: Can't resolve nohost.invalid", run.err)
        self.assertBox(run, dns_box)
        self.assertIn("# " + dns_box + " #", run.log("cvt_event.log"))
        # The only storage server: nothing of its kind is reached, so the check fails as unreachable.
        self.reset()
        self.configure(hosts__list=[{"host": "nohost.invalid", "name": "storage", "port": 443},
                                    {"host": "rpc.kestrin.example", "name": "rpc", "port": 443}])
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, dns_box)
        self.assertBox(run, "Can't connect to some servers, see above error messages for details.")

    def test_no_storage_entry(self):
        self.configure("no-storage-entry")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Failed to find any registered storage server for this account.", run.err)

    def test_host_list_503(self):
        self.configure("hosts-503")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to the host")

    def test_connection_advice(self):
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-h=nohost.invalid"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't resolve host nohost.invalid. Please check DNS settings")

        self.reset()
        self.configure("rest-down")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to api.kestrin.example:443. Please unblock "
                            "api.kestrin.example:443 in firewall")

        # A firewall that drops the REST host's packets: no connection within the connect time-out
        # is the host not reached, as a refusal is.
        self.reset()
        self.tb.drop("127.0.0.10:443")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to api.kestrin.example:443. Please unblock "
                            "api.kestrin.example:443 in firewall")

        self.reset()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=noproxy.invalid:3128"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertIn("Using proxy server noproxy.invalid:3128.", run.out)
        self.assertBox(run, "Can't connect to proxy server noproxy.invalid:3128. Please check that proxy server "
                            "is not blocked by firewall and name of proxy server is resolved")

    def test_rest_host_that_never_answers_tls(self):
        # The REST host takes the TCP connection and never answers the TLS greeting (the fault
        # proxy passes the client's first byte on and then moves nothing): the host was not
        # reached within the connect time-out, as one whose packets are dropped, not a transfer
        # that failed once connected.
        host = "storage-faults.kestrin.example"
        self.configure(faults__stall_up_after=1, faults__stall_times=100, faults__stall_hold=120)
        mark = self.tb.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-h=" + host])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to %s:443. Please unblock %s:443 in firewall" % (host, host))
        stalled = [r for r in self.tb.requests(since=mark, service="faults") if r.get("event") == "stalled"]
        self.assertTrue(stalled)
        self.assertEqual({r["up"] for r in stalled}, {1})

    def test_rest_host_with_a_trailing_blank(self):
        # "-h=host:443 " as a script may pass it: the blanks around the text are trimmed before
        # use, so the run is the one without them.
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-h=api.kestrin.example:443 "])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Check for api.kestrin.example:443 (web)...OK", run.out)
        self.assertNoBox(run, KB_BOX)

    def test_the_port_the_rest_host_names_is_the_port_checked(self):
        # Nothing listens on port 8443 of the REST host: the run fails there, and does not pass
        # by reaching port 443 instead.
        mark = self.tb.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-h=https://api.kestrin.example:8443"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to api.kestrin.example:8443. Please unblock "
                            "api.kestrin.example:8443 in firewall")
        self.assertEqual([r for r in self.tb.requests(since=mark, service="api") if "method" in r], [])

    def test_a_listed_port_above_65535_is_refused_and_named(self):
        self.configure(hosts__list=[{"host": "storage.kestrin.example", "name": "storage", "port": 70000},
                                    {"host": "rpc.kestrin.example", "name": "rpc", "port": 443}])
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example (storage)...FAILED: the server list gives the port "
                      "70000, which is no TCP port (1 to 65535)", run.err)
        self.assertIn("Check for rpc.kestrin.example:443 (rpc)...OK", run.out)
        # Never taken modulo 65536 (70000 - 65536 = 4464), and no firewall advice for it.
        for text in [run.out, run.err, run.log("cvt_event.log")]:
            self.assertNotIn("4464", text)
            self.assertNotIn(":70000", text)
        self.assertNotIn("Please unblock", run.out + run.err)

    def test_through_the_proxy_with_credentials(self):
        # Scheme names in any case: the list key and the scheme before the user name.
        for option in ("-x=http://proxyuser:%s@proxy.kestrin.example:3128",
                       "-x=HTTPS=HTTP://proxyuser:%s@proxy.kestrin.example:3128"):
            with self.subTest(option=option):
                self.reset()
                self.configure("proxy-auth", "small-quota")
                mark = self.tb.mark()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, option % PROXY_PASSWORD])
                self.assertEqual(run.code, 0, run.out + run.err)
                self.assertIn("Using proxy server proxy.kestrin.example:3128.", run.out)
                self.assertTrue(self.tb.requests(since=mark, service="proxy"))

    def test_account_and_registration_failures(self):
        for scenario in ["bad-credentials", "reg-fault", "reg-one-cert"]:
            with self.subTest(scenario):
                self.reset()
                self.configure(scenario)
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertBox(run, KB_BOX)
                if scenario == "reg-one-cert":
                    self.assertIn("0x2720137", run.err.lower())

    def test_speed_test_write_failure_removes_the_test_file(self):
        self.configure(**{"storage__fail_op": "write", "storage__fail_after": 5})
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Starting writing test...", run.out)
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertIn("0x25e0019", run.err.lower())
        self.assertBox(run, KB_BOX)

    def test_a_failure_right_after_the_test_file_was_made_deletes_it(self):
        # The storage makes the file and then fails the query of its size (the file is locked by
        # the tool then): the run fails, but the file is closed and deleted first. A creation that
        # the storage refuses leaves nothing, and nothing is named as left.
        for operation in ["fstat", "open"]:
            with self.subTest(operation=operation):
                self.reset()
                self.configure(**{"storage__fail_op": operation})
                mark = self.tb.mark()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertIn("Create temporary file on cloud storage...", run.out)
                self.assertNotIn("Create temporary file on cloud storage...OK", run.out)
                self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                self.assertNotIn("could not be deleted", run.err)
                self.assertBox(run, KB_BOX)
                self.assertTrue(self.tb.requests(since=mark, service="storage", path="/vxs/1/" + operation,
                                                 status=500))

    def test_speed_test_clean_up_refused_is_reported(self):
        # The deletion refused, or the closing of the file (which keeps it locked, so the deletion
        # is refused in turn): the user is told on the console and in the event log, and the run
        # ends as it would have.
        line = "TESTDATA.DAT could not be deleted from the cloud storage: "
        for operation in ["unlink", "close"]:
            with self.subTest(operation=operation):
                self.reset()
                self.configure(**{"storage__fail_op": operation})
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], test_file_left=True)
                self.assertEqual(run.code, 0, run.out + run.err)
                self.assertFileSizeIsWhatWasWritten(run)
                self.assertIn(line, run.err)
                self.assertIn(line, run.log("cvt_event.log"))
                self.assertNoBox(run, KB_BOX)

    def test_skipped_speed_test_says_why(self):
        for settings, why in [({"storage__fail_op": "list", "storage__fail_after": 1}, "could not be listed: "),
                              ({"storage__folder_one": False}, "could not be opened: ")]:
            with self.subTest(why=why):
                self.reset()
                self.configure(**settings)
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
                self.assertEqual(run.code, 0, run.out + run.err)
                self.assertIn("Speed test is skipped: the folder '1' of the cloud storage " + why, run.err)
                self.assertIn("Speed test is skipped", run.log("cvt_event.log"))
                self.assertNotIn("Starting speed test", run.out)

    def test_host_list_with_a_port_as_text(self):
        self.configure(hosts__list=[{"host": "rpc.kestrin.example", "name": "rpc", "port": "443"}])
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertNotIn("Check for", run.out)

    def test_password_prompt_cancelled(self):
        run = self.run_tool(["-u=" + LOGIN], answers=[None])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertBox(run, "You press cancel in the password dialog. Please enter password and press OK next time.")
        self.assertNotIn("DC:", run.out)

    def test_certificate_export(self):
        self.configure("small-quota")
        export = tempfile.mkdtemp(prefix="export-", dir=self.work)
        # An existing link of that name is replaced, never followed.
        victim = os.path.join(self.work, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        os.symlink(victim, os.path.join(export, "cert1.crt"))
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env={"CVT_CERT_EXPORT_DIR": export})
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("!!!! Enviroment variable CVT_CERT_EXPORT_DIR is set. !!!!\n", run.out)
        self.assertIn("!!!! Certificate files will be saved to " + export + ". !!!!\n", run.out)
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched")
        keys = []
        for name in ["cert1.crt", "cert2.crt"]:
            path = os.path.join(export, name)
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            with open(path) as f:
                text = f.read()
            self.assertIn("-----BEGIN CERTIFICATE-----", text)
            self.assertIn("PRIVATE KEY-----", text)
            key = subprocess.run(["openssl", "pkey", "-pubout"], input=text, capture_output=True, text=True).stdout
            cert = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=text, capture_output=True,
                                  text=True).stdout
            self.assertEqual(key, cert)
            keys.append(key)
        self.assertEqual(keys[0], keys[1])

    def test_missing_runtime_library(self):
        broken = tempfile.mkdtemp(prefix="broken-", dir=self.work)
        for name in os.listdir(self.tool_dir):
            if name != "libqelt_io.so":
                shutil.copy2(os.path.join(self.tool_dir, name), broken)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], tool=os.path.join(broken, "kestrin_tool"))
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Fail to load" + os.path.join(broken, "libqelt_io.so"), run.out)

    def test_no_terminal_for_the_password(self):
        run = self.run_tool(["-u=" + LOGIN], terminal=False)
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        # What the prompt needs is the error (standard error and the event log), and no internal
        # error or unsupported request behind it.
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn("0x640015: " + NO_TERMINAL, text)
            self.assertNotIn("Internal error", text)
            self.assertNotIn("not supported", text)
        self.assertNotIn(NO_TERMINAL, run.out)

    def test_storage_protocol_version_two(self):
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", "-v2"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Using storage protocol version 2.", run.out)

    def test_command_line_failures(self):
        run = self.run_tool([])
        self.assertEqual(run.code, 1)
        self.assertIn("User is not specified", run.err)
        self.assertIn("Usage: -u=<login>", run.out)

    def test_a_rest_host_the_tool_would_read_otherwise_than_libcurl_is_a_command_line_error(self):
        # -h is read by -x's reader and spoken to by https only: a bare IPv6 address (read as a host
        # and a port), no host, a "/" before the host, another scheme or a port that is no port ends
        # with 1, naming -h and the fault, never the value (it may hold a password), and nothing is
        # sent anywhere.
        for value, fault in (("fd00::13", "host: not a host name"), ("https://:8443", "host: no host is given"),
                             ("//api.kestrin.example", "host: a \"/\" before the host"),
                             ("/api.kestrin.example", "host: a \"/\" before the host"),
                             ("http://api.kestrin.example", "scheme: the service is reached by https only"),
                             ("https://u:s3cret@api.kestrin.example:65536", "port: not a number from 1 to 65535")):
            with self.subTest(value=value):
                mark = self.tb.mark()
                folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
                env = dict(os.environ, TMPDIR=folder, KESTRIN_REGISTRY_ROOT=self.registry)
                result = subprocess.run([os.path.join(self.tool_dir, "kestrin_tool"), "-u=" + LOGIN, "-t=" + TOKEN,
                                         "-h=" + value], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60)
                out, err = result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, 1, out + err)
                self.assertIn("Error 0xa: Failed to parse command line.", out)
                self.assertIn("| option: h\n", out)
                self.assertIn("| " + fault, out)
                self.assertIn("Usage: -u=<login>", out)
                self.assertNotIn("s3cret", out + err)
                # Refused before the run: no log and nothing sent.
                self.assertEqual(os.listdir(folder), [])
                self.assertEqual(self.tb.requests(since=mark), [])


class Crashes(ToolCase):
    """A crash of the tool (a fatal signal) removes its temporary folder, the CA bundle's, on its
    way out, and ends as the signal does, after the storage runtime's report of it."""

    def crash(self, signal_number, delayed, waiting_text):
        """Runs the tool with the service `delayed` answering late, sends it the signal once
        `waiting_text` is on its standard output (and its bundle's folder made); answers the exit
        code, the outputs and the run's temporary folder."""
        self.configure(**{"delay__" + delayed: 20.0})
        folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
        environment = dict(os.environ)
        environment.update({"TMPDIR": tmp, "KESTRIN_REGISTRY_ROOT": self.registry})
        process = subprocess.Popen([os.path.join(self.tool_dir, "kestrin_tool"), "-u=" + LOGIN, "-t=" + TOKEN],
                                   cwd=folder, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        outputs = {"out": b"", "err": b""}

        def collect(stream, key):
            for chunk in iter(lambda: stream.read1(4096), b""):
                outputs[key] += chunk
        readers = [threading.Thread(target=collect, args=(process.stdout, "out")),
                   threading.Thread(target=collect, args=(process.stderr, "err"))]
        for reader in readers:
            reader.start()
        try:
            def made():
                return [name for name in os.listdir(tmp)
                        if os.path.exists(os.path.join(tmp, name, "cert_bundle.pem"))]
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and (waiting_text.encode() not in outputs["out"] or not made()):
                time.sleep(0.05)
            self.assertIn(waiting_text, outputs["out"].decode(errors="replace"))
            self.assertEqual(len(made()), 1, os.listdir(tmp))
            process.send_signal(signal_number)
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            for reader in readers:
                reader.join()
        return process.returncode, outputs["out"].decode(errors="replace"), outputs["err"].decode(errors="replace"), tmp

    def test_a_crash_removes_the_temporary_folder(self):
        cases = [(signal.SIGSEGV, "SIGSEGV", "dc", "DC: https://dc1.kestrin.example"),
                 (signal.SIGABRT, "SIGABRT", "dc", "DC: https://dc1.kestrin.example"),
                 (signal.SIGBUS, "SIGBUS", "storage", "Attempt to use the certificate to connect to the cloud")]
        for signal_number, name, delayed, waiting_text in cases:
            with self.subTest(signal=name, waiting_on=delayed):
                self.reset()
                code, out, err, tmp = self.crash(signal_number, delayed, waiting_text)
                self.assertEqual(code, -signal_number, out + err)
                # The signal went on to the storage runtime's report.
                self.assertIn("qelt: fatal signal " + name, err)
                self.assertEqual(os.listdir(tmp), [])


class MachineHints(ToolCase):
    """What the machine has or does that the tool does not use, said on a line of its own (standard
    error and cvt_event.log), with the exit code and the boxes as they were."""

    ENV_PROXY = "http://envuser:" + PROXY_PASSWORD + "@proxy.kestrin.example:3128"
    ENV_PROXY_NOTE = ("Note: the environment variable %s names the proxy http://proxy.kestrin.example:3128, which "
                      "this tool does not use: it uses only the proxy given with -x. If this network needs that "
                      "proxy, give it with -x=http://proxy.kestrin.example:3128 (its user and password too: "
                      "-x=[protocol://]user:password@proxyhost[:port]).")

    def assertErrorLine(self, run, line):
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(line, text)
        self.assertNotIn(line, run.out)

    def test_a_proxy_in_the_environment_is_named_when_a_check_fails(self):
        clean = {name: "" for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
        self.configure("rest-down")
        for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "All_Proxy"):
            with self.subTest(variable=name):
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=dict(clean, **{name: self.ENV_PROXY}))
                self.assertEqual(run.code, 4, run.out + run.err)
                self.assertBox(run, "Can't connect to api.kestrin.example:443. Please unblock "
                                    "api.kestrin.example:443 in firewall")
                self.assertErrorLine(run, self.ENV_PROXY_NOTE % name)
                for text in (run.out, run.err, run.log("cvt_event.log")):
                    self.assertNotIn("envuser", text)
        # The REST call failed in transport without an exit code of its own for it (a filter that
        # cuts the TLS connection to the REST host: exit 2): the same line.
        self.reset()
        self.configure(tls_cut__api=True)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=dict(clean, https_proxy=self.ENV_PROXY))
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("0x2470001", run.err.lower())
        self.assertErrorLine(run, self.ENV_PROXY_NOTE % "https_proxy")
        # The storage not reached (the TCP checks): the same line.
        self.reset()
        self.configure("storage-down")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=dict(clean, https_proxy=self.ENV_PROXY))
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertErrorLine(run, self.ENV_PROXY_NOTE % "https_proxy")
        # No line without the variable, with -x given, or when nothing failed.
        self.reset()
        self.configure("rest-down")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=clean)
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertNotIn("Note: the environment variable", run.out + run.err)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=noproxy.invalid:3128"],
                            env=dict(clean, https_proxy=self.ENV_PROXY))
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertNotIn("Note: the environment variable", run.out + run.err)
        self.reset()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], env=dict(clean, https_proxy=self.ENV_PROXY))
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("Note: the environment variable", run.out + run.err)

    def test_an_option_pasted_with_a_dash_like_character_is_named_and_skipped(self):
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "\u2013c=none", "\u00adp=" + PASSWORD,
                             "\ufe58x=pu:" + PROXY_PASSWORD + "@proxy.kestrin.example:3128"])
        # The run goes on as without them: the whole "auto" path, no proxy.
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("Certificate checks are skipped", run.out + run.err)
        self.assertNotIn("Using proxy server", run.out)
        self.assertIn("Cloud storage space info:", run.out)
        for shown in ("\u2013c=none", "\u00adp=***", "\ufe58x=pu:***@proxy.kestrin.example:3128"):
            self.assertErrorLine(run, "Warning: the argument \"%s\" is skipped: it begins with U+%04X, a dash-like "
                                      "character (pasted from a document?), where an option begins with \"-\" or "
                                      "\"/\"; type the option again with \"-\" to use it." % (shown, ord(shown[0])))
        self.assertEqual(run.err.count("Warning: the argument"), 3, run.err)
        # An argument the tool skips that begins otherwise gets no warning.
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", "report.txt"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("Warning: the argument", run.out + run.err)

    def test_a_folder_the_tool_cannot_write_is_named_on_the_console(self):
        # The run's folder mounted read-only (for root too) in a mount namespace of the run's own.
        folder = tempfile.mkdtemp(prefix="readonly-", dir=self.work)
        tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
        script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" && shift && exec "$@"'
        env = dict(os.environ, TMPDIR=tmp, KESTRIN_REGISTRY_ROOT=self.registry)
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", folder,
                                 os.path.join(self.tool_dir, "kestrin_tool"), "-u=" + LOGIN, "-t=" + TOKEN, "-c=none"],
                                env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        out, err = result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 0, out + err)
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(err.count("Warning: the log"), 1, err)
        self.assertIn("Warning: the log cvt_event.log cannot be written in the folder %s (Read-only file system): the "
                      "run goes on without its logs. Run the tool from a folder you can write to keep them.\n"
                      % folder, err.replace("\r\n", "\n"))
        self.assertIn("Certificate checks are skipped", err)
        self.assertNotIn(TOKEN, out + err)
        # A folder the tool can write: no such line.
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("Warning: the log", run.out + run.err)

    # The last line of a run with -c=none.
    LAST_CHECK = "Check for api.kestrin.example:443 (web)...OK"

    def start_waiting_at_the_password(self, folder):
        """A run of the tool in `folder` that has set up its logs and waits at its password prompt:
        answers the process and its terminal's master end (Ctrl+D there ends the run)."""
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        environment = dict(os.environ, TMPDIR=tempfile.mkdtemp(prefix="tmp-", dir=self.work),
                           KESTRIN_REGISTRY_ROOT=self.registry)
        try:
            process = subprocess.Popen([os.path.join(self.tool_dir, "kestrin_tool"), "-u=" + LOGIN, "-c=none"],
                                       cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       preexec_fn=own_terminal, pass_fds=(slave,))
        finally:
            os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        shown = b""
        deadline = time.monotonic() + 60
        while pty_terminal.PROMPT not in shown and time.monotonic() < deadline:
            if select.select([master], [], [], 1)[0]:
                shown += os.read(master, 4096)
        self.assertIn(pty_terminal.PROMPT, shown)
        return process, master

    def assertHeldLogsNamed(self, run):
        """Each log, once, on standard error (where no log of the run could say it)."""
        for name in LOGS:
            self.assertEqual(run.err.count(HELD_LOG % (name, run.folder)), 1, run.err)
        self.assertEqual(run.err.count("Warning: the log"), len(LOGS), run.err)
        self.assertNotIn("Warning: the log", run.out)

    def test_a_second_run_in_the_same_folder_names_the_logs_the_first_holds(self):
        # The first run has its logs and waits at its password prompt; the second, started in the
        # same folder meanwhile, gets none of them: it names each on the console, once, and ends as
        # it would alone.
        self.configure("small-quota")
        folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        first, master = self.start_waiting_at_the_password(folder)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], folder=folder)
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn(self.LAST_CHECK, run.out)
        self.assertHeldLogsNamed(run)
        # The logs stayed the first run's: none of the second's lines is there.
        self.assertNotIn(self.LAST_CHECK, run.log("cvt_event.log"))
        os.write(master, b"\x04")
        first.wait(timeout=60)
        self.assertEqual(run.log("cvt_event.log").count("Connection verification tool"), 1)
        # Alone in a folder, a run says nothing of its logs.
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], folder=folder)
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("Warning: the log", run.out + run.err)
        self.assertIn(self.LAST_CHECK, run.log("cvt_event.log"))

    def test_a_second_run_names_the_logs_of_a_first_run_killed_after_it_rotated_one(self):
        # The first run's event log one record short of its size bound: its first lines rotate it,
        # and it waits at its password prompt. It is killed (SIGKILL) while the second run, started
        # in the same folder, waits at its own: the second named the logs the first held, and
        # writes its later lines into them; the rotation left its two generations and nothing else.
        self.configure("small-quota")
        folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        with open(os.path.join(folder, "cvt_event.log"), "w") as log:
            log.write(("x" * 99 + "\n") * (0x100000 // 100))
        first, _ = self.start_waiting_at_the_password(folder)
        self.assertTrue(os.path.exists(os.path.join(folder, "cvt_event.log.bak")))

        def kill_first():
            first.kill()
            first.wait(timeout=60)

        run = self.run_tool(["-u=" + LOGIN, "-c=none"], answers=[PASSWORD], folder=folder,
                            act_at=(pty_terminal.PROMPT.decode(), kill_first))
        self.assertEqual(first.wait(timeout=60), -signal.SIGKILL)
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertHeldLogsNamed(run)
        self.assertIn(self.LAST_CHECK, run.log("cvt_event.log"))
        self.assertEqual(sorted(name for name in os.listdir(folder) if name.startswith("cvt_")),
                         sorted(LOGS + ["cvt_event.log.bak"]))

    def test_a_run_killed_in_the_middle_of_a_rotation_loses_no_log_of_the_next_run(self):
        # The first run's event log one record short of its size bound, and the first run killed
        # (SIGKILL, by the exit probe) at one step of the rotation its first lines make: right
        # after the log took its backup's name too, or with its new file made and locked, right
        # before that file takes the log's name. The next run in the folder finds every log free
        # and says nothing of them; the old log is whole as the backup, the next run's lines in
        # the log, and no other file is left.
        self.configure("small-quota")
        seed = ("x" * 99 + "\n") * (0x100000 // 100)
        for step in ("link:cvt_event.log.bak", "rename:cvt_event.log.new"):
            with self.subTest(killed_at=step):
                folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
                event_log = os.path.join(folder, "cvt_event.log")
                with open(event_log, "w") as log:
                    log.write(seed)
                environment = dict(os.environ, TMPDIR=tempfile.mkdtemp(prefix="tmp-", dir=self.work),
                                   KESTRIN_REGISTRY_ROOT=self.registry, KESTRIN_KILL_AT=step)
                first = subprocess.run([os.path.join(self.tool_dir, "kestrin_tool"), "-u=" + LOGIN, "-c=none"],
                                       cwd=folder, env=exit_probe.probed(environment, os.devnull),
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
                self.assertEqual(first.returncode, -signal.SIGKILL, first.stdout + first.stderr)
                # Killed where it was meant to be: the old log under both names, and the new file
                # made or not yet.
                self.assertTrue(os.path.samefile(event_log, event_log + ".bak"))
                self.assertEqual(os.path.exists(event_log + ".new"), step.startswith("rename:"))
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], folder=folder)
                self.assertEqual(run.code, 0, run.out + run.err)
                self.assertNotIn("Warning: the log", run.out + run.err)
                self.assertEqual(sorted(name for name in os.listdir(folder) if name.startswith("cvt_")),
                                 sorted(LOGS + ["cvt_event.log.bak"]))
                with open(event_log + ".bak", encoding="utf-8", errors="replace") as backup:
                    old = backup.read()
                self.assertTrue(old.startswith(seed), old[:200])
                self.assertGreater(len(old), 0x100000)
                self.assertNotIn(self.LAST_CHECK, old)
                self.assertIn(self.LAST_CHECK, run.log("cvt_event.log"))
                self.assertNotIn("x" * 99, run.log("cvt_event.log"))

    def test_certificate_mode_auto_with_a_second_factor_says_what_it_needs(self):
        self.configure("2fa")
        run = self.run_tool(["-u=" + LOGIN, "-c=auto"], answers=[PASSWORD, CODE])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("2FA is enabled.", run.out)
        self.assertBox(run, KB_BOX)
        self.assertErrorLine(run, AUTO_WITH_SECOND_FACTOR)
        # A password refused without a second factor is no such case.
        self.reset()
        self.configure(account__status="BadCredentials")
        run = self.run_tool(["-u=" + LOGIN, "-c=auto"], answers=[PASSWORD])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertNotIn(AUTO_WITH_SECOND_FACTOR, run.out + run.err)


class SecretForms(ToolCase):
    """Every form a secret takes on the command line (secret_forms.py): nowhere in the output, the
    logs or the temporary folder, whether the tool refuses the command line (no logs then) or runs."""

    def test_no_secret_in_any_output_or_log_whatever_its_form(self):
        for name, args, secrets, _ in secret_forms.ROWS:
            with self.subTest(form=name):
                self.reset()
                self.configure("token-rejected")
                folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
                tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
                env = dict(os.environ, TMPDIR=tmp, KESTRIN_REGISTRY_ROOT=self.registry)
                result = subprocess.run([os.path.join(self.tool_dir, "kestrin_tool")] + args, cwd=folder,
                                        env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
                out, err = result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")
                self.assertNotEqual(result.returncode, 0, out + err)
                texts = [out, err]
                for log in os.listdir(folder):
                    with open(os.path.join(folder, log), encoding="utf-8", errors="replace") as f:
                        texts.append(f.read())
                self.assertEqual(secret_forms.leaks(secrets, texts), [])
                self.assertEqual([text for text in texts if secret_forms.HOST_USER in text], [])
                self.assertEqual(os.listdir(tmp), [])


class StorageAnswers(ToolCase):
    """Answers of the storage server that no reader can take end the tool like any storage error."""

    def test_unreadable_answers_are_ordinary_storage_errors(self):
        # The home's stat, the listing and the space query, each with an unreadable success and
        # an unreadable failure answer.
        for op, mode, status in (("stat", "deep", 0), ("list", "not-object", 0), ("space", "deep", 0),
                                 ("space", "wrong-types", 500), ("stat", "truncated", 500)):
            with self.subTest(op=op, mode=mode, status=status):
                self.reset()
                self.configure(storage__bad_answer=mode, storage__bad_answer_op=op,
                               storage__bad_answer_status=status)
                mark = self.tb.mark()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertNotIn("terminate called", run.err)
                self.assertBox(run, KB_BOX)
                self.assertTrue(self.tb.requests(since=mark, service="storage", bad_answer=mode))


def settled(read, expected=()):
    """A proxy notes a tunnel when it ends, which may be just after the run, and later still when
    the machine keeps the proxy waiting: waits until the tunnels `read` answers hold those
    `expected` and have then stayed the same for a while (at most 10 s each); answers them."""
    tunnels = read()
    deadline = time.monotonic() + 10
    while any(tunnel not in tunnels for tunnel in expected) and time.monotonic() < deadline:
        time.sleep(0.05)
        tunnels = read()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.3)
        current = read()
        if current == tunnels:
            break
        tunnels = current
    return tunnels


# The accounts whose passwords must reach a proxy as they are written: escaping characters, a "%"
# before a hex pair ("pa%41ss" must arrive as written, not as "paAss"), non-ASCII, a colon.
ESCAPING_USERS = ("percent", "at", "space", "umlaut", "colon")


def squid_tunnel(line):
    """(status, target, user) of a CONNECT line of squid's access log, or None for another line."""
    fields = line.split()
    if len(fields) >= 8 and fields[5] == "CONNECT":
        return int(fields[3].rpartition("/")[2]), fields[6], None if fields[7] == "-" else fields[7]
    return None


def apache_tunnel(line):
    """The same of Apache's access log, whose line is the time, the status, the user ("-" without
    valid credentials) and the request line in quotes."""
    fields = line.split(" ")
    if len(fields) >= 6 and fields[3] == '"CONNECT':
        return int(fields[1]), fields[4], None if fields[2] == "-" else fields[2]
    return None


class DaemonProxy:
    """A proxy daemon that the testbed starts on demand (squid, Apache httpd), one for the test class
    that starts it: it knows every account of the testbed, and its access log notes each tunnel, a
    line a tunnel, which `read_tunnel` reads."""

    escaping_scenarios = ()  # the storage opened and the speed test run

    def __init__(self, start, read_tunnel):
        self._start, self._read_tunnel = start, read_tunnel
        self.info = None

    def start(self, tb):
        """Starts the daemon unless it runs (skips the class when it is not installed); answers
        what the testbed says of it."""
        self.info = self._start(tb)
        return self.info

    def require(self, case, user, password):
        case.assertEqual(self.info["users"].get(user), password)  # the daemon knows every account

    def mark(self):
        try:
            return os.path.getsize(self.info["access_log"])
        except FileNotFoundError:
            return 0

    def tunnels(self, since, expected=()):
        def read():
            with open(self.info["access_log"], "rb") as f:
                f.seek(since)
                lines = f.read().decode(errors="replace").splitlines()
            return [tunnel for tunnel in map(self._read_tunnel, lines) if tunnel is not None]
        return settled(read, expected)


class OwnProxy:
    """The testbed's own proxy, which requires what proxy.auth says and records each request."""

    escaping_scenarios = ("small-quota",)  # the storage opened; the daemons' cases run the speed test

    def start(self, tb):
        self.tb = tb
        return {"host": "proxy.kestrin.example", "ipv6_first_host": "proxy6.kestrin.example",
                "drop_first_host": "proxy-drop.kestrin.example", "port": 3128,
                "users": {"percent": "pa%41ss", "at": "p@ss", "space": "pa ss", "umlaut": "p\u00f6ss",
                          "colon": "pa:ss"}}

    def require(self, case, user, password):
        case.configure(proxy__auth="%s:%s" % (user, password))

    def mark(self):
        return self.tb.mark()

    def tunnels(self, since, expected=()):
        def read():
            records = self.tb.requests(since=since, service="proxy")
            return [(r["status"], r["target"],
                     (r.get("proxy_auth") or {}).get("user") if r["status"] == 200 else None)
                    for r in records if r.get("method") == "CONNECT"]
        return settled(read, expected)


class ProxyCases:
    """The cases every proxy goes through, with the proxy of the subclass (`proxy`: a daemon of the
    testbed or its own proxy): credentials right, wrong and missing; passwords that libcurl would
    take apart unless they are escaped; a REST host that refuses behind the proxy; a proxy name
    that resolves to ::1 first while the proxy listens on IPv4 only."""

    proxy = None               # DaemonProxy or OwnProxy
    proxy_host = None          # the proxy's name and port
    ipv6_first_host = None     # a name of the same proxy that resolves to ::1 first
    drop_first_host = None     # a name of the same proxy whose first address drops every packet
    proxy_port = 3128
    user, password = "proxyuser", PROXY_PASSWORD
    # Accounts whose passwords must reach the proxy as they are written (user -> password), and
    # the scenarios of their runs.
    escaping_accounts = {}
    escaping_scenarios = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            info = cls.proxy.start(cls.tb)
        except unittest.SkipTest:
            cls.tearDownClass()  # not called after a set-up that raised
            raise
        cls.proxy_host, cls.proxy_port = info["host"], info["port"]
        cls.ipv6_first_host, cls.drop_first_host = info["ipv6_first_host"], info["drop_first_host"]
        cls.escaping_accounts = {user: info["users"][user] for user in ESCAPING_USERS}
        cls.escaping_scenarios = cls.proxy.escaping_scenarios

    def require(self, user, password):
        """The proxy accepts only this account from now on (after the scenarios are set)."""
        self.proxy.require(self, user, password)

    def tunnels(self, since, expected=()):
        """(status, target, user) of each CONNECT the proxy answered since the mark, once those
        `expected` are among them (or the hang guard has passed)."""
        return self.proxy.tunnels(since, expected)

    def proxy_mark(self):
        return self.proxy.mark()

    def proxy_option(self, user=None, password=None, host=None):
        credentials = "" if user is None else "%s:%s@" % (user, password)
        return "-x=http://%s%s:%d" % (credentials, host or self.proxy_host, self.proxy_port)

    def run_through(self, option, *args):
        return self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, option] + list(args))

    def run_with_account(self, scenarios, user, password, host=None, args=()):
        """A run with these scenarios, through the proxy that requires this account and is given
        it; answers the run and the proxy's mark before it."""
        self.configure(*scenarios)
        self.require(user, password)
        mark = self.proxy_mark()
        return self.run_through(self.proxy_option(user, password, host), *args), mark

    def assertNoSecret(self, run, user, secret):
        """The password nowhere in the output or the logs: neither as written, nor URL-escaped as
        it is handed to libcurl, nor inside the Basic credentials sent to the proxy."""
        forms = {secret, urllib.parse.quote(secret, safe=""),
                 base64.b64encode(("%s:%s" % (user, secret)).encode()).decode()}
        for text in [run.out, run.err] + [run.log(name) for name in LOGS]:
            for form in forms:
                self.assertNotIn(form, text)

    def test_right_wrong_and_missing_credentials(self):
        run, mark = self.run_with_account(["small-quota"], self.user, self.password)
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Using proxy server %s:%d." % (self.proxy_host, self.proxy_port), run.out)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
        # The REST sign-in, the TCP check of the storage server and the storage connection: each
        # through the proxy, with the credentials.
        expected = [(200, target, self.user)
                    for target in ("api.kestrin.example:443", "127.0.0.13:443", "storage.kestrin.example:443")]
        tunnels = self.tunnels(mark, expected)
        for tunnel in expected:
            self.assertIn(tunnel, tunnels)
        self.assertEqual([t for t in tunnels if t[0] != 200], [])

        # Wrong or no credentials: the proxy wants credentials (407), which is no unreachable
        # server; the run ends at the first request with the knowledge-base box.
        for name, option in (("wrong", self.proxy_option(self.user, "wrong-" + self.password)),
                             ("missing", self.proxy_option())):
            with self.subTest(credentials=name):
                mark = self.proxy_mark()
                run = self.run_through(option, "-v")  # the whole libcurl trace in cvt_curl.log
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertBox(run, KB_BOX)
                self.assertNotIn("Please unblock", run.out)
                self.assertIn("407", run.log("cvt_event.log"))
                self.assertNotIn("(storage)...OK", run.out)
                tunnels = self.tunnels(mark)
                self.assertTrue(tunnels)
                self.assertEqual([t for t in tunnels if t[0] != 407], [])
                self.assertNoSecret(run, self.user, "wrong-" + self.password)

    def test_passwords_reach_the_proxy_as_written(self):
        for user, password in self.escaping_accounts.items():
            with self.subTest(password=password):
                self.reset()
                run, mark = self.run_with_account(self.escaping_scenarios, user, password, args=["-v"])
                self.assertEqual(run.code, 0, run.out + run.err)
                self.assertIn("Cloud dir / contains", run.log("cvt_event.log"))  # the storage opened
                if not self.escaping_scenarios:
                    self.assertIn("Starting writing test...", run.out)
                    self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                storage = (200, "storage.kestrin.example:443", user)
                tunnels = self.tunnels(mark, [storage])
                self.assertIn(storage, tunnels)
                self.assertEqual([t for t in tunnels if t[0] != 200], [])
                self.assertNoSecret(run, user, password)

    def test_rest_host_refusing_behind_the_proxy(self):
        # A REST host that refuses connections, and one whose name the proxy cannot resolve: the
        # proxy answers the CONNECT with an error status (not 403 or 407 here), which names the
        # host and the proxy to unblock, as a refused connection does without a proxy.
        for scenario, host, args in (("rest-down", "api.kestrin.example", []),
                                     ("default", "nohost.invalid", ["-h=nohost.invalid"])):
            with self.subTest(host=host):
                self.reset()
                run, mark = self.run_with_account([scenario], self.user, self.password, args=args)
                self.assertEqual(run.code, 4, run.out + run.err)
                self.assertBox(run, "Can't connect to %s:443 using proxy %s:%d. Please unblock "
                                    "%s:443 and %s:%d in firewall"
                               % (host, self.proxy_host, self.proxy_port, host, self.proxy_host, self.proxy_port))
                statuses = {t[0] for t in self.tunnels(mark) if t[1] == host + ":443"}
                self.assertTrue(statuses)
                self.assertFalse(statuses & {200, 403, 407})
                self.assertEqual({status // 100 for status in statuses}, {5})

    def test_rest_host_dropped_behind_the_proxy(self):
        # A firewall drops the REST host's packets: the proxy is still connecting to it when the
        # tool gives up, which names the host and the proxy to unblock, as a refusal does.
        self.configure()
        self.require(self.user, self.password)
        self.tb.drop("127.0.0.10:443")
        mark = self.proxy_mark()
        run = self.run_through(self.proxy_option(self.user, self.password))
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to api.kestrin.example:443 using proxy %s:%d. Please unblock "
                            "api.kestrin.example:443 and %s:%d in firewall"
                       % (self.proxy_host, self.proxy_port, self.proxy_host, self.proxy_port))
        self.assertNotIn((200, "api.kestrin.example:443", self.user), self.tunnels(mark))

    def test_proxy_name_resolving_to_ipv6_first(self):
        import socket
        addresses = [a[4][0] for a in socket.getaddrinfo(self.ipv6_first_host, self.proxy_port,
                                                           type=socket.SOCK_STREAM)]
        if addresses[:1] != ["::1"]:
            self.skipTest("%s does not resolve to ::1 first here: %s" % (self.ipv6_first_host, addresses))
        with self.assertRaises(OSError):
            socket.create_connection(("::1", self.proxy_port), timeout=5).close()
        run, mark = self.run_with_account(["small-quota"], self.user, self.password, host=self.ipv6_first_host)
        self.assertEqual(run.code, 0, run.out + run.err)
        for line in ("Check for storage.kestrin.example:443 (storage)...OK",
                     "Check for rpc.kestrin.example:443 (rpc)...OK",
                     "Check for backup.kestrin.example:443 (backup_server)...OK"):
            self.assertIn(line, run.out)
        self.assertNotIn("Please unblock", run.out)
        self.assertIn((200, "127.0.0.13:443", self.user), self.tunnels(mark))


    def test_proxy_name_whose_first_address_drops(self):
        # A proxy name whose first address takes the SYN and never answers (one node of a proxy
        # farm down). The run looks for the address that answers once; from then on every
        # connection, libcurl's and the storage's included, starts from that one, so the dead
        # node is tried once however many connections the run makes.
        if not self.tb.info.get("firewall"):
            self.skipTest("the testbed drops no packets here (no nft)")
        before = len(self.tb.drop_connects(self.proxy_port))
        run, mark = self.run_with_account(["small-quota"], self.user, self.password, host=self.drop_first_host,
                                          args=["-c=auto"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Cloud dir / contains", run.log("cvt_event.log"))  # the storage opened
        self.assertEqual(len(self.tb.drop_connects(self.proxy_port)) - before, 1)
        storage = (200, "storage.kestrin.example:443", self.user)
        tunnels = self.tunnels(mark, [storage])
        # Many connections went through the proxy: the regional lookup, the token, the host list,
        # the HTTPS and TCP checks, the certificate, the storage.
        self.assertGreaterEqual(len([t for t in tunnels if t[0] == 200]), 8, tunnels)
        self.assertIn(storage, tunnels)
        for line in ("Check for storage.kestrin.example:443 (storage)...OK",
                     "Check for rpc.kestrin.example:443 (rpc)...OK",
                     "Check for backup.kestrin.example:443 (backup_server)...OK"):
            self.assertIn(line, run.out)
        self.assertNotIn("Please unblock", run.out)
        self.assertNotIn("Connecting to the proxy has timed out", run.log("cvt_event.log"))
        self.assertIn((200, "127.0.0.13:443", self.user), self.tunnels(mark))


class RefusedPortCases:
    """For a proxy that allows CONNECT to port 443 alone (squid's stock rule "http_access deny
    CONNECT !SSL_ports", Apache's "AllowCONNECT 443"): servers on another port are refused (403), a
    rule of the proxy that no firewall setting mends. `refusal_status_line` is the proxy's answer."""

    refusal_status_line = None

    def test_connect_to_ports_other_than_443_is_refused(self):
        # Every address:port refused is named, none is counted as reached, and the refusal is named
        # as the proxy's, never as a firewall's doing.
        self.configure(hosts__list=[{"host": "storage.kestrin.example", "name": "storage", "port": 8443},
                                    {"host": "rpc.kestrin.example", "name": "rpc", "port": 8443},
                                    {"host": "backup.kestrin.example", "name": "backup_server", "port": 443}])
        mark = self.proxy_mark()
        run = self.run_through(self.proxy_option(self.user, self.password), "-c=none")
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example:8443 (storage)...FAILED", run.out)
        self.assertIn("Check for rpc.kestrin.example:8443 (rpc)...FAILED", run.out)
        self.assertIn("\t127.0.0.13 FAILED", run.out)
        self.assertIn("\t127.0.0.14 FAILED", run.out)
        self.assertNotIn("\t127.0.0.13 OK", run.out)
        self.assertNotIn("\t127.0.0.14 OK", run.out)
        self.assertIn("Check for backup.kestrin.example:443 (backup_server)...OK", run.out)
        self.assertNotIn("Please unblock", run.out + run.err)
        self.assertNotIn("in firewall", run.out + run.err)
        self.assertNoBox(run, "Can't connect to some servers, see above error messages for details.")
        self.assertBox(run, KB_BOX)
        # The proxy's refusal in its own words, each refused address named, on standard error and
        # in the event log.
        tunnels = self.tunnels(mark)
        line = self.refusal_status_line
        named = ("The proxy %s:%d refused to open a tunnel to 127.0.0.13:8443, 127.0.0.14:8443: it answered "
                 '"%s". A rule of the proxy, or a limit it sets (the ports it tunnels to, the connections of each '
                 "client), refused the tunnel before trying the address: no firewall on the way is to blame. Allow "
                 "the service's servers on the proxy, at their addresses and ports, and run the check again."
                 % (self.proxy_host, self.proxy_port, line))
        self.assertIn(named, run.err)
        self.assertIn(named, run.log("cvt_event.log"))
        # The log says why each address failed.
        for address in ("127.0.0.13", "127.0.0.14"):
            self.assertIn("Connection to %s port 8443 failed: Failed to issue http proxy CONNECT to %s" % (address, address),
                          run.log("cvt_event.log"))
        # Refused for the port (not for a request the proxy could not read), and the server on
        # port 443 reached through the same proxy.
        for target in ("127.0.0.13:8443", "127.0.0.14:8443"):
            self.assertEqual({t[0] for t in tunnels if t[1] == target}, {403})
        self.assertIn((200, "127.0.0.15:443", self.user), tunnels)

    def test_a_rest_host_on_a_refused_port_is_named_as_the_proxys_refusal(self):
        # The REST host on a port the proxy does not tunnel to: libcurl's CONNECT for the sign-in is
        # refused (403) before anything is tried, which is the proxy's rule, never a firewall's.
        mark = self.proxy_mark()
        run = self.run_through(self.proxy_option(self.user, self.password), "-h=https://api.kestrin.example:8443")
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertNotIn("Please unblock", run.out + run.err)
        self.assertNotIn("in firewall", run.out + run.err)
        named = ('The proxy %s:%d refused to open a tunnel to api.kestrin.example:8443: it answered "%s". A rule of '
                 "the proxy, or a limit it sets (the hosts and ports it tunnels to, the connections of each client), "
                 "refused the tunnel before trying the host: no firewall on the way is to blame. Allow the service's "
                 "hosts on the proxy, and run the check again."
                 % (self.proxy_host, self.proxy_port, self.refusal_status_line))
        self.assertIn(named, run.err)
        self.assertIn(named, run.log("cvt_event.log"))
        self.assertEqual({t[0] for t in self.tunnels(mark) if t[1] == "api.kestrin.example:8443"}, {403})

    def test_a_refused_port_beside_a_reached_one_is_named_and_the_run_goes_on(self):
        # The storage server is reached on 443; a second storage entry on 8443 is refused by the
        # proxy: the check passes with warnings, and the refusal is named on a line of its own.
        self.configure(hosts__list=[{"host": "storage.kestrin.example", "name": "storage", "port": 443},
                                    {"host": "storage.kestrin.example", "name": "storage", "port": 8443},
                                    {"host": "rpc.kestrin.example", "name": "rpc", "port": 443}])
        mark = self.proxy_mark()
        run = self.run_through(self.proxy_option(self.user, self.password), "-c=none")
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example:8443 (storage)...FAILED", run.out)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
        self.assertNotIn("Please unblock", run.out + run.err)
        self.assertIn(403, {t[0] for t in self.tunnels(mark) if t[1] == "127.0.0.13:8443"})
        line = self.refusal_status_line
        self.assertIn("The proxy %s:%d refused to open a tunnel to 127.0.0.13:8443: it answered \"%s\". A rule of the "
                      "proxy, or a limit it sets" % (self.proxy_host, self.proxy_port, line), run.out + run.err)



class ThroughSquid(RefusedPortCases, ProxyCases, ToolCase):
    """The cases through squid with Debian's stock access rules and Basic authentication (one squid
    of the testbed for the whole class)."""

    proxy = DaemonProxy(lambda tb: tb.squid_or_skip(), squid_tunnel)
    refusal_status_line = "HTTP/1.1 403 Forbidden"


class ThroughApache(RefusedPortCases, ProxyCases, ToolCase):
    """The cases through Apache httpd's forward proxy (mod_proxy_connect, "AllowCONNECT 443", Basic
    authentication), which answers a CONNECT without a Host header with 400 (one Apache of the
    testbed for the whole class)."""

    proxy = DaemonProxy(lambda tb: tb.apache_or_skip(), apache_tunnel)
    refusal_status_line = "HTTP/1.1 403 Proxy Error"


class ThroughALimitOfConnectionsPerClient(ToolCase):
    """squid with a limit of connections for each client, as its documentation shows it ("acl
    perclient maxconn 10", "http_access deny perclient": the next request past the limit is denied
    with 403), and a storage name with 20 addresses, each one served: the TCP checks keep below the
    limit, so every address is reached, as it is through the same squid without the limit."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.squid = cls.tb.squid_or_skip()
        except unittest.SkipTest:
            cls.tearDownClass()  # not called after a set-up that raised
            raise

    def run_through_squid(self, port):
        """A whole check (the storage opened, no speed test) through squid's `port`; answers the run
        and the CONNECTs squid noted for it."""
        self.reset()
        self.configure("small-quota", hosts__list=[
            {"host": self.tb.info["many_storage_host"], "name": "storage", "port": 443},
            {"host": "rpc.kestrin.example", "name": "rpc", "port": 443},
            {"host": "backup.kestrin.example", "name": "backup_server", "port": 443}])
        proxy = DaemonProxy(lambda tb: self.squid, squid_tunnel)
        proxy.start(self.tb)
        mark = proxy.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://proxyuser:%s@%s:%d"
                             % (PROXY_PASSWORD, self.squid["host"], port)])
        return run, proxy.tunnels(mark, [(200, "127.0.0.15:443", "proxyuser")])

    def test_every_address_is_reached_below_the_proxys_limit(self):
        addresses = self.tb.info["many_storage_addresses"]
        self.assertEqual(len(addresses), 20)
        self.assertGreater(len(addresses), self.squid["most_connections_per_client"])
        # The limited run first: squid counts a client's connections on all its ports, and closes
        # the tunnels of a run that ended a moment later.
        run, tunnels = self.run_through_squid(self.squid["limited_port"])
        unlimited, _ = self.run_through_squid(self.squid["port"])
        self.assertEqual(run.code, unlimited.code, run.out + run.err)
        self.assertEqual(run.code, 0, run.out + run.err)
        for check in (unlimited, run):
            self.assertIn("Check for %s:443 (storage)...OK" % self.tb.info["many_storage_host"], check.out)
            for address in addresses:
                self.assertIn("\t%s OK" % address, check.out)
            for line in ("Check for rpc.kestrin.example:443 (rpc)...OK",
                         "Check for backup.kestrin.example:443 (backup_server)...OK",
                         "Cloud dir / contains"):
                self.assertIn(line, check.out + check.log("cvt_event.log"))
            self.assertNotIn("FAILED", check.out)
            self.assertNotIn("Please unblock", check.out + check.err)
        # squid refused nothing, and tunnelled each address of the storage name.
        self.assertEqual([t for t in tunnels if t[0] != 200], [], tunnels)
        for address in addresses:
            self.assertIn((200, "%s:443" % address, "proxyuser"), tunnels)


class ThroughTheTestbedProxy(ProxyCases, ToolCase):
    """The same cases through the testbed's own proxy, which requires what proxy.auth says."""

    proxy = OwnProxy()


class ProxyAnswers(ToolCase):
    """What the testbed's proxy answers to CONNECT, named for what it is: a captive portal that asks
    this machine to sign in (511) or sends it to its sign-in page (302 to plain http), and status
    lines without a reason phrase. With proxy.scope "addresses" only the TCP checks' own CONNECTs
    (to addresses) get the answer, and the requests of libcurl (to names) are tunnelled."""

    PROXY = "-x=http://proxy.kestrin.example:3128"
    SIGN_IN = ("The proxy proxy.kestrin.example:3128 asks this machine to sign in to the network (it answered "
               "511 Network Authentication Required): nothing needs to be unblocked.")
    LINE_511 = 'the proxy answered "HTTP/1.1 511 Network Authentication Required"'
    LINE_302 = 'the proxy answered "HTTP/1.1 302 Found", Location: "http://captive.kestrin.example/login"'

    def run_through_proxy(self, *args):
        return self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, self.PROXY] + list(args))

    def assertNothingToUnblock(self, run):
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertNotIn("Please unblock", run.out + run.err)
        self.assertNotIn("Refused to follow the redirect", run.out + run.err + run.log("cvt_event.log"))

    def assertTcpChecksFailed(self, run):
        for line in ("Check for storage.kestrin.example:443 (storage)...FAILED", "\t127.0.0.13 FAILED",
                     "Check for rpc.kestrin.example:443 (rpc)...FAILED", "\t127.0.0.14 FAILED"):
            self.assertIn(line, run.out)
        self.assertNotIn("Certificate checks are skipped", run.out)

    def test_a_run_stopped_during_the_tcp_checks(self):
        # The proxy answers each CONNECT 2 s late; the run is stopped (SIGSTOP, as a suspended
        # laptop or a debugger stops it) as its TCP checks start, for 30 s, far past their 10 s,
        # and continued: the proxy's answers came meanwhile and are read before the deadline is
        # judged, so every server the proxy reached is OK.
        self.configure(delay__proxy=2)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, self.PROXY, "-c=none"],
                            pause_at="Check for storage.kestrin.example:443 (storage)\r\n", pause=30)
        self.assertEqual(run.code, 0, run.out + run.err)
        for host, name in (("storage", "storage"), ("rpc", "rpc"), ("backup", "backup_server"), ("api", "web")):
            self.assertIn("Check for %s.kestrin.example:443 (%s)...OK" % (host, name), run.out)
        self.assertNotIn("FAILED", run.out)
        self.assertNotIn("Please unblock", run.out + run.err)

    def test_a_portal_that_asks_to_sign_in_to_the_network(self):
        # The first request (libcurl) meets it: the run ends there.
        self.configure("portal-511")
        run = self.run_through_proxy()
        self.assertNothingToUnblock(run)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(self.SIGN_IN, text)
            self.assertIn(self.LINE_511, text)
        self.assertNotIn("Check for", run.out)
        # Only the TCP checks' CONNECTs meet it: each address fails, and the failure names the
        # sign-in, not a firewall.
        self.reset()
        self.configure("portal-511", proxy__scope="addresses")
        run = self.run_through_proxy("-c=none")
        self.assertNothingToUnblock(run)
        self.assertTcpChecksFailed(run)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(self.SIGN_IN, text)
        self.assertIn("Connection to 127.0.0.13 port 443 failed: Failed to issue http proxy CONNECT to 127.0.0.13: "
                      + self.LINE_511, run.log("cvt_event.log"))

    def test_a_portal_that_sends_the_machine_to_its_sign_in_page(self):
        # The proxy's 302 to a plain-http page is the proxy's answer, not the service's redirect.
        self.configure("portal-302")
        run = self.run_through_proxy()
        self.assertNothingToUnblock(run)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(self.LINE_302, text)
            self.assertNotIn("sign in to the network", text)
        self.assertNotIn("Check for", run.out)
        self.reset()
        self.configure("portal-302", proxy__scope="addresses")
        run = self.run_through_proxy("-c=none")
        self.assertNothingToUnblock(run)
        self.assertTcpChecksFailed(run)
        self.assertIn("Connection to 127.0.0.14 port 443 failed: Failed to issue http proxy CONNECT to 127.0.0.14: "
                      + self.LINE_302, run.log("cvt_event.log"))

    def test_status_lines_without_a_reason_phrase(self):
        for bare, line in (("blank", 'the proxy answered "HTTP/1.1 407 "'),
                           ("bare", 'the proxy answered "HTTP/1.1 407"')):
            with self.subTest(bare=bare):
                # A bare 200 carries the tunnel of every check: libcurl's and the TCP checks'.
                self.reset()
                self.configure("proxy-auth", "small-quota", proxy__bare_status=bare)
                mark = self.tb.mark()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN,
                                     "-x=http://proxyuser:" + PROXY_PASSWORD + "@proxy.kestrin.example:3128"])
                self.assertEqual(run.code, 0, run.out + run.err)
                for check in ("Check for storage.kestrin.example:443 (storage)...OK",
                              "Check for rpc.kestrin.example:443 (rpc)...OK"):
                    self.assertIn(check, run.out)
                self.assertNotIn("Please unblock", run.out)
                targets = {r["target"] for r in self.tb.requests(since=mark, service="proxy")
                           if r.get("method") == "CONNECT" and r["status"] == 200}
                self.assertLessEqual({"127.0.0.13:443", "127.0.0.14:443", "api.kestrin.example:443"}, targets)
                # A bare 407 to the TCP checks asks for credentials, which no firewall mends.
                self.reset()
                self.configure("proxy-auth", proxy__bare_status=bare, proxy__scope="addresses")
                run = self.run_through_proxy("-c=none")
                self.assertNothingToUnblock(run)
                self.assertTcpChecksFailed(run)
                self.assertIn("Connection to 127.0.0.13 port 443 failed: Failed to issue http proxy CONNECT to "
                              "127.0.0.13: " + line, run.log("cvt_event.log"))
                # And to libcurl's first request, as well.
                self.reset()
                self.configure("proxy-auth", proxy__bare_status=bare)
                run = self.run_through_proxy()
                self.assertNothingToUnblock(run)
                self.assertIn(line, run.log("cvt_event.log"))


# What a hostile or broken service may put into its text: a CR that lets a line be overwritten on
# screen, BEL, a terminal escape (clear the screen) and a C1 control (CSI, written in UTF-8).
CONTROLS = "\r\a\x1b[2J\x9b"
# The same as the tool shows it: each byte of a control "?".
CONTROLS_SHOWN = "???[2J??"


# A right-to-left override (which shows "exe.txt" for "txt.exe"), an isolate, a mark and a line
# separator; as the tool shows them: each byte "?".
REORDERING = "\u202etxt\u2066\u200f\u2028"
REORDERING_SHOWN = "???txt?????????"
REORDERING_CHARACTERS = set("\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c\u2028\u2029")


def controls_in(data):
    """The controls of a text (bytes) other than its line ends (LF, CR LF) and tabs: C0 and DEL
    bytes, C1 controls in UTF-8, the characters that reorder or break a line, and bytes that are
    no UTF-8; each with its line."""
    found = []
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        text = line.decode("utf-8", errors="replace")
        if any((ord(c) < 0x20 and c != "\t") or 0x7F <= ord(c) <= 0x9F or c == "\ufffd" or c in REORDERING_CHARACTERS
               for c in text):
            found.append(line)
    return found


class PeerText(ToolCase):
    """Text the service sends (the data centre's address, host names and kinds of the server list,
    the account server's Status, error bodies, a certificate's subject in libcurl's own lines)
    reaches the console and the logs without controls: each control shown as "?"."""

    def outputs(self, run):
        """Standard output and error, and each log, as bytes."""
        texts = {"out": run.out.encode(), "err": run.err.encode()}
        for name in LOGS:
            with open(os.path.join(run.folder, name), "rb") as f:
                texts[name] = f.read()
        return texts

    def assertNoControls(self, run):
        for name, data in self.outputs(run).items():
            self.assertEqual(controls_in(data), [], name)

    def test_server_list_names_and_kinds(self):
        evil = "evil" + CONTROLS + ".kestrin.example"
        shown = "evil" + CONTROLS_SHOWN + ".kestrin.example"
        self.configure(hosts__list=[{"host": "storage.kestrin.example", "name": "storage", "port": 443},
                                    {"host": evil, "name": "rpc", "port": 443},
                                    {"host": "rpc.kestrin.example", "name": "mirror" + CONTROLS, "port": 443}])
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", "-v"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNoControls(run)
        self.assertIn("Check for %s:443 (rpc)...FAILED" % shown, run.out)
        self.assertIn("Check for rpc.kestrin.example:443 (mirror%s)...OK" % CONTROLS_SHOWN, run.out)
        self.assertIn("ERROR: Can't resolve " + shown, run.err)
        self.assertBox(run, "Can't resolve host %s. Please check DNS settings" % shown)
        # A name no connection can use is not made into a URL: no request names it, while the
        # listed servers the tool can use are asked.
        trace = run.log("cvt_curl.log")
        self.assertNotIn("+GET https://evil", trace)
        self.assertIn("+GET https://rpc.kestrin.example\n", trace)

    def test_data_centre_address(self):
        self.configure(regional__server_url="https://dc1" + CONTROLS + ".kestrin.example")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-v"])
        self.assertNotEqual(run.code, 0, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertNoControls(run)
        self.assertIn("DC: https://dc1%s.kestrin.example" % CONTROLS_SHOWN, run.out)
        # A right-to-left override and a line separator: each of their bytes "?" too.
        self.reset()
        self.configure(regional__server_url="https://dc1" + REORDERING + ".kestrin.example")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-v"])
        self.assertNotEqual(run.code, 0, run.out + run.err)
        self.assertNoControls(run)
        self.assertIn("DC: https://dc1%s.kestrin.example" % REORDERING_SHOWN, run.out)

    def test_account_status_and_an_error_body(self):
        self.configure(account__status="Odd" + CONTROLS + "Status")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertNoControls(run)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn("Odd%sStatus" % CONTROLS_SHOWN, text)
        # The account server's error body, shown in the error: its line ends, and the C1 control
        # it holds as it is (the other controls are character references of the XML).
        self.reset()
        self.configure(account__http_status=500, account__reason="broken" + CONTROLS + "body")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-v"])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertNoControls(run)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn("?<Data><Reason>broken&#13;&#7;&#27;[2J??body</Reason></Data>?", text)

    def test_names_in_the_storage_listing(self):
        # The storage's folder "1" of the run's account holds a folder and a file whose names hold
        # controls; -v lists the folder's entries ("d: NAME", "f: NAME"). The speed test is skipped
        # (small quota).
        self.configure("small-quota")
        ones = [os.path.join(folder, "1") for folder, _, _ in os.walk(os.environ["KESTRIN_TESTBED_DIR"])
                if os.path.basename(folder) == LOGIN + "::0" and os.path.isdir(os.path.join(folder, "1"))]
        self.assertEqual(len(ones), 1, ones)
        os.mkdir(os.path.join(ones[0], "dir" + CONTROLS + "end"))
        with open(os.path.join(ones[0], "file" + CONTROLS + "end"), "wb") as f:
            f.write(b"x")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-v"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNoControls(run)
        self.assertIn("d: dir%send\r\n" % CONTROLS_SHOWN, run.out)
        self.assertIn("f: file%send\r\n" % CONTROLS_SHOWN, run.out)

    def test_libcurls_own_lines_of_a_certificate_subject_with_controls(self):
        # The rpc server's certificate names an organization holding ESC, CR and BEL; libcurl's own
        # lines of the handshake name it in the trace.
        self.configure(tls__subject_controls=True)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", "-v"])
        self.assertEqual(run.code, 0, run.out + run.err)
        with open(os.path.join(run.folder, "cvt_curl.log"), "rb") as f:
            trace = f.read()
        self.assertIn(b"subject: O=Kestrin ?[31mTestbed?? Controls", trace)
        for line in trace.split(b"\n"):
            if line.endswith(b"\r"):
                line = line[:-1]
            self.assertEqual([b for b in line if b < 0x20 or b == 0x7F], [], line)
        self.assertNoControls(run)


class Middleboxes(ToolCase):
    """What stands between the tool and the service, named in the error and the event log: a proxy
    that asks for a sign-in the tool cannot speak, a TLS connection cut right after the TCP
    connect (a filter by server name). The exit codes are those of any such failure."""

    NEGOTIATE = ("The proxy proxy.kestrin.example:3128 asks for a sign-in by Negotiate, NTLM, none of which this "
                 "tool speaks (it signs in to a proxy by Basic only). Allow the service's hosts through the proxy "
                 "without a sign-in, or give the tool an account of the proxy that signs in by Basic")
    CUT = ("The TLS connection to reg.kestrin.example:443 was cut right after the TCP connection was made, "
           "before any answer to the TLS greeting: a filter by server name or a device that inspects TLS may "
           "be in the way.")

    def test_a_proxy_that_asks_for_negotiate_or_ntlm(self):
        for option in ("-x=http://proxy.kestrin.example:3128",
                       "-x=http://proxyuser:%s@proxy.kestrin.example:3128" % PROXY_PASSWORD):
            with self.subTest(option=option):
                self.reset()
                self.configure("proxy-negotiate")
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, option])
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertBox(run, KB_BOX)
                for text in (run.err, run.log("cvt_event.log")):
                    self.assertIn(self.NEGOTIATE, text)
                    self.assertIn("response 407", text)
        # Only the TCP checks' own CONNECTs (to addresses) meet it: each address fails, and the
        # failure names the schemes in the same words, not a firewall.
        self.reset()
        self.configure("proxy-negotiate", proxy__scope="addresses")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", "-x=http://proxy.kestrin.example:3128"])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...FAILED", run.out)
        self.assertNotIn("Please unblock", run.out + run.err)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(self.NEGOTIATE, text)
        self.assertIn('Connection to 127.0.0.13 port 443 failed: Failed to issue http proxy CONNECT to 127.0.0.13: the '
                      'proxy answered "HTTP/1.1 407 Proxy Authentication Required" ' + self.NEGOTIATE,
                      run.log("cvt_event.log"))
        # A proxy that offers Basic and refuses the credentials: nothing about schemes.
        self.reset()
        self.configure("proxy-auth")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://proxyuser:wrong@proxy.kestrin.example:3128"])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertNotIn("asks for a sign-in by", run.err + run.log("cvt_event.log"))

    def test_a_tls_connection_cut_right_after_the_connect(self):
        self.configure("reg-tls-cut")
        mark = self.tb.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
        self.assertBox(run, KB_BOX)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(self.CUT, text)
            self.assertNotIn("went through the proxy", text)
        self.assertTrue([r for r in self.tb.requests(since=mark, service="reg") if r.get("event") == "tls-cut"])
        # Through the proxy: the tunnel was made, and the proxy may be the one that cut it.
        self.reset()
        self.configure("reg-tls-cut")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://proxy.kestrin.example:3128"])
        self.assertEqual(run.code, 2, run.out + run.err)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(self.CUT, text)
            self.assertIn("The connection went through the proxy proxy.kestrin.example:3128, which opened the "
                          "tunnel and may be the one that cut it.", text)
        # A registration server that answers: no cut named.
        self.reset()
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("was cut right after", run.out + run.err + run.log("cvt_event.log"))

    STORAGE_CUT = CUT.replace("reg.kestrin.example", "storage.kestrin.example")

    def test_a_filter_by_server_name_on_the_storage_path(self):
        # A filter that resets every connection whose TLS hello asks for the storage server's name:
        # the TCP checks, the sign-in and the registration pass; the storage client's connection is
        # cut, and the cut is named in the REST path's words above what the storage said.
        for option, proxied in ((None, False), ("-x=http://proxy.kestrin.example:3128", True)):
            with self.subTest(option=option):
                self.reset()
                self.configure("storage-sni-filter", "small-quota")
                mark = self.tb.mark()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN] + ([option] if option else []))
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
                self.assertBox(run, KB_BOX)
                for text in (run.err, run.log("cvt_event.log")):
                    self.assertIn("Error 0x2470022: " + self.STORAGE_CUT, text)
                    self.assertIn("Failed to open the home directory", text)  # what the storage said stays
                    self.assertEqual("The connection went through the proxy proxy.kestrin.example:3128, which "
                                     "opened the tunnel and may be the one that cut it." in text, proxied, text)
                self.assertTrue([r for r in self.tb.requests(since=mark, service="storage")
                                 if r.get("event") == "sni-reset"])
        # Without the filter the storage is reached: nothing is named.
        self.reset()
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("was cut right after", run.out + run.err + run.log("cvt_event.log"))

    def test_a_proxy_that_refuses_the_storage_by_name(self):
        # squid denies a CONNECT naming the storage server's host (dstdomain): the TCP checks ask
        # for its address and pass, the storage client asks for its name and is refused. The proxy,
        # the host and port it refused and its answer are named, with the advice.
        squid = self.tb.squid_or_skip()
        proxy = "%s:%d" % (squid["host"], squid["refusing_storage_port"])
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://proxyuser:proxypass@" + proxy])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
        self.assertBox(run, KB_BOX)
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn('Error 0x2470023: The proxy %s refused to open a tunnel to storage.kestrin.example:443: it '
                          'answered "HTTP/1.1 403 Forbidden". ' % proxy, text)
            self.assertIn("Allow the service's hosts, the cloud storage's among them, on the proxy", text)
            self.assertIn("the proxy refused the connection (403)", text)  # what the storage said stays
        with open(squid["access_log"], encoding="utf-8") as f:
            self.assertIn("TCP_DENIED/403", "".join(line for line in f if "CONNECT storage.kestrin.example:443" in line))

    def test_a_proxy_that_refuses_the_rest_host_by_name(self):
        # squid denies a CONNECT naming the REST host (dstdomain): the sign-in, the tool's first
        # request, is refused (403) before squid tries the host. The proxy, the host and port it
        # refused and its answer are named as the proxy's rule, and no firewall is to be unblocked.
        squid = DaemonProxy(lambda tb: tb.squid_or_skip(), squid_tunnel)
        proxy = "%s:%d" % (squid.start(self.tb)["host"], squid.info["refusing_rest_port"])
        mark = squid.mark()
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://proxyuser:proxypass@" + proxy])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertNotIn("Please unblock", run.out + run.err)
        self.assertNotIn("in firewall", run.out + run.err)
        self.assertNotIn("(storage)...", run.out)  # the run ended at the sign-in
        # Below the transfer error and libcurl's words, as the proxy's other answers are named.
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn('error 0x2470023: The proxy %s refused to open a tunnel to api.kestrin.example:443: it '
                          'answered "HTTP/1.1 403 Forbidden". A rule of the proxy, or a limit it sets (the hosts and '
                          "ports it tunnels to, the connections of each client), refused the tunnel before trying "
                          "the host: no firewall on the way is to blame. Allow the service's hosts on the proxy, and "
                          "run the check again." % proxy, text)
        noted = [t for t in squid.tunnels(mark)
                 if t[1] == "api.kestrin.example:443"]
        self.assertTrue(noted)
        self.assertEqual({t[0] for t in noted}, {403})

    def test_a_proxy_that_answers_connect_with_a_page(self):
        # The proxy answers every CONNECT with "200 OK" and its sign-in page: no tunnel. The TCP
        # checks read a 200; the first TLS handshake reads the page, which is named as one.
        # Its header names in any case.
        for case in ("", "upper"):
            self.reset()
            self.configure("portal-200", proxy__page_header_case=case)
            run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://proxy.kestrin.example:3128"])
            self.assertEqual(run.code, 2, run.out + run.err)
            self.assertBox(run, KB_BOX)
            for text in (run.err, run.log("cvt_event.log")):
                self.assertIn('The proxy proxy.kestrin.example:3128 answered the request for a tunnel to '
                              'api.kestrin.example:443 with "HTTP/1.1 200 OK" and a page (text/html; charset=utf-8) '
                              'in place of a tunnel, most likely a sign-in page. Sign in to the network', text)
                self.assertNotIn("was cut right after", text)
        # A tunnel that opens: no page named.
        self.reset()
        self.configure("small-quota")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-x=http://proxy.kestrin.example:3128"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertNotIn("in place of a tunnel", run.out + run.err + run.log("cvt_event.log"))

    def test_a_server_address_this_machine_has_no_route_to(self):
        # The storage name has an IPv6 address alone, and the namespace no IPv6 route but to ::1:
        # the connect fails at once. The box asks to unblock it as before; a line of its own says
        # that this machine has no route there.
        self.configure("storage-v6-unrouted")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't connect to storage server [fd00:6b::13]:443. Please unblock [fd00:6b::13]:443 in "
                            "firewall")
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn("This machine has no route to [fd00:6b::13]:443 (Network is unreachable): check its network "
                          "addresses and routes, IPv6 in particular", text)
        # A port that refuses is no missing route.
        self.reset()
        self.configure("storage-down")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertNotIn("no route", run.out + run.err + run.log("cvt_event.log"))


class HalfWorkingNetworks(ToolCase):
    """Networks that half work: every server's IPv6 address dropped with IPv4 fine, a resolver that
    answers late or a first resolver that never does, a firewall that rejects with an ICMP error.
    The answers are those of a healthy network where it is one; each network costs the run one
    wait, not one per address or per lookup. The time limits are bounds far from what the run
    takes (a hang, or one wait per address), not measurements."""

    SERVERS = (("storage.kestrin.example", "storage", "13"), ("rpc.kestrin.example", "rpc", "14"),
               ("backup.kestrin.example", "backup_server", "15"), ("api.kestrin.example", "web", "10"))
    NAMES = ("api.kestrin.example", "dc1.kestrin.example", "storage.kestrin.example", "rpc.kestrin.example",
             "backup.kestrin.example")

    def query_log(self):
        with open(self.tb.info["resolver"]["query_log"], encoding="utf-8", errors="replace") as f:
            return f.read()

    def questions(self, log):
        """How often the resolver was asked each (type, name) in `log`."""
        counts = {}
        for kind, name in re.findall(r"query\[(\w+)\] (\S+) from", log):
            counts[(kind, name)] = counts.get((kind, name), 0) + 1
        return counts

    def test_ipv6_of_every_server_dropped(self):
        # Each server name has an IPv6 address first, whose packets go nowhere: each FAILED line and
        # box stays, and the step waits one connect time-out (10 s) for all of them together.
        self.configure("ipv6-dropped")
        start = time.monotonic()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        took = time.monotonic() - start
        self.assertEqual(run.code, 0, run.out + run.err)
        heads = []
        for host, name, last in self.SERVERS:
            head = "Check for %s:443 (%s)...passed with warnings\r\n" % (host, name)
            self.assertIn(head + "\t127.0.0.%s OK\r\n\t2001:db8:6b::%s FAILED\r\n" % (last, last), run.out)
            heads.append(run.out.index(head))
            kind = "storage" if name == "storage" else "rpc"
            self.assertBox(run, "Can't connect to %s server [2001:db8:6b::%s]:443. Please unblock "
                                "[2001:db8:6b::%s]:443 in firewall" % (kind, last, last))
        self.assertEqual(heads, sorted(heads), run.out)  # in the list's order
        self.assertLess(took, 25, "one connect time-out per address:\n" + run.out)

    def assertEachNameAskedOnce(self, log):
        asked = self.questions(log)
        for name in self.NAMES:
            for kind in ("A", "AAAA"):
                self.assertEqual(asked.get((kind, name)), 1, (kind, name, asked))

    def test_a_resolver_that_answers_late(self):
        # Every answer 3 s late: each name is asked for once for the whole check, the server list's
        # names all at once; the registration server's name and the storage client's server among
        # them (the storage client connects to what the run's lookup answered). Without the speed
        # test (a small quota), which asks for no name. The lookups wait 10 s for the answers 3 s
        # late: on a loaded machine an answer can come later than 5 s, which the case below covers;
        # here each name must be asked for once.
        self.configure("dns-slow", "small-quota", dns__timeout=10)
        before = len(self.query_log())
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=auto"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...OK", run.out)
        self.assertIn("Cloud dir / contains", run.log("cvt_event.log"))
        log = self.query_log()[before:]
        self.assertEachNameAskedOnce(log)
        asked = self.questions(log)
        for kind in ("A", "AAAA"):
            self.assertEqual(asked.get((kind, "reg.kestrin.example")), 1, asked)

    def test_a_lookup_the_resolver_answers_after_the_wait(self):
        # Every answer late, a lookup waits 5 s, and the first answer for the registration server's
        # name comes after that ("Temporary failure in name resolution"), as a 3 s late one may on
        # a loaded machine: the resolver answered the run's other names, so the run asks once more,
        # and the check passes. The other names once each. (Answers 1 s late here, so that a busy
        # machine never pushes one past the wait.)
        self.configure("dns-slow", "small-quota", dns__delay=1, dns__late_once=["reg.kestrin.example"])
        before = len(self.query_log())
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=auto"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Cloud dir / contains", run.log("cvt_event.log"))
        # The resolver logs a question as the relay hands it on: the late first one may come after
        # the run ended (8 s after it was asked).
        deadline = time.monotonic() + 20
        while True:
            log = self.query_log()[before:]
            asked = self.questions(log)
            if min(asked.get((kind, "reg.kestrin.example"), 0) for kind in ("A", "AAAA")) >= 2:
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEachNameAskedOnce(log)
        self.assertEqual({kind: asked.get((kind, "reg.kestrin.example")) for kind in ("A", "AAAA")},
                         {"A": 2, "AAAA": 2})

    SILENT = "silent.kestrin.example"

    def test_a_resolver_that_never_answers(self):
        # A name the run's lookup could not get an answer for fails where it is used with that
        # answer, at once, never asked again by libcurl or the storage client. The REST host first:
        # the resolver has answered nothing in the run, so its word stands: asked for once (once
        # for each address family), one wait. Then the first storage server of the list, among
        # names the resolver answers: the run asks once more (an answer may have come late or been
        # lost), and no more; the storage client would otherwise look it up twice more (its try,
        # and its try after asking for the address again), a resolver's time-out each.
        before = len(self.query_log())
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-h=" + self.SILENT])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertBox(run, "Can't resolve host %s. Please check DNS settings" % self.SILENT)
        asked = self.questions(self.query_log()[before:])
        self.assertEqual({kind: asked.get((kind, self.SILENT)) for kind in ("A", "AAAA")}, {"A": 1, "AAAA": 1})

        # The run's other names from the hosts file, and one the resolver answers beside them
        # (storage-dns.kestrin.example) or none: an answer from the hosts file is no answer of
        # the resolver, so only the second run asks once more (4 s a wait here, so that one wait
        # and two stand apart on a loaded machine). The name the resolver answers is listed as a
        # backup server, which gets the TCP checks alone: an "rpc" entry would get the request of
        # the certificate store's check, which the storage server there takes for a protocol fault.
        for other, lookups in ((None, 1), ("storage-dns.kestrin.example", 2)):
            with self.subTest(other=other):
                self.reset()
                listed = [{"host": self.SILENT, "name": "storage", "port": 443},
                          {"host": "storage.kestrin.example", "name": "storage", "port": 443},
                          {"host": "rpc.kestrin.example", "name": "rpc", "port": 443}]
                if other:
                    listed.append({"host": other, "name": "backup_server", "port": 443})
                self.configure("small-quota", hosts__list=listed, dns__timeout=4)
                before = len(self.query_log())
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=auto"])
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertIn("Server %s:443" % self.SILENT, run.out)
                self.assertIn("Could not resolve host: %s (Temporary failure in name resolution)" % self.SILENT,
                              run.log("cvt_event.log") + run.log("cvt_qelt.log"))
                # Each wait for the name is a lookup of its own: the count of questions tells the waits.
                asked = self.questions(self.query_log()[before:])
                self.assertEqual({kind: asked.get((kind, self.SILENT)) for kind in ("A", "AAAA")},
                                 {"A": lookups, "AAAA": lookups})

    WIDE = "storage-wide.kestrin.example"

    def test_a_name_whose_answer_needs_tcp_where_tcp_is_dropped(self):
        # The storage name has 41 addresses: the resolver's answer over UDP is truncated, and the C
        # library asks again over TCP, whose port 53 the firewall drops; its connect there has no
        # time-out of its own (over two minutes). The TCP check waits an address's connect time
        # (10 s) for the name, and says so; the lookup goes on in the background. The same name
        # as the REST host: its first request waits its connect time (20 s); as the proxy's, the
        # same. Each run ends within its bounds with the DNS box (the proxy's box for the proxy),
        # never a firewall's.
        dns_box = "Can't resolve host %s. Please check DNS settings" % self.WIDE
        proxy_box = ("Can't connect to proxy server %s:3128. Please check that proxy server is not blocked by "
                     "firewall and name of proxy server is resolved" % self.WIDE)
        cases = [
            (["-c=none"], {"hosts__list": [{"host": self.WIDE, "name": "storage", "port": 443},
                                           {"host": "rpc.kestrin.example", "name": "rpc", "port": 443}]},
             "ERROR: Can't resolve %s: the resolver did not answer in time \\(waited 1\\d\\.\\d s\\)" % self.WIDE,
             "err", 10, 45, dns_box),
            (["-h=" + self.WIDE], {},
             "Could not resolve host: %s \\(the resolver did not answer in time \\(waited 2\\d\\.\\d s\\)\\)" % self.WIDE,
             "event", 20, 60, dns_box),
            (["-c=none", "-x=http://%s:3128" % self.WIDE], {},
             "Could not resolve proxy: %s \\(the resolver did not answer in time \\(waited 2\\d\\.\\d s\\)\\)" % self.WIDE,
             "event", 20, 60, proxy_box),
        ]
        for args, settings, said, where, least, most, box in cases:
            with self.subTest(args=args):
                self.reset()
                self.configure(dns__tcp_dropped=True, **settings)
                start = time.monotonic()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN] + args, lookups_left=True)
                took = time.monotonic() - start
                self.assertEqual(run.code, 4, run.out + run.err)
                self.assertRegex(run.err if where == "err" else run.log("cvt_event.log"), said)
                self.assertBox(run, box)
                self.assertNotIn("in firewall", run.out + run.err)
                self.assertGreaterEqual(took, least, run.out)
                self.assertLess(took, most, run.out)

    def test_a_first_resolver_that_never_answers(self):
        # The first resolver of resolv.conf never answers: each lookup waits for it (2 s here), then
        # asks the second. Each name once: the second resolver hears of each once.
        self.configure("dns-dead-first", dns__timeout=2)
        before = len(self.query_log())
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertEachNameAskedOnce(self.query_log()[before:])
        # A name that does not resolve is reported as on any network.
        self.reset()
        self.configure("dns-dead-first", "unresolvable-host", dns__timeout=2)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Check for nohost.invalid:443 (rpc)...FAILED", run.out)
        self.assertBox(run, "Can't resolve host nohost.invalid. Please check DNS settings")

    REJECTED = ("A firewall or router on the way to 127.0.0.13:443 rejected the connection (No route to host: an "
                "ICMP error, such as host unreachable or administratively prohibited), though this machine has a "
                "route there: allow 127.0.0.13:443 in that firewall or router.")

    def test_a_firewall_that_rejects(self):
        # "reject with icmpx admin-prohibited": the connect fails at once with "No route to host",
        # though the route is there. The box stays; the line below it names the reject.
        self.configure("storage-rejected")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertIn("Check for storage.kestrin.example:443 (storage)...FAILED", run.out)
        self.assertBox(run, "Can't connect to storage server 127.0.0.13:443. Please unblock 127.0.0.13:443 in "
                            "firewall")
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn(self.REJECTED, text)
            self.assertNotIn("This machine has no route", text)

    def test_a_firewall_that_rejects_ipv6(self):
        # IPv6's reject, administratively prohibited, reaches the connect as "Permission denied":
        # named as a reject like its IPv4 form.
        self.configure("storage-rejected-v6")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 4, run.out + run.err)
        self.assertIn("\t::1 FAILED", run.out)
        self.assertBox(run, "Can't connect to storage server [::1]:443. Please unblock [::1]:443 in firewall")
        for text in (run.err, run.log("cvt_event.log")):
            self.assertIn("A firewall or router on the way to [::1]:443 rejected the connection (Permission denied: an "
                          "ICMP error, such as host unreachable or administratively prohibited), though this machine "
                          "has a route there: allow [::1]:443 in that firewall or router.", text)
            self.assertNotIn("This machine has no route", text)

    def test_nothing_answers_on_this_machines_network(self):
        # The storage address is on a network of this machine's own where nothing answers ARP (a
        # server that is off), or is reached through a gateway there that does not: the kernel
        # answers "No route to host" itself after its few requests. No firewall rejected anything:
        # the line below the boxes says who does not answer, and names the gateway where it is one.
        words = ("(No route to host: no device there answered this machine's neighbour discovery, ARP or its IPv6 "
                 "form)")
        cases = [
            ("storage-no-neighbour", "198.51.100.2",
             "Nothing answers at 198.51.100.2:443 on this machine's network %s: check that the server at that "
             "address is on and connected to that network, and that its address is right." % words),
            ("storage-gateway-silent", "203.0.113.13",
             "Nothing answers at the gateway 198.51.100.3 on this machine's network, through which this machine "
             "reaches 203.0.113.13:443 %s: check that gateway, and this machine's route through it." % words),
        ]
        for scenario, address, line in cases:
            with self.subTest(scenario):
                self.reset()
                self.configure(scenario)
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
                self.assertEqual(run.code, 4, run.out + run.err)
                self.assertIn("\t%s FAILED" % address, run.out)
                self.assertBox(run, "Can't connect to storage server %s:443. Please unblock %s:443 in firewall"
                                    % (address, address))
                for text in (run.err, run.log("cvt_event.log")):
                    self.assertIn("error 0x640023: " + line, text)
                    self.assertNotIn("rejected the connection", text)
                    self.assertNotIn("This machine has no route", text)

    def test_two_silent_gateways_are_named_apart(self):
        # The storage name has two addresses behind each of two gateways, neither of which answers:
        # the line names one gateway with the addresses behind it, never an address behind the
        # other; every address has its box.
        self.configure("storage-gateways-silent")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"])
        self.assertEqual(run.code, 4, run.out + run.err)
        behind = {"198.51.100.3": ["203.0.113.13", "203.0.113.14"], "198.51.100.4": ["192.0.2.13", "192.0.2.14"]}
        for addresses in behind.values():
            for address in addresses:
                self.assertIn("\t%s FAILED" % address, run.out)
                self.assertBox(run, "Can't connect to storage server %s:443. Please unblock %s:443 in firewall"
                                    % (address, address))
        for text in (run.err, run.log("cvt_event.log")):
            lines = [line for line in text.splitlines() if "error 0x640023: " in line]
            self.assertEqual(len(lines), 1, text)
            gateway, other = ("198.51.100.3", "198.51.100.4") if "198.51.100.3" in lines[0] else \
                ("198.51.100.4", "198.51.100.3")
            self.assertIn("error 0x640023: Nothing answers at the gateway %s on this machine's network, through which "
                          "this machine reaches %s:443, %s:443 (No route to host: " % ((gateway,) + tuple(behind[gateway])),
                          lines[0])
            self.assertNotIn(other, lines[0])
            for address in behind[other]:
                self.assertNotIn(address, lines[0])


class ALimitOfConnectionsAtOnce(ToolCase):
    """A firewall that lets each source hold 8 TCP connections at once (nftables' "ct count over
    8") refuses each further one with a reset, or drops it, while the checks connect to a storage
    name of 20 addresses and the other servers at once: the addresses it refused or left unanswered
    connect when tried alone, the run names the limit instead of asking to unblock them, and the
    requests after the checks are not refused for the checks' own connections: the run ends as it
    does without the limit."""

    LIMIT = ("did not connect at the first attempt while the checks connected to many addresses at once, and "
             "connected at once when tried alone: ")
    WHY = ("A firewall on the way, or this machine, allows only so many connections at once from this machine; "
           "these addresses count as reachable, and nothing needs to be unblocked for them.")

    def run_check(self, *scenarios):
        self.reset()
        self.configure(*scenarios, "small-quota", hosts__list=[
            {"host": self.tb.info["many_storage_host"], "name": "storage", "port": 443},
            {"host": "rpc.kestrin.example", "name": "rpc", "port": 443},
            {"host": "backup.kestrin.example", "name": "backup_server", "port": 443}])
        return self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])

    @staticmethod
    def shown(text):
        return [line for line in text.splitlines() if not line.startswith(("Start time:", "Connection verification"))]

    def test_a_limit_is_named_and_every_address_reached(self):
        if not self.tb.info["firewall"]:
            self.skipTest("nft is not installed")
        addresses = self.tb.info["many_storage_addresses"]
        unlimited = self.run_check()
        self.assertEqual(unlimited.code, 0, unlimited.out + unlimited.err)
        self.assertNotIn(self.LIMIT, unlimited.err + unlimited.log("cvt_event.log"))
        for scenario in ("connection-limit", "connection-limit-drop"):
            with self.subTest(scenario):
                run = self.run_check(scenario)
                self.assertEqual(run.code, unlimited.code, run.out + run.err)
                # Standard output as without the limit: every address OK, no box, the same steps.
                self.assertEqual(self.shown(run.out), self.shown(unlimited.out))
                for address in addresses:
                    self.assertIn("\t%s OK" % address, run.out)
                self.assertNotIn("FAILED", run.out)
                self.assertNotIn("Please unblock", run.out + run.err)
                for text in (run.err, run.log("cvt_event.log")):
                    line = next((line for line in text.splitlines() if self.LIMIT in line), "")
                    self.assertIn(self.WHY, line, text)
                    # Named: addresses of the storage name (the limit refuses more than 8 of its 20).
                    named = line.partition(self.LIMIT)[2].partition(". ")[0].split(", ")
                    self.assertGreaterEqual(len(named), 2, line)
                    for host_port in named:
                        self.assertRegex(host_port, r"^127\.0\.[02]\.\d+:443$")
                self.assertIn("Cloud storage space info:", run.out)


class ShortOfDescriptors(ToolCase):
    """A run whose limit of open files (`ulimit -n`) is too low for its checks ends with one line that
    names the limit and how to raise it, never with a wait without end or a box that blames a
    firewall or the DNS for what the system refused it."""

    # As `ulimit -n 24` in a shell: this harness holds two descriptors more in the run (the
    # terminal's own and the exit probe's).
    LIMIT = 26

    def test_the_whole_check_at_a_low_limit_of_open_files(self):
        start = time.monotonic()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], open_files=self.LIMIT, timeout=120)
        took = time.monotonic() - start
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Check for api.kestrin.example:443 (web)", run.out)
        line = ("Error 0x640026: Too many open files: this run may have at most %d files open at once (ulimit -n "
                "%d), too few for its connection checks, and the system refused it more. Raise the limit of open "
                "files, for example with ulimit -n 1024 in the shell that starts the tool, and run the check "
                "again." % (self.LIMIT, self.LIMIT))
        self.assertIn(line, run.err)
        self.assertIn(line.partition(": ")[2], run.log("cvt_event.log"))
        for blame in ("in firewall", "check DNS", "Please check DNS settings"):
            self.assertNotIn(blame, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertLess(took, 60, run.out)


class Interrupts(ToolCase):
    """The interrupt key at several moments of a run: the run stops within a few seconds, with
    exit code 130 and the line "Interrupted." (console and event log), and leaves nothing behind
    on the storage or in its temporary folder (every run checks that)."""

    # The tool's own bound for stopping is 5 s; this one only tells a slow stop from a hang.
    STOP_BOUND = 30

    def assertInterrupted(self, run):
        self.assertEqual(run.code, 130, run.out + run.err)
        self.assertEqual(run.out.count("Interrupted."), 1, run.out)
        self.assertTrue(run.out.rstrip().endswith("Interrupted."), run.out)
        self.assertIn("Interrupted.", run.log("cvt_event.log"))
        self.assertNoBox(run, KB_BOX)
        self.assertLess(run.stopped, self.STOP_BOUND)

    def test_interrupt_at_each_moment(self):
        cases = [
            # The regional lookup answers late: the key comes while the tool waits for it.
            ("before the sign-in", {"delay__api": 2}, ["-u=" + LOGIN, "-t=" + TOKEN, "-v"], (),
             "Using certificate bundle location"),
            ("reachability checks", {}, ["-u=" + LOGIN, "-t=" + TOKEN], (), "Check for "),
            ("write phase", {}, ["-u=" + LOGIN, "-t=" + TOKEN], (), "Starting writing test...\r\n."),
            ("read phase", {}, ["-u=" + LOGIN, "-t=" + TOKEN], (), "Starting reading test...\r\n."),
            ("password prompt", {}, ["-u=" + LOGIN], (), "Password: "),
        ]
        for moment, settings, args, answers, marker in cases:
            with self.subTest(moment):
                self.reset()
                self.configure(**settings)
                run = self.run_tool(args, answers=answers, interrupt_at=marker)
                self.assertInterrupted(run)
                if moment == "password prompt":
                    self.assertNotIn("DC:", run.out)
                if moment in ("write phase", "read phase"):
                    self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                    self.assertNotIn("Average read speed", run.out)

    def test_interrupt_during_network_waits(self):
        # The key while the run waits for the network where nothing answers (a resolver that never
        # does, a firewall that drops the packets): the run stops through its own clean-up, its
        # main returning, and not by the forced end (which ends without returning from main).
        cases = [
            # The resolver waits 10 s for its silent upstream: longer than the run's grace time.
            ("name lookup on a silent resolver", ("storage-silent",), None, [],
             "Check for silent.kestrin.example:443 (storage)"),
            ("TCP check to a dropped address", (), "127.0.0.13:443", [], "Check for storage.kestrin.example:443 (storage)"),
            ("request to a dropped REST host", (), "127.0.0.10:443", ["-v"], "Using certificate bundle location"),
        ]
        for wait, scenarios, dropped, args, marker in cases:
            with self.subTest(wait):
                self.reset()
                self.configure(*scenarios, dns__timeout=10)
                if dropped:
                    self.tb.drop(dropped)
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN] + args, interrupt_at=marker)
                self.assertInterrupted(run)
                self.assertTrue(run.threads_at_exit, "ended at once, not through main:\n" + run.out + run.err)
                self.assertNotIn("the run did not stop in time", run.out + run.err + run.log("cvt_event.log"))

    def test_a_refused_delete_names_the_file_left(self):
        self.configure(storage__fail_op="unlink")
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], interrupt_at="Starting writing test...\r\n.",
                            test_file_left=True)
        self.assertInterrupted(run)
        lines = [line for line in run.err.splitlines() if "TESTDATA.DAT could not be deleted" in line]
        self.assertEqual(len(lines), 1, run.err)
        self.assertTrue(lines[0].startswith("TESTDATA.DAT could not be deleted from the cloud storage: "), lines)
        self.assertIn("TESTDATA.DAT could not be deleted from the cloud storage: ", run.log("cvt_event.log"))


class ForcedEnds(ToolCase):
    """Ends that cannot wait for the run's own clean-up (the run stuck in a storage call or in a
    write to an output nobody reads, or a second signal), and the stop signals a terminal or a
    service manager sends. The tool runs in a session of its own with pipes for its outputs;
    nothing of it may be left in its temporary folder (the CA bundle's folder, the logging
    control endpoint), whichever way it ends."""

    # A hang guard far past the tool's own 5 s.
    STOP_BOUND = 20
    FILE_LEFT = "TESTDATA.DAT could not be deleted from the cloud storage: "
    DELETION_UNDER_WAY = "; its deletion was under way and may have completed"
    CLEANUP_WAITED = re.escape("; the clean-up was waiting for the cloud storage server storage.kestrin.example:443"
                               " to answer the ") + "(closing|deletion) of the test file"

    def run_stopped(self, marker, signals, block_output=False, storage_delay=0, test_file_left=False):
        """Runs the tool with a token and, once `marker` has appeared on its standard output,
        sends `signals`: (seconds after the tool took the signal before, signal, sent by the
        parent or by another process). A gap counts from the taking, not from the sending: a
        signal still pending when the same one comes again merges with it, and one taken late
        looks close to the next, so that two signals sent apart would reach a tool the machine
        left waiting as one request. `block_output`: from the marker on nobody reads its standard
        output, a pipe that is then full; the signals go once its main thread waits in a write to
        it.
        `storage_delay`: from the marker on the storage answers each request that many seconds
        late."""
        folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
        probe = folder + ".threads"
        environment = dict(os.environ)
        environment.pop("XDG_RUNTIME_DIR", None)  # the logging control endpoint goes below TMPDIR
        environment.update({"TMPDIR": tmp, "KESTRIN_REGISTRY_ROOT": self.registry})
        environment = exit_probe.probed(environment, probe)
        out_read, out_write = os.pipe()
        if block_output:
            fcntl.fcntl(out_write, F_SETPIPE_SZ, 4096)
        process = subprocess.Popen([os.path.join(self.tool_dir, "kestrin_tool"), "-u=" + LOGIN, "-t=" + TOKEN],
                                   cwd=folder, env=environment, stdin=subprocess.DEVNULL, stdout=out_write,
                                   stderr=subprocess.PIPE, start_new_session=True)
        err = []
        reader = threading.Thread(target=lambda: err.append(process.stderr.read()))
        reader.start()
        out = b""
        try:
            deadline = time.monotonic() + 240
            while marker.encode() not in out and time.monotonic() < deadline and process.poll() is None:
                ready, _, _ = select.select([out_read], [], [], 1)
                if ready:
                    out += os.read(out_read, 65536)
            self.assertIn(marker.encode(), out, out.decode(errors="replace"))
            if storage_delay:
                self.tb.set({"delay.storage": storage_delay})
            if block_output:
                # Filled through a description of its own: the tool's stays blocking.
                filler = os.open("/proc/self/fd/%d" % out_write, os.O_WRONLY | os.O_NONBLOCK)
                try:
                    while True:
                        os.write(filler, b"#" * 4096)
                except BlockingIOError:
                    pass
                finally:
                    os.close(filler)
                blocked_by = time.monotonic() + 30
                while not self.waits_in_write_to_stdout(process.pid):
                    self.assertIsNone(process.poll())
                    self.assertLess(time.monotonic(), blocked_by, "the tool never waited in a write to its output")
                    time.sleep(0.05)
            os.close(out_write)
            out_write = -1
            start = time.monotonic()
            previous = None
            for after, signal_number, by_parent in signals:
                taken_by = time.monotonic() + self.STOP_BOUND
                while previous and not self.took_signal(process.pid, previous):
                    self.assertLess(time.monotonic(), taken_by, "the tool never took its signal")
                    time.sleep(0.01)
                time.sleep(after)
                previous = signal_number
                if by_parent:
                    os.kill(process.pid, signal_number)
                else:
                    subprocess.run([sys.executable, "-c", "import os, sys; os.kill(int(sys.argv[1]), int(sys.argv[2]))",
                                    str(process.pid), str(int(signal_number))], check=True)
            if not block_output:
                while True:
                    ready, _, _ = select.select([out_read], [], [], 1)
                    if ready:
                        data = os.read(out_read, 65536)
                        if not data:
                            break
                        out += data
                    elif time.monotonic() - start > self.STOP_BOUND + 10:
                        break
            try:
                code = process.wait(timeout=max(1, start + self.STOP_BOUND - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                self.fail("the tool did not end within %d s of the signal" % self.STOP_BOUND)
            stopped = time.monotonic() - start
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            reader.join()
            process.stderr.close()
            if out_write >= 0:
                os.close(out_write)
            os.close(out_read)
        run = Run(code, out.decode(errors="replace"), err[0].decode(errors="replace"), folder, tmp)
        run.stopped = stopped
        run.threads_at_exit = exit_probe.take_report(probe).get("kestrin_tool", [])
        self.terminal = ""
        self.check_common(run, test_file_left, ended_at_once_allowed=True)
        return run

    @staticmethod
    def took_signal(pid, number):
        """Signal `number` is pending for no thread of `pid` (nor for the whole process): the tool
        has taken it, or has ended."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rpartition(")")[2].split()[0] in "ZX":
                    return True
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            return True
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                    for line in f:
                        name, _, mask = line.partition(":")
                        if name in ("SigPnd", "ShdPnd") and int(mask, 16) >> (number - 1) & 1:
                            return False
            except OSError:
                continue
        return True

    @staticmethod
    def waits_in_write_to_stdout(pid):
        """The main thread of `pid` waits in write(1, ...) (its number and first argument)."""
        try:
            with open("/proc/%d/syscall" % pid) as f:
                fields = f.read().split()
        except OSError:
            return False
        return len(fields) > 1 and fields[0] == "1" and fields[1] == "0x1"

    # The head of the event log's lines: local time with its zone, thread, level and signature.
    EVENT_LOG_HEAD = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d:\d{3}[+-]\d\d:\d\d \d+ [A-Z][0-9A-Fa-f]{8}: "

    def assertForcedEnd(self, run, reason):
        self.assertEqual(run.code, 130, run.out + run.err)
        self.assertLess(run.stopped, self.STOP_BOUND)
        lines = [line for line in run.err.splitlines() if "could not be deleted" in line]
        # Ended while the storage was asked to delete the file, the line says so: the storage may
        # still delete it.
        # A clean-up the silent storage held up names the step it waited for.
        self.assertEqual(len(lines), 1, run.err)
        self.assertRegex(lines[0], "^" + re.escape(self.FILE_LEFT + reason) + "(" + self.CLEANUP_WAITED + ")?(" +
                         re.escape(self.DELETION_UNDER_WAY) + ")?$")
        self.assertNoBox(run, KB_BOX)
        # The forced end's line in the event log has the head the log's own lines have (those the
        # logging library wrote before), not the console's.
        log = run.log("cvt_event.log").splitlines()
        self.assertTrue(log and re.match(self.EVENT_LOG_HEAD, log[0]), log[:1])
        left = [line for line in log if self.FILE_LEFT in line]
        self.assertEqual(len(left), 1, "\n".join(log))
        self.assertRegex(left[0], "^" + self.EVENT_LOG_HEAD + re.escape(self.FILE_LEFT + reason))

    def test_output_nobody_reads(self):
        # The main thread waits for good in a write to standard output, holding that stream: one
        # Ctrl+C ends the tool at its 5 s bound, a second one at once. Its line on standard output
        # is dropped (nobody takes it); the test file is named on standard error.
        for second in [False, True]:
            with self.subTest(second_signal=second):
                self.reset()
                signals = [(0, signal.SIGINT, True)] + ([(0.3, signal.SIGINT, False)] if second else [])
                run = self.run_stopped("Starting writing test...\r\n.", signals, block_output=True,
                                       test_file_left=True)
                self.assertForcedEnd(run, "the run was interrupted again" if second else "the run did not stop in time")

    def test_storage_that_does_not_answer(self):
        # The storage stops answering in the speed test: the run cannot delete its file. The 5 s
        # bound, or a second signal, ends it: "Interrupted." once, the file named.
        for second in [False, True]:
            with self.subTest(second_signal=second):
                self.reset()
                signals = [(0, signal.SIGINT, True)] + ([(0.3, signal.SIGINT, False)] if second else [])
                run = self.run_stopped("Starting writing test...\r\n.", signals, storage_delay=15,
                                       test_file_left=True)
                self.assertForcedEnd(run, "the run was interrupted again" if second else "the run did not stop in time")
                self.assertEqual(run.out.count("Interrupted."), 1, run.out)
                self.assertTrue(run.out.rstrip().endswith("Interrupted."), run.out)

    def test_the_parents_repeat_of_a_group_signal_is_no_second_signal(self):
        # A signal sent to the whole group reaches the launcher too, which passes it on, not
        # knowing whether the tool had it: the tool's own clean-up goes on (the test file deleted,
        # in a few seconds from a slow storage) and the run ends as interrupted. The parent's
        # second signal after one of its own is a second one: the run ends at once.
        for name, first_by_parent, forced in [("repeat of a group signal", False, False),
                                              ("the parent's second signal", True, True)]:
            with self.subTest(name):
                self.reset()
                run = self.run_stopped("Starting writing test...\r\n.",
                                       [(0, signal.SIGINT, first_by_parent), (0.3, signal.SIGINT, True)],
                                       storage_delay=0.5, test_file_left=forced)
                self.assertEqual(run.out.count("Interrupted."), 1, run.out)
                if forced:
                    self.assertForcedEnd(run, "the run was interrupted again")
                else:
                    self.assertEqual(run.code, 130, run.out + run.err)
                    self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                    self.assertNotIn("could not be deleted", run.err)

    def test_stop_signals_end_the_run_with_its_clean_up(self):
        # The terminal closed (SIGHUP), a service manager's stop (SIGTERM): the run's own clean-up,
        # as for Ctrl+C.
        for signal_number in [signal.SIGHUP, signal.SIGTERM]:
            with self.subTest(signal=signal_number.name):
                self.reset()
                run = self.run_stopped("Starting writing test...\r\n.", [(0, signal_number, True)])
                self.assertEqual(run.code, 130, run.out + run.err)
                self.assertEqual(run.out.count("Interrupted."), 1, run.out)
                self.assertTrue(run.out.rstrip().endswith("Interrupted."), run.out)
                self.assertIn("Interrupted.", run.log("cvt_event.log"))
                self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                self.assertEqual(run.threads_at_exit, ["none"])  # ended through main, not at once

    def test_two_signals_at_the_password_prompt_give_the_terminal_its_echo_back(self):
        # SIGINT and SIGTERM together (a shutdown, a key and a service manager) while the prompt
        # has the terminal's echo off: the second one ends the tool at once, and the terminal is
        # left as it was, however far the main thread had got. Several rounds: the second signal
        # comes while the main thread is still leaving the prompt only now and then.
        for round_number in range(10):
            with self.subTest(round=round_number):
                folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
                tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
                environment = dict(os.environ)
                environment.pop("XDG_RUNTIME_DIR", None)
                environment.update({"TMPDIR": tmp, "KESTRIN_REGISTRY_ROOT": self.registry})
                master, slave = pty.openpty()

                def own_terminal():
                    os.setsid()
                    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

                try:
                    process = subprocess.Popen([os.path.join(self.tool_dir, "kestrin_tool"), "-u=" + LOGIN],
                                               cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               preexec_fn=own_terminal, pass_fds=(slave,))
                finally:
                    os.close(slave)
                try:
                    shown = b""
                    deadline = time.monotonic() + 60
                    while pty_terminal.PROMPT not in shown and time.monotonic() < deadline:
                        if select.select([master], [], [], 1)[0]:
                            shown += os.read(master, 65536)
                    self.assertIn(pty_terminal.PROMPT, shown)
                    self.assertFalse(termios.tcgetattr(master)[3] & termios.ECHO)  # the prompt's own
                    os.killpg(process.pid, signal.SIGINT)
                    os.killpg(process.pid, signal.SIGTERM)
                    code = process.wait(timeout=self.STOP_BOUND)
                    self.assertEqual(code, 130)
                    self.assertTrue(termios.tcgetattr(master)[3] & termios.ECHO, "echo left off")
                    self.assertEqual(os.listdir(tmp), [])
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    os.close(master)


if __name__ == "__main__":
    unittest.main()
