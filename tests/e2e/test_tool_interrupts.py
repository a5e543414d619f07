"""The interrupt key on the terminal during the speed test and while the network or the storage
waits, with kestrin_tool alone and through kestrin_packed, inside the testbed (testbed/run). Each
round compares what the storage holds afterwards with what the user was shown: a TESTDATA.DAT that
stays on the storage must be named on the console the user sees (the program's standard output;
kestrin_packed shows nothing else of the tool) and in cvt_event.log.

Needs KESTRIN_BUILD_DIR and KESTRIN_EXIT_PROBE_LIBRARY as test_tool does; the kestrin_packed rounds
need KESTRIN_PACKED (the built launcher) and are skipped without it."""

import fcntl
import io
import os
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest
import zipfile

import exit_probe
from test_tool import LOGIN, TOKEN, ToolCase

PACKED = os.environ.get("KESTRIN_PACKED", "")
ARGS = ["-u=" + LOGIN, "-t=" + TOKEN]
WRITING = "Starting writing test...\r\n."
FILE_LEFT = "TESTDATA.DAT could not be deleted from the cloud storage: "
HANG_GUARD = 60


def test_files_on_storage():
    return [os.path.join(folder, name) for folder, _, files in os.walk(os.environ["KESTRIN_TESTBED_DIR"])
            for name in files if name == "TESTDATA.DAT"]


class KeyedRun:
    """A program run as a user runs it on a terminal: the leader of a new session whose controlling
    terminal is a pseudo-terminal (the interrupt key reaches its whole process group), standard
    output and error pipes."""

    def __init__(self, argv, cwd, env):
        self.master, slave = os.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        try:
            self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            preexec_fn=own_terminal, pass_fds=(slave,))
        finally:
            os.close(slave)
        self.out_fd, self.err_fd = self.process.stdout.fileno(), self.process.stderr.fileno()
        self.streams = {self.out_fd: b"", self.err_fd: b"", self.master: b""}
        self.open = set(self.streams)

    @property
    def out(self):
        return self.streams[self.out_fd].decode(errors="replace")

    @property
    def err(self):
        return self.streams[self.err_fd].decode(errors="replace")

    def pump(self, until):
        """Reads the outputs until `until()` holds or both pipes are closed (or the hang guard)."""
        deadline = time.monotonic() + HANG_GUARD * 4
        while not until() and self.open - {self.master} and time.monotonic() < deadline:
            for fd in select.select(list(self.open), [], [], 0.5)[0]:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                if data:
                    self.streams[fd] += data
                else:
                    self.open.discard(fd)

    def wait_for(self, text):
        self.pump(lambda: text in self.out)
        return text in self.out

    def key(self):
        """Types the interrupt key; answers when."""
        os.write(self.master, b"\x03")
        return time.monotonic()

    def finish(self):
        """Reads to the end and answers the exit code; a program that outlives the hang guard is
        killed and fails the case."""
        guard = time.monotonic() + HANG_GUARD
        self.pump(lambda: time.monotonic() > guard)
        try:
            return self.process.wait(timeout=max(1, guard - time.monotonic()))
        except subprocess.TimeoutExpired:
            return None
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()
            os.close(self.master)


class PackedCase(ToolCase):
    """Runs of kestrin_tool and of a kestrin_packed that carries it, on a terminal of their own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.packed = None
        if PACKED:
            # A copy of the launcher whose ".dat" carries the tool with the testbed's CA in its own
            # archive (a second archive appended to the program is the one it reads).
            tool = os.path.join(cls.tool_dir, "kestrin_tool")
            with zipfile.ZipFile(PACKED) as archive:
                payload = {name: archive.read(name) for name in ("kestrin_packed.msg", "resource.xml")}
            with zipfile.ZipFile(os.path.join(cls.tool_dir, "kestrin_tool.dat")) as dat:
                trusted = io.BytesIO()
                with zipfile.ZipFile(trusted, "w", zipfile.ZIP_DEFLATED) as archive:
                    for name in dat.namelist():
                        archive.writestr(name, dat.read(name))
            with open(tool, "rb") as program:
                payload["kestrin_tool"] = program.read() + trusted.getvalue()
            for name in os.listdir(cls.tool_dir):
                if name.startswith("lib") and name.endswith(".so"):
                    with open(os.path.join(cls.tool_dir, name), "rb") as library:
                        payload[name] = library.read()
            folder = os.path.join(cls.work, "packed")
            os.makedirs(folder)
            cls.packed = os.path.join(folder, "kestrin_packed")
            shutil.copy2(PACKED, cls.packed)
            with zipfile.ZipFile(os.path.join(folder, "kestrin_packed.dat"), "w", zipfile.ZIP_DEFLATED) as dat:
                for name, data in payload.items():
                    dat.writestr(name, data)

    def start(self, program, args=(), probe=None):
        """Starts `program` with the token (and `args`) in a fresh folder (its current folder,
        where the tool's logs go) and a fresh temporary folder; with `probe`, the exit probe
        writes its report there."""
        self.folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        self.tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
        environment = dict(os.environ, TMPDIR=self.tmp, KESTRIN_REGISTRY_ROOT=self.registry)
        environment.pop("XDG_RUNTIME_DIR", None)  # the logging control endpoint goes below TMPDIR
        environment.pop("LD_LIBRARY_PATH", None)
        if probe:
            environment = exit_probe.probed(environment, probe)
        return KeyedRun([program] + ARGS + list(args), self.folder, environment)

    def event_log(self):
        with open(os.path.join(self.folder, "cvt_event.log"), encoding="utf-8", errors="replace") as log:
            return log.read()


class KeyedDuringAWait:
    """Rounds of the interrupt key while the run waits, the tool alone and through kestrin_packed,
    one round a case of the subclass's `keyed_round` (which sets the testbed up and answers the
    program's arguments and what tells that the run waits). Each run stops through its own
    clean-up, its main returning (the forced end ends without that), with "Interrupted." on the
    console and in the event log, and nothing left in its temporary folder; `keyed_round` then
    checks what is its own."""

    CASES = []

    def keyed_rounds(self, program, code):
        for case in self.CASES:
            with self.subTest(case[0]):
                self.reset()
                args, waits, check = self.keyed_round(*case[1:])
                probe = os.path.join(self.work, "threads-%d" % time.monotonic_ns())
                run = self.start(program, args, probe)
                try:
                    self.assertTrue(waits(run), run.out + run.err)
                    run.key()
                finally:
                    result = run.finish()
                threads = exit_probe.take_report(probe).get("kestrin_tool", [])
                self.assertEqual(result, code, run.out + run.err)
                self.assertEqual(run.out.count("Interrupted."), 1, run.out)
                self.assertIn("Interrupted.", self.event_log())
                self.assertTrue(threads, "the tool ended at once, not through its main:\n" + run.out + run.err)
                self.assertNotIn("the run did not stop in time", run.out + run.err + self.event_log())
                self.assertEqual(os.listdir(self.tmp), [])
                check(run)

    def test_the_tool_alone(self):
        self.keyed_rounds(os.path.join(self.tool_dir, "kestrin_tool"), 130)

    def test_through_the_launcher(self):
        if not self.packed:
            self.skipTest("KESTRIN_PACKED is not set")
        self.keyed_rounds(self.packed, 10)


class InterruptsDuringNetworkWaits(KeyedDuringAWait, PackedCase):
    """The interrupt key while the run waits for the network where nothing answers (a resolver that
    never does, a firewall that drops the packets)."""

    CASES = [
        # The resolver waits 10 s for its silent upstream: longer than the run's grace time.
        ("name lookup on a silent resolver", ("storage-silent",), None, [],
         "Check for silent.kestrin.example:443 (storage)"),
        ("TCP check to a dropped address", (), "127.0.0.13:443", [], "Check for storage.kestrin.example:443 (storage)"),
        ("request to a dropped REST host", (), "127.0.0.10:443", ["-v"], "Using certificate bundle location"),
    ]

    def keyed_round(self, scenarios, dropped, args, marker):
        self.configure(*scenarios, dns__timeout=10)
        if dropped:
            self.tb.drop(dropped)
        return args, lambda run: run.wait_for(marker), lambda run: None


class InterruptsDuringStorageWaits(KeyedDuringAWait, PackedCase):
    """The interrupt key while a storage call waits on a connection that the storage fault proxy
    holds (nothing moves, the connection stays open), the tool alone and through kestrin_packed:
    the storage library ends the call at once and the run stops through its own clean-up (the test
    file deleted), its main returning, with "Interrupted." on the console and in the event log. The
    forced end, which would name the test file as left, is never taken."""

    CASES = [
        # The storage's first connection, held in its TLS handshake: no test file yet.
        ("a held connection", 300, False),
        # The speed test's upload, held after 20 MB: the test file is there.
        ("a stalled transfer", 20 * 2**20, True),
    ]

    def stalled_since(self, mark):
        return any(r.get("event") == "stalled" for r in self.tb.requests(since=mark, service="faults"))

    def keyed_round(self, stall_after, test_file):
        self.configure("storage-faults", faults__stall_up_after=stall_after, faults__stall_hold=60)
        mark = self.tb.mark()

        def waits(run):
            run.pump(lambda: self.stalled_since(mark))
            return self.stalled_since(mark)

        def check(run):
            self.assertIn("Attempt to use the certificate to connect to the cloud", run.out)
            # Not the forced end (the main returned, checked above), whose reason is nowhere.
            self.assertNotIn(FILE_LEFT, run.out + run.err + self.event_log())
            if test_file:
                self.assertIn(WRITING, run.out)
                deleted = run.out.find("Attempt to delete the file TESTDATA.DAT from the cloud storage")
                self.assertTrue(0 <= deleted < run.out.find("Interrupted."), run.out)
            else:
                self.assertNotIn("Create temporary file on cloud storage", run.out)
            self.assertEqual(test_files_on_storage(), [])
        return [], waits, check


class InterruptsDuringTheSpeedTest(PackedCase):
    # Each storage request answered this late: a request is under way whenever a key comes.
    STORAGE_DELAY = 1.2
    ROUNDS = 10

    def settle(self):
        """Lets the storage finish what a killed run left under way, then removes a test file
        left and starts the next round from a fresh testbed."""
        time.sleep(self.STORAGE_DELAY + 1)
        for path in test_files_on_storage():
            os.unlink(path)
        self.reset()

    def assertNamedWhereTheUserLooks(self, run, left):
        """A test file that stays on the storage is named on the console and in the event log; one
        named that the storage no longer holds was named with its deletion under way."""
        if left:
            self.assertIn(FILE_LEFT, run.out, "the storage holds %s, the console never named it:\n%s" % (left, run.out))
            self.assertIn(FILE_LEFT, self.event_log())
        elif FILE_LEFT in run.out:
            self.assertIn("deletion was under way", run.out,
                          "the console named a test file the storage does not hold:\n%s" % run.out)

    def double_key_rounds(self, program, code):
        """Rounds of the interrupt key twice, 0.3 s apart, while the speed test writes to a storage
        that answers late; answers how many rounds left the file."""
        rounds_left = 0
        for round_number in range(self.ROUNDS):
            with self.subTest(round=round_number):
                try:
                    run = self.start(program)
                    try:
                        self.assertTrue(run.wait_for(WRITING), run.out + run.err)
                        self.tb.set({"delay.storage": self.STORAGE_DELAY})
                        run.key()
                        time.sleep(0.3)
                        run.key()
                    finally:
                        result = run.finish()
                    left = test_files_on_storage()
                    self.assertEqual(result, code, run.out + run.err)
                    self.assertEqual(run.out.count("Interrupted."), 1, run.out)
                    self.assertNamedWhereTheUserLooks(run, left)
                    self.assertEqual(os.listdir(self.tmp), [])
                    rounds_left += bool(left)
                finally:
                    self.settle()
        return rounds_left

    def test_second_key_while_a_late_storage_writes_alone(self):
        left = self.double_key_rounds(os.path.join(self.tool_dir, "kestrin_tool"), 130)
        print("\n%d of %d rounds left the test file (the tool alone)" % (left, self.ROUNDS))

    def test_second_key_while_a_late_storage_writes_through_the_launcher(self):
        if not self.packed:
            self.skipTest("KESTRIN_PACKED is not set")
        left = self.double_key_rounds(self.packed, 10)
        print("\n%d of %d rounds left the test file (through kestrin_packed)" % (left, self.ROUNDS))

    def test_a_clean_up_the_silent_storage_keeps_from_ending_is_named_with_that_cause(self):
        # The storage goes silent (each request answered 30 s late) just before the key: the write
        # under way ends at once, the clean-up's closing of the file waits on the storage, and the
        # forced end names the file as left and the storage as what kept the clean-up waiting.
        silent = 30
        run = self.start(os.path.join(self.tool_dir, "kestrin_tool"))
        try:
            try:
                self.assertTrue(run.wait_for(WRITING), run.out + run.err)
                self.tb.set({"delay.storage": silent})
                run.key()
            finally:
                code = run.finish()
            self.assertEqual(code, 130, run.out + run.err)
            line = (FILE_LEFT + "the run did not stop in time; the clean-up was waiting for the cloud storage "
                    "server storage.kestrin.example:443 to answer the closing of the test file")
            self.assertIn(line + "\r\n", run.out)
            self.assertIn(line, self.event_log())
            self.assertTrue(test_files_on_storage())  # left, as named
        finally:
            self.STORAGE_DELAY = silent
            self.settle()

    def test_key_right_after_the_test_file_was_made(self):
        # The run stops in the buffer's random fill, before writing much, through its own clean-up
        # (the file deleted, no forced end, which would have named the file as left).
        run = self.start(os.path.join(self.tool_dir, "kestrin_tool"))
        try:
            self.assertTrue(run.wait_for("Create temporary file on cloud storage...OK"), run.out + run.err)
            run.key()
        finally:
            code = run.finish()
        self.assertEqual(code, 130, run.out + run.err)
        self.assertEqual(test_files_on_storage(), [])
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertNotIn(FILE_LEFT, run.out + run.err)
        self.assertTrue(run.out.rstrip().endswith("Interrupted."), run.out)
        # Not after the whole fill and a stretch of writing: a few blocks at most.
        written = run.out.split("Starting writing test...", 1)[1] if "Starting writing test..." in run.out else ""
        self.assertLess(written.count("."), 32, run.out)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
