"""End-to-end runs of kestrin_packed with the real tool in its payload, inside the testbed's
namespace (testbed/run). The launcher under test is the built one; to let the tool trust the
testbed's fresh CA, a copy of the launcher gets a ".dat" beside it whose tool member is the built
tool with the testbed's CA bundle in its own archive (the same tool program, its trust swapped
the way the tool's own tests do it).

Every run has the exit probe preloaded (tests/e2e/exit_probe.c): no thread of the launcher or of
the tool may still run when its main returns.

    testbed/run --quiet -- python3 -m unittest packed_e2e_test
    environment: KESTRIN_PACKED (bin/kestrin_packed), KESTRIN_PACKED_PROBED (the same program with
    the exit probe linked in, which the runs start: bin/kestrin_packed is static, out of a preload's
    reach), KESTRIN_BIN (the folder of the tool and the storage libraries),
    KESTRIN_EXIT_PROBE_LIBRARY (the built exit probe, preloaded into the tool)
"""
import io
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import exit_probe  # noqa: E402
import one_thread  # noqa: E402
import secret_forms  # noqa: E402
import zip_members  # noqa: E402
from kestrin_testbed.client import Testbed  # noqa: E402
from kestrin_testbed.terminal import run_on_terminal  # noqa: E402

PACKED = os.environ["KESTRIN_PACKED"]
PROBED = os.environ["KESTRIN_PACKED_PROBED"]
BIN = os.environ["KESTRIN_BIN"]
LIBRARIES = ["libvessa3.so", "libvaultix_client.so", "libqelt_io.so"]
LOGIN = "user@kestrin.example"
TOKEN = "kestrin-registration-token-0001"
PASSWORD = "Correct-Horse-7"
CODE = "123456"
DEMO = ["-u=" + LOGIN, "-t=" + TOKEN, "-h=api.kestrin.example"]
TIMEOUT = 240


def archive_members(program):
    """The members of the archive appended to `program`."""
    return zip_members.read_members(program)


def zip_bytes(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def trusted_payload():
    """Everything the built launcher carries, its tool swapped for the same program with the
    testbed's CA bundle in its own archive."""
    tool = archive_members(os.path.join(BIN, "kestrin_tool"))
    with open(os.environ["KESTRIN_TESTBED_CA_BUNDLE"], "rb") as bundle:
        tool["cert_bundle.pem"] = bundle.read()
    with open(os.path.join(BIN, "kestrin_tool"), "rb") as program:
        # A second archive appended after the first is the one the tool reads.
        trusted_tool = program.read() + zip_bytes(tool)
    return dict(archive_members(PACKED), kestrin_tool=trusted_tool)


def write_private(path, data, mode=0o644):
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)


class PackedRun:
    """kestrin_packed started with the environment `env` and its working folder `work`; `own_group`
    starts it in a process group of its own, as a shell starts a job; `no_terminal` in a session of
    its own, without a terminal for a prompt (as cron starts it)."""

    def __init__(self, program, args, env, work, own_group=False, no_terminal=False):
        self.process = subprocess.Popen([program] + args, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=os.setpgrp if own_group else None,
                                        start_new_session=no_terminal)
        self.seen = b""

    def read_until(self, text):
        while text.encode() not in self.seen:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                break
            self.seen += chunk
        return text.encode() in self.seen

    def finish(self):
        out, err = self.process.communicate(timeout=TIMEOUT)
        return self.process.returncode, (self.seen + out).decode("utf-8", "replace"), err.decode("utf-8", "replace")


# The longest path of the tool's logging control socket below the folder it goes under:
# "/kestrin-logging-<uid>/logging-control-<pid>" for any user and process id.
ENDPOINT_ROOM = len("/kestrin-logging-4294967295/logging-control-4294967295")


def socket_folder(prefix, room):
    """A private folder (0700) for Unix sockets whose paths take up to `room` bytes below it: in the
    temporary folder, or in /tmp where a deep $TMPDIR leaves no room for them (a socket's path has
    at most 107 bytes)."""
    base = tempfile.gettempdir()
    if len(os.fsencode(base)) + 1 + len(prefix) + 8 + room > 107:
        base = "/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def processes_running_from(folder):
    """Ids of live processes whose program file lies in `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry).startswith(folder):
                with open("/proc/%s/stat" % entry) as status:
                    if status.read().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(entry))
        except OSError:
            pass
    return found


class PackedToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        exit_probe.check_library()
        cls.testbed = Testbed.from_env()
        cls.root = tempfile.mkdtemp(prefix="kestrin-packed-e2e-")
        os.chmod(cls.root, 0o755)
        payload = trusted_payload()
        cls.trusted = cls.variant("trusted", payload)
        cls.missing = cls.variant("missing", {k: v for k, v in payload.items() if k != "libqelt_io.so"})
        cls.as_built = cls.variant("as_built", None)

    @classmethod
    def variant(cls, name, payload):
        folder = os.path.join(cls.root, name)
        os.mkdir(folder)
        program = os.path.join(folder, "kestrin_packed")
        shutil.copy2(PROBED, program)
        if payload is not None:
            write_private(os.path.join(folder, "kestrin_packed.dat"), zip_bytes(payload))
        return program

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.testbed.reset()
        self.tmp = tempfile.mkdtemp(dir=self.root)
        self.work = tempfile.mkdtemp(dir=self.root)
        self.threads_report = self.work + ".threads"
        self.launched = self.interrupted = False

    def tearDown(self):
        # Every program that returned from main had no other thread left running. The launcher
        # does, unless an interrupt ended it (by _exit, as it may the tool). An interrupted tool
        # may leave behind the name lookups it stopped waiting for, and nothing else.
        found = exit_probe.take_report(self.threads_report)
        for name, threads in found.items():
            if self.interrupted and name == "kestrin_tool":
                self.assertTrue(all(exit_probe.only_lookups_left(entry) for entry in threads), threads)
            else:
                self.assertEqual(set(threads), {"none"}, name)
        if self.launched and not self.interrupted:
            self.assertIn("kestrin_packed", found)

    def environment(self, tmp):
        """The launcher's environment: its temporary folder in `tmp`, the exit probe preloaded."""
        self.launched = True
        env = dict(os.environ, TMPDIR=tmp)
        env.pop("LD_LIBRARY_PATH", None)
        # The tool's logging control endpoint then goes under the temporary folder.
        env.pop("XDG_RUNTIME_DIR", None)
        return exit_probe.probed(env, self.threads_report)

    def start(self, program, args, own_group=False):
        return PackedRun(program, args, self.environment(self.tmp), self.work, own_group)

    def run_packed(self, program, args):
        return self.start(program, args).finish()

    def assertNoFolderLeft(self):
        self.assertEqual(os.listdir(self.tmp), [])

    def header_folder(self, out):
        for line in out.splitlines():
            if line.startswith("Unpack files to "):
                return line[len("Unpack files to "):]
        self.fail("no unpacking line in:\n" + out)

    def test_demo_run_relays_the_tool_and_answers_zero(self):
        code, out, err = self.run_packed(self.trusted, DEMO)
        self.assertEqual(code, 0, out)
        folder = self.header_folder(out)
        head = ["kestrin_tool packed", "Start unpacking...", "Unpack files to " + folder,
                "Unpacked kestrin_tool to " + folder + "kestrin_tool"]
        self.assertEqual(out.splitlines()[:4], head)
        self.assertIn("Files unpacked to %s\nStart executing...\n\n" % folder, out)
        tool_output = out.split("Start executing...\n\n", 1)[1]
        self.assertTrue(tool_output.startswith("Connection verification tool"), tool_output)
        self.assertIn("DC: https://dc1.kestrin.example", tool_output)
        self.assertTrue(tool_output.endswith("Exiting.\r\n"), tool_output)
        self.assertNotIn("Failed to execute command", out)
        self.assertEqual(err, "")
        self.assertNoFolderLeft()

    def test_tool_failure_maps_to_one_with_the_masked_command_line(self):
        self.testbed.scenario("token-rejected")
        code, out, _ = self.run_packed(self.trusted, DEMO)
        self.assertEqual(code, 1, out)
        folder = self.header_folder(out)
        self.assertIn("Failed to execute command %skestrin_tool -u=%s -t=*** -h=api.kestrin.example." % (folder, LOGIN),
                      out)
        self.assertNotIn(TOKEN, out)
        self.assertNoFolderLeft()

    def test_the_tools_warnings_and_errors_arrive_on_standard_error(self):
        # A warning of a run that succeeds, on standard error alone; standard output as ever.
        code, out, err = self.run_packed(self.trusted, DEMO + ["-c=none"])
        self.assertEqual(code, 0, out + err)
        self.assertIn("Certificate checks are skipped", err)
        self.assertNotIn("Certificate checks are skipped", out)
        self.assertTrue(out.split("Start executing...\n\n", 1)[1].startswith("Connection verification tool"), out)
        self.assertNoFolderLeft()
        # The -p warning and the error of a run that ends with 2 (no terminal for the prompt): on
        # standard error, whole, before the launcher's own last line on standard output.
        args = ["-u=" + LOGIN, "-p=" + PASSWORD, "-h=api.kestrin.example"]
        run = PackedRun(self.trusted, args, self.environment(self.tmp), self.work, no_terminal=True)
        code, out, err = run.finish()
        self.assertEqual(code, 1, out + err)
        self.assertTrue(err.startswith("Warning: do not specify a password in the command line."), err)
        self.assertRegex(err, r"(?m)^Error 0x[0-9a-f]+: .+\n(\| .*\n)+")
        self.assertTrue(err.endswith("\n"), err)
        folder = self.header_folder(out)
        self.assertIn("Error 0x64000f: Failed to execute command %skestrin_tool -u=%s -p=*** -h=api.kestrin.example."
                      % (folder, LOGIN), out)
        self.assertNotIn("do not specify a password", out)
        self.assertNotIn(PASSWORD, out + err)
        self.assertNoFolderLeft()

    def test_no_secret_in_any_output_or_log_whatever_its_form(self):
        # Each form through the launcher: its line shows the arguments masked, and neither it nor
        # the tool shows a secret anywhere (standard output and error, the logs).
        for name, args, secrets, shown in secret_forms.ROWS:
            with self.subTest(form=name):
                self.testbed.reset()
                self.testbed.scenario("token-rejected")
                work = tempfile.mkdtemp(dir=self.work)  # the logs of this run alone
                code, out, err = PackedRun(self.trusted, args, self.environment(self.tmp), work).finish()
                self.assertEqual(code, 1, out)
                folder = self.header_folder(out)
                line = "Failed to execute command %skestrin_tool %s." % (folder, " ".join(shown))
                self.assertIn(line, out)
                texts = [out, err]
                for log in os.listdir(work):
                    with open(os.path.join(work, log), encoding="utf-8", errors="replace") as f:
                        texts.append(f.read())
                self.assertEqual(secret_forms.leaks(secrets, texts), [])
                # The REST host's user only in the launcher's line, which shows the command line.
                texts[0] = out.replace(line, "")
                self.assertEqual([text for text in texts if secret_forms.HOST_USER in text], [])
                self.assertNoFolderLeft()

    def test_no_certificate_maps_six_to_one_silently_and_a_blank_arrives_whole(self):
        path = os.path.join(self.work, "My Certs", "none.pem")
        code, out, _ = self.run_packed(self.trusted, DEMO + ["-c=" + path])
        self.assertEqual(code, 1, out)
        self.assertNotIn("Failed to execute command", out)
        # The tool names the whole path, blank included, in what it reports.
        self.assertIn(path, out.split("Start executing...\n\n", 1)[1])
        self.assertNoFolderLeft()

    def test_folder_is_private_while_the_tool_runs(self):
        # Slow services keep the tool running; without the speed test the run stays short.
        self.testbed.scenario("slow", "small-quota")
        run = self.start(self.trusted, DEMO)
        self.assertTrue(run.read_until("Start executing..."))
        folder = self.header_folder(run.seen.decode())
        info = os.lstat(folder.rstrip("/"))
        self.assertTrue(stat.S_ISDIR(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o700)
        self.assertEqual(info.st_uid, os.geteuid())
        self.assertEqual(stat.S_IMODE(os.lstat(folder + "kestrin_tool").st_mode), 0o700)
        for library in LIBRARIES:
            self.assertEqual(stat.S_IMODE(os.lstat(folder + library).st_mode), 0o600)
        code, out, _ = run.finish()
        self.assertEqual(code, 0, out)
        self.assertFalse(os.path.exists(folder))
        self.assertNoFolderLeft()

    def assertInterrupted(self, code, out):
        """Ended as interrupted: code 10 after the tool's own "Interrupted." and the launcher's
        line, the tool gone, nothing left in the temporary folder (the payload's folder nor the
        tool's own) and no test file on the storage."""
        self.interrupted = True
        self.assertEqual(code, 10, out)
        self.assertNotIn("Failed to execute command", out)
        self.assertEqual(out.count("Interrupted."), 1, out)
        self.assertTrue(out.endswith("Interrupted.\r\nThe check was interrupted.\n"), out)
        folder = self.header_folder(out)
        self.assertEqual(processes_running_from(folder), [])
        self.assertNoFolderLeft()
        for _, _, files in os.walk(os.environ["KESTRIN_TESTBED_DIR"]):
            self.assertNotIn("TESTDATA.DAT", files)

    def test_interrupt_ends_the_tool_and_answers_ten(self):
        # Sent to the launcher alone: the launcher passes it on and the tool stops by itself.
        self.testbed.scenario("slow")
        run = self.start(self.trusted, DEMO)
        # The tool has started its run (and taken over its signals) once it writes its header.
        self.assertTrue(run.read_until("Start time:"))
        self.assertTrue(processes_running_from(self.header_folder(run.seen.decode())), "the tool never ran")
        run.process.send_signal(signal.SIGINT)
        code, out, _ = run.finish()
        self.assertInterrupted(code, out)

    # The launcher's threads but its main thread and its interrupt thread (which carries a name of
    # its own) while the tool runs: the tool's starter and the relays of the tool's standard output
    # and standard error, all named as the launcher.
    WORKERS = 3

    def test_a_stop_signal_to_one_thread_of_the_launcher_alone(self):
        # Sent by tgkill to one thread of the launcher alone, neither its main thread nor its
        # interrupt thread: taken as one sent to the launcher, which passes it on to the tool and
        # answers 10. Each of those threads in turn, in a run of its own.
        for index in range(self.WORKERS):
            with self.subTest(thread=index):
                self.testbed.reset()
                self.testbed.scenario("slow")
                run = self.start(self.trusted, DEMO)
                sent = False
                try:
                    self.assertTrue(run.read_until("Start time:"))
                    pid = run.process.pid
                    named = one_thread.threads(pid)
                    self.assertEqual(named.get(pid), "kestrin_packed", named)
                    self.assertEqual(list(named.values()).count(one_thread.SIGNAL_THREAD), 1, named)
                    workers = sorted(tid for tid, name in named.items() if name == "kestrin_packed" and tid != pid)
                    self.assertEqual(len(workers), self.WORKERS, named)
                    one_thread.tgkill(pid, workers[index], signal.SIGTERM)
                    sent = True
                finally:
                    if not sent:
                        # A case that failed before its signal stops its run all the same.
                        self.interrupted = True
                        run.process.send_signal(signal.SIGTERM)
                        run.finish()
                code, out, _ = run.finish()
                self.assertInterrupted(code, out)

    def test_interrupt_key_during_the_run(self):
        # The key reaches the tool and the launcher together, at several moments of the run.
        for moment, marker in [("before the sign-in", "Start time:"), ("reachability checks", "Check for "),
                               ("write phase", "Starting writing test...\r\n."),
                               ("read phase", "Starting reading test...\r\n.")]:
            with self.subTest(moment):
                self.testbed.reset()
                code, out, _ = self.on_terminal(DEMO, [], interrupt_at=marker)
                self.assertInterrupted(code, out)

    # The moments at which an interrupt comes, with the testbed's scenarios: before the sign-in and
    # during the reachability checks of a check whose services answer slowly, and while the speed
    # test's file is written and read (by services that answer at once: the tool is to delete its
    # file within its 5 seconds).
    MOMENTS = [("before the sign-in", "Start time:", ["slow"]), ("reachability checks", "Check for ", ["slow"]),
               ("write phase", "Starting writing test...\r\n.", []),
               ("read phase", "Starting reading test...\r\n.", [])]

    def assertEndedAtOnce(self, code, out):
        """Ended as interrupted after a second signal: code 10, the tool's "Interrupted." and the
        launcher's line last, the tool gone and nothing left in the temporary folder; a test file
        left on the storage is named."""
        self.interrupted = True
        self.assertEqual(code, 10, out)
        self.assertNotIn("Failed to execute command", out)
        self.assertTrue(out.endswith("Interrupted.\r\nThe check was interrupted.\n"), out)
        self.assertEqual(processes_running_from(self.header_folder(out)), [])
        self.assertNoFolderLeft()
        left = [name for _, _, files in os.walk(os.environ["KESTRIN_TESTBED_DIR"]) for name in files
                if name == "TESTDATA.DAT"]
        if left:
            self.assertIn("TESTDATA.DAT could not be deleted from the cloud storage: ", out)

    def interrupt(self, marker, scenarios, signals, group=False, storage_delay=0):
        """Runs the demo check with the testbed's `scenarios` and, once `marker` has appeared on
        the launcher's output, sends `signals` in order, each a (pause before it in seconds,
        signal) pair, to the launcher alone or to its whole process group (`group`, the launcher
        then started in a group of its own). `storage_delay`: from the marker on the storage
        answers each request that many seconds late. Answers the exit code, the output and the
        seconds from the last signal to the tool's "Interrupted." line (None when it never came)."""
        self.testbed.reset()
        self.testbed.scenario(*scenarios)
        run = self.start(self.trusted, DEMO, own_group=group)
        self.assertTrue(run.read_until(marker), run.seen)
        if storage_delay:
            self.testbed.set({"delay.storage": storage_delay})
        sent = time.monotonic()
        for pause, number in signals:
            time.sleep(pause)
            if group:
                os.killpg(run.process.pid, number)
            else:
                run.process.send_signal(number)
            sent = time.monotonic()
        latency = time.monotonic() - sent if run.read_until("Interrupted.") else None
        code, out, _ = run.finish()
        return code, out, latency

    def test_interrupt_twice_to_the_process_group_ends_at_once_and_leaves_nothing(self):
        # The key typed twice, 0.3 s apart, as a signal to the whole group: the tool takes both
        # itself and ends after its fast clean-up; the launcher gives it the time for it.
        for moment, marker, scenarios in self.MOMENTS:
            with self.subTest(moment):
                code, out, _ = self.interrupt(marker, scenarios, [(0, signal.SIGINT), (0.3, signal.SIGINT)],
                                              group=True)
                self.assertEndedAtOnce(code, out)

    def test_interrupt_once_to_the_process_group_lets_the_tool_clean_up(self):
        # The launcher passes the group's signal on, not knowing that the tool had it too: the
        # tool does not take that for a second one and stops in order, deleting its test file.
        for moment, marker, scenarios in self.MOMENTS[1:]:
            with self.subTest(moment):
                code, out, _ = self.interrupt(marker, scenarios, [(0, signal.SIGINT)], group=True)
                self.assertNotIn("could not be deleted", out)
                self.assertInterrupted(code, out)

    def test_quit_signal_to_the_launcher_stops_the_tool_in_order(self):
        # The launcher asks the tool to stop with SIGTERM: the tool cleans up as for an interrupt.
        for moment, marker, scenarios in self.MOMENTS[:3]:
            with self.subTest(moment):
                code, out, _ = self.interrupt(marker, scenarios, [(0, signal.SIGQUIT)])
                self.assertNotIn("could not be deleted", out)
                self.assertInterrupted(code, out)

    def test_a_second_signal_to_the_launcher_brings_the_quick_ending_whatever_is_pending(self):
        # SIGTERM and then SIGQUIT to the launcher alone, back to back and up to half a second
        # apart, while the speed test writes to a storage that answers 10 s late: the second
        # reaches the tool as its second request also while the first is still pending, and the
        # tool makes its quick ending at once. Its "Interrupted." comes before the storage could
        # have answered anything sent after the first signal (an ordinary stop waits at least for
        # the late answer to its deletion), with room for a loaded machine; a test file it leaves
        # is named.
        delay = 10.0
        for gap in (0, 0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5):
            with self.subTest(gap=gap):
                code, out, latency = self.interrupt("Starting writing test...\r\n.", [],
                                                    [(0, signal.SIGTERM), (gap, signal.SIGQUIT)], storage_delay=delay)
                self.assertIsNotNone(latency, out)
                self.assertLess(latency, delay - 1, out)
                self.assertEndedAtOnce(code, out)

    def tool_temporary_folder_while_it_runs(self, tmp):
        """Runs a slowed check with the temporary folder `tmp`: answers the run, the unpacked
        folder and what the tool's temporary folder held once its logging had started."""
        self.testbed.scenario("slow", "small-quota")
        run = PackedRun(self.trusted, DEMO, self.environment(tmp), self.work)
        self.assertTrue(run.read_until("Check for "), run.seen)
        folder = self.header_folder(run.seen.decode())
        held = []
        for root, dirs, files in os.walk(folder + "t"):
            held += [os.path.relpath(os.path.join(root, name), folder + "t") for name in dirs + files]
        return run, folder, sorted(held)

    def test_the_tool_keeps_its_temporary_files_in_the_unpacked_folder(self):
        # A short temporary folder: the tool's logging control socket fits under the unpacked
        # folder's "t" (a socket's path has at most 107 bytes), beside its other temporary files.
        # "/tmp/kXXXXXXXX/<36-character id>/t": the endpoint of any process id fits below it.
        short = tempfile.mkdtemp(prefix="k", dir="/tmp")
        try:
            run, folder, held = self.tool_temporary_folder_while_it_runs(short)
            uid = os.geteuid()
            # The logging library's worker thread makes the socket: on a loaded machine it may come
            # after the first check's line.
            private = os.path.join(folder + "t", "kestrin-logging-%d" % uid)
            deadline = time.monotonic() + 30
            while not (os.path.isdir(private) and os.listdir(private)) and time.monotonic() < deadline:
                time.sleep(0.05)
            if os.path.isdir(private):
                made = ["kestrin-logging-%d" % uid] + ["kestrin-logging-%d/%s" % (uid, name) for name in os.listdir(private)]
                held = sorted(set(held + made))
            self.assertIn("kestrin-logging-%d" % uid, held)
            sockets = [name for name in held if name.startswith("kestrin-logging-%d/logging-control-" % uid)]
            self.assertEqual(len(sockets), 1, held)
            self.assertLess(len(folder + "t") + ENDPOINT_ROOM, 108)
            code, out, _ = run.finish()
            self.assertEqual(code, 0, out)
            self.assertEqual(os.listdir(short), [])
        finally:
            shutil.rmtree(short)

    def test_a_long_temporary_folder_puts_the_tools_control_socket_under_tmp(self):
        # The socket's path would be too long under the tool's temporary folder: the socket goes
        # into the user's private folder under /tmp instead, and goes with the tool, whether the
        # tool ends by itself or is killed (the launcher then removes it).
        deep = os.path.join(self.tmp, "d" * 60)
        os.mkdir(deep)
        uid = os.geteuid()
        for killed in (False, True):
            with self.subTest(killed=killed):
                self.testbed.reset()
                run, folder, held = self.tool_temporary_folder_while_it_runs(deep)
                self.assertGreater(len(folder + "t/kestrin-logging-0/logging-control-1"), 107)
                self.assertEqual([name for name in held if "logging" in name], [])
                tools = processes_running_from(folder)
                self.assertEqual(len(tools), 1, tools)
                endpoint = "/tmp/kestrin-logging-%d/logging-control-%d" % (uid, tools[0])
                # The logging library's worker thread makes the socket: on a loaded machine it may
                # come after the first check's line.
                deadline = time.monotonic() + 30
                while not os.path.lexists(endpoint) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(stat.S_ISSOCK(os.lstat(endpoint).st_mode))
                private = os.lstat(os.path.dirname(endpoint))
                self.assertEqual((private.st_uid, stat.S_IMODE(private.st_mode)), (uid, 0o700))
                if killed:
                    os.kill(tools[0], signal.SIGKILL)
                code, out, _ = run.finish()
                if killed:
                    self.assertEqual(code, 1, out)
                    self.assertIn("Failed to execute command", out)
                else:
                    self.assertEqual(code, 0, out)
                    self.assertIn("DC: https://dc1.kestrin.example", out)
                self.assertFalse(os.path.lexists(endpoint))
                self.assertEqual(os.listdir(deep), [])

    def test_a_killed_tool_leaves_nothing_in_the_runtime_folder(self):
        # With a private $XDG_RUNTIME_DIR the tool's logging control socket goes there, outside
        # the unpacked folder. A tool that is killed cannot remove it: the launcher does, and only
        # that one (another process's socket beside it stays, and the folder with it).
        # With a short name: the socket's whole path must fit in 107 bytes below it, and the test
        # folders of the suite runner are already deep (as $TMPDIR may be).
        runtime = socket_folder("r", ENDPOINT_ROOM)
        os.chmod(runtime, 0o700)
        try:
            folder_name = "kestrin-logging-%d" % os.geteuid()
            for others in (False, True):
                with self.subTest(others=others):
                    self.testbed.reset()
                    self.testbed.scenario("slow")
                    other = None
                    for name in os.listdir(runtime):
                        shutil.rmtree(os.path.join(runtime, name))
                    if others:
                        os.mkdir(os.path.join(runtime, folder_name), 0o700)
                        other = socket.socket(socket.AF_UNIX)
                        other.bind(os.path.join(runtime, folder_name, "logging-control-1"))
                    env = self.environment(self.tmp)
                    env["XDG_RUNTIME_DIR"] = runtime
                    run = PackedRun(self.trusted, DEMO, env, self.work)
                    self.assertTrue(run.read_until("Check for "), run.seen)
                    tools = processes_running_from(self.header_folder(run.seen.decode()))
                    self.assertEqual(len(tools), 1, tools)
                    endpoint = os.path.join(runtime, folder_name, "logging-control-%d" % tools[0])
                    # The logging library's worker thread makes the socket: on a loaded machine
                    # it may come after the first check's line.
                    deadline = time.monotonic() + 30
                    while not os.path.lexists(endpoint) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(stat.S_ISSOCK(os.lstat(endpoint).st_mode))
                    os.kill(tools[0], signal.SIGKILL)
                    code, out, _ = run.finish()
                    self.assertEqual(code, 1, out)
                    self.assertIn("Failed to execute command", out)
                    self.assertNoFolderLeft()
                    if others:
                        self.assertEqual(os.listdir(os.path.join(runtime, folder_name)), ["logging-control-1"])
                        other.close()
                        shutil.rmtree(os.path.join(runtime, folder_name))
                    self.assertEqual(os.listdir(runtime), [])
        finally:
            shutil.rmtree(runtime)

    def on_terminal(self, args, answers, interrupt_at=None):
        """Runs the launcher on a terminal, typing the answers at the prompts (and the interrupt
        key once `interrupt_at` has appeared): the exit code, the output and what the terminal
        showed."""
        run = run_on_terminal([self.trusted] + args, self.work, self.environment(self.tmp), answers,
                              timeout=TIMEOUT, interrupt_at=interrupt_at)
        return run.code, run.out.decode("utf-8", "replace"), run.terminal.decode("utf-8", "replace")

    def test_password_and_second_factor_are_asked_on_the_terminal(self):
        for scenarios, answers in [(["small-quota"], [PASSWORD]), (["2fa", "small-quota"], [PASSWORD, CODE])]:
            with self.subTest(scenarios=scenarios):
                self.testbed.reset()
                self.testbed.scenario(*scenarios)
                code, out, terminal = self.on_terminal(["-u=" + LOGIN, "-c=none"], answers)
                self.assertEqual(code, 0, out + terminal)
                self.assertEqual(terminal.count("Password: "), len(answers), terminal)
                self.assertIn("User: " + LOGIN, terminal)
                if len(answers) > 1:
                    self.assertIn("Enter the 6-digit code displayed on your authenticator app", terminal)
                self.assertNotIn("Failed to execute command", out)
                for secret in answers:
                    self.assertNotIn(secret, out + terminal)
                self.assertNoFolderLeft()

    def test_interrupt_key_at_the_prompt_answers_ten_and_removes_the_folder(self):
        code, out, terminal = self.on_terminal(["-u=" + LOGIN, "-c=none"], ["\x03"])
        self.assertIn("Password: ", terminal)
        self.assertInterrupted(code, out)

    def test_folders_whose_names_are_no_utf8(self):
        # The launcher (with the ".dat" beside it) copied to a folder named with the byte 0xFF,
        # and a temporary folder named so: the demo check passes and nothing is left.
        self.testbed.scenario("small-quota")
        copy = os.path.join(self.root, "toolcopy-\udcff")
        shutil.copytree(os.path.dirname(self.trusted), copy)
        odd_tmp = os.path.join(self.tmp, "t\udcff")
        os.mkdir(odd_tmp)
        try:
            code, out, _ = PackedRun(os.path.join(copy, "kestrin_packed"), DEMO, self.environment(odd_tmp),
                                     self.work).finish()
            self.assertEqual(code, 0, out)
            self.assertIn("DC: https://dc1.kestrin.example", out)
            self.assertEqual(os.listdir(odd_tmp), [])
        finally:
            shutil.rmtree(copy)

    def test_payload_programs_are_stripped(self):
        # Unpacked at every start: without debug information or symbol tables, whether built here
        # or carried from the build machine. The programs in the build folder keep theirs.
        members = archive_members(PACKED)
        listed = [line.split(" ", 1)[1] for line in members["payload.list"].decode().splitlines()]
        self.assertEqual(listed[:1], ["kestrin_tool"])
        self.assertTrue(set(LIBRARIES + ["libc.so.6", "ld-linux-x86-64.so.2"]) <= set(listed), listed)
        for name in listed:
            data = members[name]
            self.assertTrue(data.startswith(b"\x7fELF"), name)
            self.assertNotIn(b".debug_info", data, name)
            self.assertNotIn(b".symtab", data, name)
        for name in ["kestrin_tool"] + LIBRARIES:
            with open(os.path.join(BIN, name), "rb") as built:
                self.assertLess(len(members[name]), len(built.read()), name)
        # The stripped tool still carries its own resources.
        tool = zipfile.ZipFile(io.BytesIO(members["kestrin_tool"]))
        self.assertIn("cert_bundle.pem", tool.namelist())
        # Every member is zstd-compressed (unpacked at every start, several times faster than
        # inflated), the launcher's own catalogue too.
        with zipfile.ZipFile(PACKED) as archive:
            self.assertEqual({info.compress_type for info in archive.infolist()}, {zip_members.ZSTD})
        # The runs start the same program with the exit probe linked in, carrying the same payload.
        self.assertEqual(archive_members(PROBED), archive_members(PACKED))
        # The launcher's own debug information stays beside it in the build folder.
        with open(PACKED, "rb") as program:
            self.assertNotIn(b".debug_info", program.read())
        self.assertTrue(os.path.isfile(PACKED + ".debug"))

    def test_missing_member_answers_one_and_leaves_no_folder(self):
        code, out, _ = self.run_packed(self.missing, DEMO)
        self.assertEqual(code, 1, out)
        self.assertIn("Unpacked libvaultix_client.so to ", out)
        self.assertNotIn("Start executing", out)
        self.assertIn("Error 0x624e20: An internal error.", out)
        self.assertNoFolderLeft()

    def test_dat_beside_the_launcher_wins(self):
        # The launcher as built carries a tool that trusts only the production bundle: against the
        # testbed its run fails, while the same program with the ".dat" beside it passes.
        code, out, _ = self.run_packed(self.as_built, DEMO)
        self.assertEqual(code, 1, out)
        self.assertIn("Failed to execute command", out)
        self.assertNoFolderLeft()
        self.testbed.scenario("small-quota")
        code, out, _ = self.run_packed(self.trusted, DEMO)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
