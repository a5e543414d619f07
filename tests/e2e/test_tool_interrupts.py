"""The interrupt key on the terminal during the speed test and while the network or the storage
waits, with kestrin_tool alone and through kestrin_packed, inside the testbed (testbed/run). Each
round compares what the storage holds afterwards with what the user was shown: a TESTDATA.DAT that
stays on the storage must be named on the console the user sees (the program's standard output;
kestrin_packed shows nothing else of the tool) and in cvt_event.log. A closed terminal and GNU
timeout, which each reach the program more than once for one action, stop it as one request.

Needs KESTRIN_BUILD_DIR and KESTRIN_EXIT_PROBE_LIBRARY as test_tool does; the kestrin_packed rounds
need KESTRIN_PACKED (the built launcher) and are skipped without it."""

import fcntl
import io
import os
import random
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest
import zipfile

import exit_probe
import one_thread
import zip_members
from test_tool import LOGIN, TOKEN, ToolCase

PACKED = os.environ.get("KESTRIN_PACKED", "")
ARGS = ["-u=" + LOGIN, "-t=" + TOKEN]
WRITING = "Starting writing test...\r\n."
FILE_LEFT = "TESTDATA.DAT could not be deleted from the cloud storage: "
HANG_GUARD = 60
SHELL_PROMPT = "kestrin-shell$ "


def test_files_on_storage():
    return [os.path.join(folder, name) for folder, _, files in os.walk(os.environ["KESTRIN_TESTBED_DIR"])
            for name in files if name == "TESTDATA.DAT"]


def processes_of_session(leader):
    """The running processes of the session that `leader` leads, but it, as {pid: (name, start
    time)}; a zombie has ended."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != leader:
            try:
                with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as stat:
                    text = stat.read()
            except OSError:
                continue
            # After the name (which may hold anything): state, parent, group, session, ... start time.
            fields = text[text.rindex(")") + 1:].split()
            if int(fields[3]) == leader and fields[0] not in "ZX":
                found[int(entry)] = (text[text.index("(") + 1:text.rindex(")")], fields[19])
    return found


def still_runs(pid, start):
    """Whether process `pid`, started at `start`, still runs (neither ended nor a zombie)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] not in "ZX" and fields[19] == start


# The signals a user's key, a closed terminal or a stop request send: a program started from a
# terminal gets them with their default action, whatever started this test (a background job of a
# shell that is no terminal's has SIGINT and SIGQUIT ignored, and the programs keep what they were
# started with ignored, as they must).
TERMINAL_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)


def default_signals():
    for number in TERMINAL_SIGNALS:
        signal.signal(number, signal.SIG_DFL)


class ShellRun:
    """An interactive bash as a terminal window runs it: the leader of a new session whose
    controlling terminal is a pseudo-terminal; a line typed at its prompt runs as its foreground
    job. Closing the terminal's master side (hang_up) is what closing the window does."""

    def __init__(self, cwd, env):
        self.master, slave = os.openpty()
        self.screen = b""
        self.jobs = None

        def own_terminal():
            default_signals()
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        try:
            # No history list: the shell saves none when it ends.
            self.process = subprocess.Popen(["bash", "--norc", "--noprofile", "+o", "history", "-i"], cwd=cwd,
                                            env=dict(env, PS1=SHELL_PROMPT), stdin=slave, stdout=slave,
                                            stderr=slave, preexec_fn=own_terminal)
        finally:
            os.close(slave)

    @property
    def text(self):
        return self.screen.decode(errors="replace")

    def read_until(self, done):
        """Reads the terminal until `done()` holds, the terminal closes or the hang guard; answers
        done()."""
        deadline = time.monotonic() + HANG_GUARD
        while not done() and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.2)[0]:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    data = b""
                if not data:
                    break
                self.screen += data
        return done()

    def type(self, line):
        """Types `line` once the prompt shows; answers whether it showed."""
        shown = self.read_until(lambda: SHELL_PROMPT in self.text)
        os.write(self.master, line.encode() + b"\n")
        return shown

    def hang_up(self):
        """Closes the terminal, taking note of the processes of the shell's job that ran then."""
        self.jobs = processes_of_session(self.process.pid)
        os.close(self.master)
        self.master = None

    def finish(self):
        """Hangs up (if not done yet) and waits for the shell and its job to end; answers the names
        of the job's processes that outlived the hang guard, which are killed."""
        if self.master is not None:
            self.hang_up()
        deadline = time.monotonic() + HANG_GUARD
        try:
            self.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        # Processes of a job the shell left behind are nobody's children here: looked at until
        # they have ended.
        running = dict(self.jobs)
        while running and time.monotonic() < deadline:
            time.sleep(0.05)
            running = {pid: (name, start) for pid, (name, start) in running.items() if still_runs(pid, start)}
        for pid in running:
            os.kill(pid, signal.SIGKILL)
        return sorted(name for name, _ in running.values())


class KeyedRun:
    """A program run as a user runs it on a terminal: the leader of a new session whose controlling
    terminal is a pseudo-terminal (the interrupt key reaches its whole process group), standard
    output and error pipes."""

    def __init__(self, argv, cwd, env):
        self.master, slave = os.openpty()

        def own_terminal():
            default_signals()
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

    def take(self, wait):
        """Reads what the outputs hold, waiting up to `wait` seconds for any; answers whether any
        was ready."""
        ready = select.select(list(self.open), [], [], wait)[0]
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if data:
                self.streams[fd] += data
            else:
                self.open.discard(fd)
        return bool(ready)

    def pump(self, until):
        """Reads the outputs until `until()` holds or both pipes are closed (or the hang guard)."""
        deadline = time.monotonic() + HANG_GUARD * 4
        while not until() and self.open - {self.master} and time.monotonic() < deadline:
            self.take(0.5)

    def wait_for(self, text):
        self.pump(lambda: text in self.out)
        return text in self.out

    def key(self):
        """Types the interrupt key once what the program had written is read (its standard output
        up to the key stands in `out_before_key`); answers when."""
        while self.open - {self.master} and self.take(0):
            pass
        self.out_before_key = self.out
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

    # Each storage request answered this late once the speed test writes: a request is under way
    # whenever a signal comes.
    STORAGE_DELAY = 1.2
    # Each storage request answered this late, where the blocks written in a time are counted.
    BLOCK_DELAY = 0.1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.packed = None
        if PACKED:
            # A copy of the launcher whose ".dat" carries the tool with the testbed's CA in its own
            # archive (a second archive appended to the program is the one it reads).
            tool = os.path.join(cls.tool_dir, "kestrin_tool")
            # Everything the launcher carries, its tool and storage libraries swapped for the built ones.
            payload = zip_members.read_members(PACKED)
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

    def prepare(self, probe=None):
        """A fresh folder (the run's current folder, where the tool's logs go) and a fresh
        temporary folder; answers the run's environment. With `probe`, the exit probe writes its
        report there."""
        self.folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        self.tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.work)
        environment = dict(os.environ, TMPDIR=self.tmp, KESTRIN_REGISTRY_ROOT=self.registry)
        environment.pop("XDG_RUNTIME_DIR", None)  # the logging control endpoint goes below TMPDIR
        environment.pop("LD_LIBRARY_PATH", None)
        if probe:
            environment = exit_probe.probed(environment, probe)
        return environment

    def start(self, program, args=(), probe=None, before=()):
        """Starts `program` with the token (and `args`), through the command `before` if given,
        as `prepare` says."""
        environment = self.prepare(probe)
        return KeyedRun(list(before) + [program] + ARGS + list(args), self.folder, environment)

    def event_log(self):
        with open(os.path.join(self.folder, "cvt_event.log"), encoding="utf-8", errors="replace") as log:
            return log.read()

    def settle(self):
        """Lets the storage finish what a killed run left under way, then removes a test file
        left and starts the next round from a fresh testbed."""
        time.sleep(self.STORAGE_DELAY + 1)
        for path in test_files_on_storage():
            os.unlink(path)
        self.reset()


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
                self.assertTrue(all(exit_probe.only_lookups_left(entry) for entry in threads), threads)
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
                # On a line of its own, not after the progress marks.
                self.assertEqual(run.out[deleted - 1], "\n", run.out)
            else:
                self.assertNotIn("Create temporary file on cloud storage", run.out)
            self.assertEqual(test_files_on_storage(), [])
        return [], waits, check


class InterruptsDuringTheSpeedTest(PackedCase):
    ROUNDS = 10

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
            # Each block written from here on takes the storage a while: the blocks written after
            # the key count the time the run took to stop, not how fast this machine writes.
            self.tb.set({"delay.storage": self.BLOCK_DELAY})
            run.key()
        finally:
            code = run.finish()
        self.assertEqual(code, 130, run.out + run.err)
        self.assertEqual(test_files_on_storage(), [])
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertNotIn(FILE_LEFT, run.out + run.err)
        self.assertTrue(run.out.rstrip().endswith("Interrupted."), run.out)
        # Stopped a few blocks at most after the key, not after the whole fill and a stretch of
        # writing. What was written before the key does not count: a test process the machine
        # leaves waiting types it late, and the run writes on meanwhile.
        before = run.out_before_key.partition("Starting writing test...")[2].count(".")
        written = run.out.partition("Starting writing test...")[2].count(".")
        self.assertLess(written - before, 32, run.out)  # 3.2 s of writing at the least
        self.assertEqual(os.listdir(self.tmp), [])


class InterruptsDuringKeyGeneration(PackedCase):
    """The interrupt key while -c=auto makes its key (after "Getting certificates ...", before the
    registration server is asked), at moments drawn over the generation, the tool alone and through
    kestrin_packed: every run ends within half a second of the key (the generation looks at the stop
    between OpenSSL's steps; before, it ran to its end, up to a second and more on a busy machine),
    through its own clean-up, with "Interrupted." once, nothing left in its temporary folder and no
    process of it left running. A key drawn after the generation ends lands in the request, which
    ends as fast: such tries count, and the rounds go on until TRIES of them landed in the
    generation."""

    TRIES = 30
    BOUND = 0.5
    MARKER = "Getting certificates ..."
    # Moments after the marker, in seconds: a 2048-bit key takes 0.05 to several seconds, longer on
    # a busy machine, so most draws land in it.
    WINDOW = 0.15

    def asked_for_certificates(self, mark):
        return bool(self.tb.requests(since=mark, service="reg", method_name="CreateAccountCertificates"))

    def tries(self, program, code):
        drawn = random.Random()
        in_generation = rounds = 0
        while in_generation < self.TRIES:
            rounds += 1
            self.assertLessEqual(rounds, 3 * self.TRIES, "only %d of %d keys landed in the key's generation"
                                 % (in_generation, rounds - 1))
            with self.subTest(round=rounds):
                self.reset()
                mark = self.tb.mark()
                probe = os.path.join(self.work, "threads-%d" % time.monotonic_ns())
                run = self.start(program, probe=probe)
                try:
                    self.assertTrue(run.wait_for(self.MARKER), run.out + run.err)
                    time.sleep(drawn.uniform(0, self.WINDOW))
                    keyed = run.key()
                    # Ended when both of its outputs are closed: no process of the run holds them.
                    run.pump(lambda: not run.open - {run.master})
                    ended = time.monotonic() - keyed
                    left = processes_of_session(run.process.pid)
                finally:
                    result = run.finish()
                threads = exit_probe.take_report(probe).get("kestrin_tool", [])
                self.assertEqual(result, code, run.out + run.err)
                self.assertLess(ended, self.BOUND, run.out + run.err)
                self.assertEqual(left, {})
                self.assertEqual(run.out.count("Interrupted."), 1, run.out)
                self.assertIn("Interrupted.", self.event_log())
                self.assertTrue(threads, "the tool ended at once, not through its main:\n" + run.out + run.err)
                self.assertTrue(all(exit_probe.only_lookups_left(entry) for entry in threads), threads)
                self.assertEqual(os.listdir(self.tmp), [])
                # What the registration server got is logged once it answered.
                time.sleep(0.2)
                in_generation += not self.asked_for_certificates(mark)
        print("\n%d keys, %d of them in the key's generation" % (rounds, in_generation))

    def test_the_tool_alone(self):
        self.tries(os.path.join(self.tool_dir, "kestrin_tool"), 130)

    def test_through_the_launcher(self):
        if not self.packed:
            self.skipTest("KESTRIN_PACKED is not set")
        self.tries(self.packed, 10)


class OneRequestPerAction(PackedCase):
    """One action of the user that reaches the program more than once during the speed test
    counts once, the tool alone and through kestrin_packed: closing the terminal (an interactive
    bash passes the hang-up on to its foreground job and ends, and the system then hangs up that
    job's process group once more) and GNU timeout's signal (sent to its child and then to its
    whole process group). Each run stops through its own clean-up, its main returning (the forced
    end, which the second copy would make, ends without that): the test file deleted, nothing
    named as left, "Interrupted." said once."""

    ROUNDS = 2
    # Whether through kestrin_packed, and whether the program's outputs go to files (read
    # afterwards) or to the terminal that closes.
    CLOSING = [
        ("the tool alone, its output in a file", False, True),
        ("through kestrin_packed, its output in a file", True, True),
        ("the tool alone, its output on the terminal", False, False),
        ("through kestrin_packed, its output on the terminal", True, False),
    ]
    # Whether through kestrin_packed, and the signal timeout sends.
    TIME_OUTS = [
        ("the tool alone, SIGINT", False, "INT"),
        ("the tool alone, SIGTERM", False, "TERM"),
        ("through kestrin_packed, SIGINT", True, "INT"),
        ("through kestrin_packed, SIGTERM", True, "TERM"),
    ]

    def program(self, packed):
        if not packed:
            return os.path.join(self.tool_dir, "kestrin_tool")
        if not self.packed:
            self.skipTest("KESTRIN_PACKED is not set")
        return self.packed

    def assertStoppedOnce(self, threads, out=None):
        """`threads`: the exit probe's report on the tool; `out`: what the user was shown, if
        anything reached the user."""
        log = self.event_log()
        self.assertTrue(threads, "the tool ended at once, not through its main:\n" + (out or "") + log)
        self.assertTrue(all(exit_probe.only_lookups_left(entry) for entry in threads), threads)
        if out is not None:
            self.assertEqual(out.count("Interrupted."), 1, out)
        else:
            out = ""
        self.assertIn("Interrupted.", log)
        self.assertNotIn("the run did not stop in time", out + log)
        self.assertNotIn(FILE_LEFT, out + log)
        self.assertEqual(test_files_on_storage(), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def rounds(self, cases, one_round):
        for case in cases:
            for round_number in range(self.ROUNDS):
                with self.subTest(case[0], round=round_number):
                    try:
                        one_round(*case[1:])
                    finally:
                        self.settle()

    def test_closing_the_terminal(self):
        def closing(packed, to_file):
            probe = os.path.join(self.work, "threads-%d" % time.monotonic_ns())
            environment = self.prepare(probe)
            program = self.program(packed)
            out, err = self.folder + ".out", self.folder + ".err"
            command = shlex.join([program] + ARGS)
            if to_file:
                command += " >%s 2>%s" % (shlex.quote(out), shlex.quote(err))
            shell = ShellRun(self.folder, environment)

            def shown():
                if not to_file:
                    return shell.text
                try:
                    with open(out, encoding="utf-8", errors="replace") as console:
                        return console.read()
                except FileNotFoundError:
                    return ""

            try:
                self.assertTrue(shell.type(command), shell.text)
                self.assertTrue(shell.read_until(lambda: "." in shown().partition("Starting writing test...")[2]),
                                shell.text + shown())
                self.tb.set({"delay.storage": self.STORAGE_DELAY})
                shell.hang_up()
            finally:
                outlived = shell.finish()
            self.assertEqual(outlived, [], "still running %d s after the terminal closed" % HANG_GUARD)
            self.assertIn(os.path.basename(program), [name for name, _ in shell.jobs.values()], shell.text)
            threads = exit_probe.take_report(probe).get("kestrin_tool", [])
            if to_file:
                with open(err, encoding="utf-8", errors="replace") as errors:
                    self.assertNotIn(FILE_LEFT, errors.read())
                self.assertStoppedOnce(threads, shown())
                os.unlink(out)
                os.unlink(err)
            else:
                # Nothing reaches a closed terminal: the event log alone tells what the run said.
                self.assertStoppedOnce(threads)

        self.rounds(self.CLOSING, closing)

    def test_gnu_timeout(self):
        def timing_out(packed, signal_name):
            probe = os.path.join(self.work, "threads-%d" % time.monotonic_ns())
            run = self.start(self.program(packed), probe=probe, before=["timeout", "-s", signal_name, "600"])
            try:
                self.assertTrue(run.wait_for(WRITING), run.out + run.err)
                self.tb.set({"delay.storage": self.STORAGE_DELAY})
                # Its time is up now: its timer's signal (SIGALRM), at the moment the test chooses.
                os.kill(run.process.pid, signal.SIGALRM)
            finally:
                code = run.finish()
            self.assertEqual(code, 124, run.out + run.err)  # timeout's own code for a time-out
            self.assertNotIn(FILE_LEFT, run.err)
            self.assertStoppedOnce(exit_probe.take_report(probe).get("kestrin_tool", []), run.out)

        self.rounds(self.TIME_OUTS, timing_out)


class StopSignalToOneThread(PackedCase):
    """A stop signal sent to one thread of the tool alone (tgkill, to an id found in
    /proc/PID/task) while the speed test writes to a storage that answers late: neither the main
    thread nor the signal thread, but the storage library's loop (a thread a library started) or a
    thread of the tool's own. It is taken as one sent to the process: the run stops through its own
    clean-up, its main returning, with "Interrupted." once, the test file deleted and code 130. A
    second signal soon after, to another thread alone, still ends the run at once."""

    LIBRARY_LOOP = "qelt-loop"

    def writing_tool(self, probe):
        """The tool, started and writing its test file to the storage that now answers late."""
        run = self.start(os.path.join(self.tool_dir, "kestrin_tool"), probe=probe)
        self.assertTrue(run.wait_for(WRITING), run.out + run.err)
        self.tb.set({"delay.storage": self.STORAGE_DELAY})
        return run

    def targets(self, pid):
        """The storage library's loop and a thread of the tool's own (named as the tool), neither
        the main thread nor the signal thread (which carries a name of its own)."""
        named = one_thread.threads(pid)
        self.assertEqual(named.get(pid), "kestrin_tool", named)
        self.assertEqual(list(named.values()).count(one_thread.SIGNAL_THREAD), 1, named)
        loop = sorted(tid for tid, name in named.items() if name == self.LIBRARY_LOOP)
        own = sorted(tid for tid, name in named.items() if name == "kestrin_tool" and tid != pid)
        self.assertTrue(loop and own, named)
        return {"the storage library's loop": loop[0], "a thread of the tool's own": own[0]}

    def test_a_stop_signal_to_one_thread_alone(self):
        for kind in ("the storage library's loop", "a thread of the tool's own"):
            with self.subTest(kind):
                try:
                    probe = os.path.join(self.work, "threads-%d" % time.monotonic_ns())
                    run = self.writing_tool(probe)
                    try:
                        one_thread.tgkill(run.process.pid, self.targets(run.process.pid)[kind], signal.SIGTERM)
                    finally:
                        code = run.finish()
                    threads = exit_probe.take_report(probe).get("kestrin_tool", [])
                    self.assertEqual(code, 130, run.out + run.err)
                    self.assertEqual(run.out.count("Interrupted."), 1, run.out)
                    self.assertIn("Interrupted.", self.event_log())
                    self.assertTrue(threads, "the tool ended at once, not through its main:\n" + run.out + run.err)
                    self.assertTrue(all(exit_probe.only_lookups_left(entry) for entry in threads), threads)
                    self.assertNotIn("the run did not stop in time", run.out + run.err + self.event_log())
                    self.assertNotIn(FILE_LEFT, run.out + run.err + self.event_log())
                    self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                    self.assertEqual(test_files_on_storage(), [])
                    self.assertEqual(os.listdir(self.tmp), [])
                finally:
                    self.settle()

    def test_a_second_signal_to_another_thread_soon_after_ends_the_run_at_once(self):
        # Another signal than the first, so that it is a new action however late the machine
        # hands either on.
        probe = os.path.join(self.work, "threads-%d" % time.monotonic_ns())
        try:
            run = self.writing_tool(probe)
            try:
                targets = self.targets(run.process.pid)
                one_thread.tgkill(run.process.pid, targets["the storage library's loop"], signal.SIGTERM)
                time.sleep(0.3)
                one_thread.tgkill(run.process.pid, targets["a thread of the tool's own"], signal.SIGINT)
            finally:
                code = run.finish()
            left = test_files_on_storage()
            self.assertEqual(code, 130, run.out + run.err)
            self.assertEqual(run.out.count("Interrupted."), 1, run.out)
            # Ended at once: its main never returned.
            self.assertEqual(exit_probe.take_report(probe).get("kestrin_tool", []), [], run.out)
            if left:
                self.assertIn(FILE_LEFT, run.out)
                self.assertIn(FILE_LEFT, self.event_log())
            self.assertEqual(os.listdir(self.tmp), [])
        finally:
            self.settle()


if __name__ == "__main__":
    unittest.main()
