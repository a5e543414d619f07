"""kestrin_tool's whole check with its storage connection through the testbed's storage fault
proxy (scenario storage-faults): a connection cut while the client's certificate goes up, an
upload that stalls, a slow upload. Runs inside testbed/run; every case starts from a reset
testbed and gets the common checks of test_tool (nothing left behind, no secret shown, no thread
left at exit)."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from kestrin_testbed import config as testbed_config
from test_tool import HELD_LOG, KB_BOX, LOGIN, LOGIN2, LOGS, TOKEN, TOKEN2, ToolCase

# The storage client's stall time, shortened for the tests (60 s in a real run), yet long enough
# that a busy machine's pause in the middle of a healthy transfer is no stall.
STALL = {"VAULTIX_STALL_TIMEOUT": "10"}


class StorageFaults(ToolCase):
    def texts(self, run):
        return [run.out, run.err] + [run.log(name) for name in LOGS]

    def first_error(self, run):
        """The first line of the run's error, where the user starts reading."""
        errors = [line for line in (run.out + run.err).splitlines() if line.startswith("Error 0x")]
        self.assertTrue(errors, run.out + run.err)
        return errors[0]

    def test_a_black_hole_for_large_packets_on_the_storage_link_is_named_as_a_stall(self):
        # The storage server's large packets up are dropped (an MTU black hole): the handshake and
        # the small requests pass, the first 1 MiB write stops moving. The stall time is longer
        # than the notice's 30 s, so the wait is said once before the stall is named. The server
        # drops a request whose body stopped coming after 30 s, before the client's stall time:
        # the write goes on a new connection, whose wait counts on from the first one's.
        self.configure(net__drop_large=["127.0.0.13:443"], net__drop_large_over=16384, storage__idle_timeout=30)
        mark = self.tb.mark()
        started = time.monotonic()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env={"VAULTIX_STALL_TIMEOUT": "35"})
        self.assertLess(time.monotonic() - started, 240)  # hang guard
        self.assertEqual(run.code, 2, run.out + run.err)
        out = run.out.replace("\r\n", "\n")
        self.assertIn("Starting writing test...\nWaiting for the cloud storage server storage.kestrin.example:443: "
                      "its request has been under way for 30 s.\n", out)
        self.assertNotIn("under way for 60 s", run.out)
        stall = ("The cloud storage stopped answering: the transfer to storage.kestrin.example:443 stalled: the "
                 "bytes sent were not acknowledged for 35 s (the path loses large packets or is cut).")
        self.assertEqual(self.first_error(run), "Error 0x640020: " + stall)
        # The server gave the half write up (no answer) before the client named the stall.
        dropped = [r for r in self.tb.requests(since=mark, service="storage") if r.get("status") is None]
        self.assertTrue(dropped, run.out)
        self.assertIn(stall, run.log("cvt_event.log"))
        self.assertNotIn("Average write speed", run.out)
        # The clean-up's small requests pass: the file is deleted (the common checks find none).
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertNotIn("could not be deleted", run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertIn("meta length > 16384 drop", self.tb.firewall_rules())

    def test_a_black_hole_on_the_machines_own_side_is_named_within_the_stall_time_direct_and_through_the_proxy(self):
        # The machine's own filter drops the large packets to the storage server (the output hook):
        # the kernel counts them as not sent and keeps them queued, the handshakes and the small
        # requests pass. The server drops a request whose body stopped coming after 6 s, before the
        # client's stall time of 10 s: the write goes on a new connection, whose handshake and
        # request sent again move nothing, and the stall is named once 10 s passed without a byte
        # moved, however many connections that took. Through the proxy, which takes the bytes and
        # answers nothing, the path behind the proxy is named. The whole run ends within the write
        # phase's minute; the clean-up's small requests pass.
        server = "the transfer to storage.kestrin.example:443"
        cases = [
            ([], server + " stalled: the bytes sent were not acknowledged for 10 s (the path loses large packets "
             "or is cut)"),
            (["-x=proxy.kestrin.example:3128"],
             server + " through the proxy proxy.kestrin.example:3128 stalled: the proxy took the bytes sent and "
             "nothing came back for 10 s (the path behind the proxy loses large packets or is cut, or the server "
             "does not answer)"),
        ]
        for proxy, cause in cases:
            with self.subTest(proxy=proxy):
                self.reset()
                self.configure(net__drop_large=["127.0.0.13:443"], net__drop_large_over=16384,
                               net__drop_large_hook="output", storage__idle_timeout=6)
                mark = self.tb.mark()
                started = time.monotonic()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN] + proxy, env=STALL)
                self.assertLess(time.monotonic() - started, 60)  # the write phase's time bound
                self.assertEqual(run.code, 2, run.out + run.err)
                stall = "The cloud storage stopped answering: " + cause + "."
                self.assertEqual(self.first_error(run), "Error 0x640020: " + stall)
                self.assertIn(stall, run.log("cvt_event.log"))
                # The server gave the half write up (no answer) before the client named the stall.
                # Through the proxy it may get nothing of the write, which the proxy sends on in large
                # packets with its head, and drops the connection all the same.
                if not proxy:
                    dropped = [r for r in self.tb.requests(since=mark, service="storage") if r.get("status") is None]
                    self.assertTrue(dropped, run.out)
                self.assertNotIn("Average write speed", run.out)
                self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                self.assertNotIn("could not be deleted", run.out + run.err)
                self.assertBox(run, KB_BOX)
                self.assertIn("hook output", self.tb.firewall_rules())

    def test_resets_of_the_storage_connection_during_the_speed_test_are_counted(self):
        # Every connection through the fault proxy is reset once 4 MiB of the client's went up: the
        # client makes a new one each time (its own retry, or libcurl's for a reused connection)
        # and the speed test ends, on a link that broke every few writes.
        self.configure("storage-faults", faults__cut_up_at=4 * 2**20, faults__cut_times=100000)
        mark = self.tb.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Average write speed:", run.out)
        self.assertIn("Exiting.", run.out)
        cuts = [r for r in self.tb.requests(since=mark, service="faults") if r.get("event") == "cut"]
        # The file's bytes all went up, on connections that each took 4 MiB of the client's before
        # their cut, but the last: as many cuts as that takes for what the run wrote, which is as
        # much as the machine gets through in the write phase's time.
        self.assertGreaterEqual(len(cuts), self.assertFileSizeIsWhatWasWritten(run) // 4 - 1, run.out)
        # A cut of the clean-up's requests (the count of bytes up runs on from the test's) is said
        # apart: the two lines count every cut.
        cleanup = re.search(r"was lost (\d+) times? during the clean-up after the speed test", run.out)
        during = len(cuts) - (int(cleanup.group(1)) if cleanup else 0)
        line = ("The connection to the cloud storage storage-faults.kestrin.example:443 was lost %d times during "
                "the speed test (closed or reset on the way) and made again: the speed figures were measured on "
                "a link that breaks." % during)
        self.assertIn(line, run.err)  # a warning
        # The warning stands after the figures it qualifies.
        log = run.log("cvt_event.log")
        self.assertLess(log.index("Average read speed:"), log.index(line))

    def test_a_speed_test_that_fails_after_lost_connections_still_says_how_often_they_were_lost(self):
        # Two connections through the fault proxy are reset once 4 MiB of the client's went up (the
        # client makes a new one each time), and the next one stalls after 20 MiB: the run ends with
        # the stall, and the warning still counts the losses before it.
        self.configure("storage-faults", faults__cut_up_at=4 * 2**20, faults__cut_times=2,
                       faults__stall_up_after=20 * 2**20, faults__stall_hold=60)
        mark = self.tb.mark()
        started = time.monotonic()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=STALL)
        self.assertLess(time.monotonic() - started, 240)  # hang guard
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("stalled: no byte moved for 10 s.", self.first_error(run))
        self.assertNotIn("Average write speed", run.out)
        cuts = [r for r in self.tb.requests(since=mark, service="faults") if r.get("event") == "cut"]
        self.assertEqual(len(cuts), 2, run.out)
        line = ("The connection to the cloud storage storage-faults.kestrin.example:443 was lost 2 times during "
                "the speed test (closed or reset on the way) and made again: the speed figures were measured on "
                "a link that breaks.")
        self.assertIn(line, run.err)  # a warning
        self.assertIn(line, run.log("cvt_event.log"))
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)

    def test_a_cut_while_the_certificate_goes_up_is_a_lost_connection_and_the_run_goes_on(self):
        # 1,800 bytes up: inside the client's certificate flight; 2,200: where a longer certificate
        # flight would still be on its way (this one is through by then).
        for at in (1800, 2200):
            with self.subTest(at=at):
                self.reset()
                self.configure("storage-faults", "small-quota", faults__cut_up_at=at)
                mark = self.tb.mark()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
                self.assertEqual(run.code, 0, run.out + run.err)
                for text in self.texts(run):
                    self.assertNotIn("doesn't trust our certificate", text)
                    self.assertNotIn("unknown ca", text.lower())
                # The run went on after the retry: the storage was opened and its space reported.
                self.assertIn("Cloud storage space info:", run.out)
                self.assertNoBox(run, KB_BOX)
                cuts = [r for r in self.tb.requests(since=mark, service="faults") if r.get("event") == "cut"]
                self.assertEqual([r["up"] for r in cuts], [at])
                if at == 1800:
                    self.assertIn("the connection was cut during the certificate exchange", run.log("cvt_qelt.log"))

    def test_a_stalled_upload_ends_the_run_with_a_time_out_and_removes_the_test_file(self):
        # The upload stops after 20 MB while the connection stays open (held for a minute).
        self.configure("storage-faults", faults__stall_up_after=20 * 2**20, faults__stall_hold=60)
        mark = self.tb.mark()
        started = time.monotonic()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=STALL)
        self.assertLess(time.monotonic() - started, 240)  # hang guard: the run ends within 4 minutes
        self.assertNotEqual(run.code, 0, run.out + run.err)
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Starting writing test...", run.out)
        # The stall heads the error, naming the address it stalled on; the file's error stays below.
        stall = ("The cloud storage stopped answering: the transfer to storage-faults.kestrin.example:443 "
                 "stalled: no byte moved for 10 s.")
        self.assertEqual(self.first_error(run), "Error 0x640020: " + stall)
        self.assertIn(stall, run.log("cvt_event.log"))
        self.assertIn("0x25e0019", run.err.lower())
        # The test file is deleted (the common checks find none left) and the run ends with the box.
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertNotIn("could not be deleted", run.out + run.err)
        self.assertBox(run, KB_BOX)
        stalled = [r for r in self.tb.requests(since=mark, service="faults") if r.get("event") == "stalled"]
        self.assertEqual(len(stalled), 1)
        self.assertGreaterEqual(stalled[0]["up"], 20 * 2**20)

    def test_a_slow_upload_that_keeps_moving_goes_on(self):
        # 1 MiB writes at 64 KiB a second: each takes 16 s or more on a loaded machine, moving all
        # along. With the stall time of a real run (60 s) the last write, begun just before the
        # write phase's minute ends, finishes within that minute and the stall time (a link too
        # slow for that is test_a_link_too_slow_for_one_block...); the storage client's own tests
        # show a transfer moving longer than a shortened stall time going on.
        self.configure("storage-faults", faults__up_rate=64 * 1024)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Average write speed:", run.out)
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertNotIn("stalled", run.out + run.err)
        # Each write moves within the notice's 30 s, and nothing was lost: no wait said, no reset counted.
        self.assertNotIn("Waiting for the cloud storage", run.out + run.err)
        self.assertNotIn("was lost", run.out + run.err)

    def test_a_link_too_slow_for_one_block_ends_its_phase_within_its_bound_and_the_test_file_goes(self):
        # A link that keeps moving, too slowly for one block of a phase: the phase's storage call is
        # ended when the phase's time and then the stall time have passed, with the too-slow error
        # first (the first line of standard error, where the warnings go), and the clean-up's small
        # requests still pass: the test file is deleted.
        # - Up: 8 KiB a second through the fault proxy. The sign-in and the small requests pass, a
        #   1 MiB write would take over two minutes, moving all along (no stall); the write phase's
        #   60 s end it.
        # - Down: the storage server's data packets (over 600 bytes) held to 8 kB a second on their
        #   way down, through a router's queue deep enough to take all a CUBIC server sends (1000
        #   packets, none dropped); the handshakes' small packets, the acknowledgements and the
        #   client's own packets pass at full speed: the write phase runs as usual (its 1 MB of
        #   receive window offered to the server stays offered) and the read of a 4 MiB block moves
        #   at a trickle until the rest of the speed test's 120 s and the stall time end it. The
        #   client asks for what the link moves in a few seconds at a time, so the queue never holds
        #   more: the clean-up's requests wait only behind that, and the file's handle is closed
        #   before it is deleted. A connection the client ends itself is no lost one, and the
        #   server, which gives up only on a reader that takes nothing for its idle time, never
        #   closes one that moves.
        # (phase, its speed's word, settings, server, most bytes moved, the call's seconds, the run's seconds at most):
        # the call runs the phase's time (the write phase's 60 s, the read phase's rest of 120 s)
        # and the stall time; the run adds the steps before the speed test and the clean-up.
        cases = [("writing", "write", {"scenario": "storage-faults", "faults__up_rate": 8192},
                  "storage-faults.kestrin.example", 2**20, (60, 60 + 10 + 60), 60 + 10 + 60),
                 ("reading", "read", {"net__trickle_down": 8000, "net__trickle_queue": 1000,
                                      "storage__congestion": "cubic"},
                  "storage.kestrin.example", 2**21, (0, 120 + 10), 120 + 10 + 60)]
        for phase, word, settings, server, most_moved, (least, most), most_elapsed in cases:
            with self.subTest(phase=phase):
                self.reset()
                settings = dict(settings)
                scenario = settings.pop("scenario", None)
                self.configure(*([scenario] if scenario else []), **settings)
                started = time.monotonic()
                run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=STALL)
                elapsed = time.monotonic() - started
                self.assertEqual(run.code, 2, run.out + run.err)
                self.assertLess(elapsed, most_elapsed, run.out + run.err)
                self.assertIn("Starting %s test..." % phase, run.out)
                self.assertNotIn("Average %s speed" % word, run.out)
                head = ("Error 0x640025: The link to the cloud storage moves too slowly to finish a block within "
                        "the speed test's time: the transfer to %s:443 moved " % server)
                first = self.first_error(run)
                self.assertTrue(first.startswith(head), first)
                moved, seconds = re.fullmatch(r"(\d+) bytes in (\d+) s\.", first[len(head):]).groups()
                # Bytes moved, far fewer than the block.
                self.assertTrue(0 < int(moved) < most_moved, first)
                self.assertTrue(least <= int(seconds) <= most, first)
                self.assertIn(first[len("Error 0x640025: "):], run.log("cvt_event.log"))
                self.assertTrue(run.err.startswith("Error 0x640025:"), run.err)
                self.assertNotIn("stalled", run.out + run.err)
                # No warning of a lost connection; the test file is deleted (the common checks find
                # none left) and the run ends with the box.
                self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
                for text in self.texts(run):
                    self.assertNotIn("was lost", text)
                    self.assertNotIn("could not be deleted", text)
                self.assertBox(run, KB_BOX)


def test_files():
    """The sizes of the speed test's files in the testbed's storage."""
    root = os.environ["KESTRIN_TESTBED_DIR"]
    return [os.path.getsize(os.path.join(folder, name)) for folder, _, files in os.walk(root) for name in files
            if name == "TESTDATA.DAT"]


class Background:
    """A run of the tool (with the token of the main account, or `args`) in a folder of its own (or
    `folder`), its outputs read as they come."""

    def __init__(self, case, env=None, args=None, folder=None):
        self.folder = folder or tempfile.mkdtemp(prefix="run-", dir=case.work)
        tmp = tempfile.mkdtemp(prefix="tmp-", dir=case.work)
        environment = dict(os.environ)
        environment.update({"TMPDIR": tmp, "KESTRIN_REGISTRY_ROOT": case.registry})
        environment.update(env or {})
        self.process = subprocess.Popen([os.path.join(case.tool_dir, "kestrin_tool")] +
                                        (args or ["-u=" + LOGIN, "-t=" + TOKEN]),
                                        cwd=self.folder, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.lock = threading.Lock()
        self.streams = {"out": b"", "err": b""}
        self.readers = [threading.Thread(target=self.read, args=(name, stream)) for name, stream in
                        (("out", self.process.stdout), ("err", self.process.stderr))]
        for reader in self.readers:
            reader.start()

    def read(self, name, stream):
        for data in iter(lambda: stream.read1(65536), b""):
            with self.lock:
                self.streams[name] += data

    def text(self, name="out"):
        """What came on the stream so far, its lines ended by "\\n" (the tool ends them by "\\r\\n")."""
        with self.lock:
            return self.streams[name].decode(errors="replace").replace("\r\n", "\n")

    def wait_for(self, pattern, timeout=240):
        """Waits until standard output matches `pattern` (a regular expression) while the run goes on."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.text()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("never saw %r:\n%s%s" % (pattern, self.text(), self.text("err")))
            time.sleep(0.05)

    def log(self, name):
        with open(os.path.join(self.folder, name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def finish(self, timeout=300):
        code = self.process.wait(timeout)
        for reader in self.readers:
            reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        return code


class LostAfterTheMeasuredPhases(ToolCase):
    def test_a_read_ended_at_its_bound_then_a_cut_of_the_clean_ups_connection_is_no_link_that_breaks(self):
        # The read phase at a trickle (as in test_a_link_too_slow_for_one_block...): its bound ends
        # the read, whose connection the client gives up itself. Once the read began, the storage
        # server cuts the next handshake when the client's certificate arrives: the clean-up's new
        # connection. The client makes it again and the clean-up ends, the file deleted; the cut is
        # said apart on a line of its own, not as a link that broke during the test.
        self.configure(net__trickle_down=8000, net__trickle_queue=1000, storage__congestion="cubic")
        run = Background(self, env=STALL)
        self.addCleanup(run.finish)
        self.addCleanup(lambda: run.process.poll() is None and run.process.kill())
        run.wait_for(r"Starting reading test\.\.\.\n")
        self.tb.set({"storage.reset_after_certificate": 1})
        self.assertEqual(run.finish(), 2, run.text() + run.text("err"))
        out, err = run.text(), run.text("err")
        self.assertTrue(err.startswith("Error 0x640025: The link to the cloud storage moves too slowly"), err)
        self.assertIn("The connection to the cloud storage storage.kestrin.example:443 was lost 1 time during the "
                      "clean-up after the speed test (closed or reset on the way); the speed figures were measured "
                      "before it.\n", out)
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", out)
        for text in (out, err, run.log("cvt_event.log")):
            self.assertNotIn("during the speed test (closed or reset on the way)", text)
            self.assertNotIn("could not be deleted", text)
        self.assertIn("the connection was cut during the certificate exchange", run.log("cvt_qelt.log"))
        self.assertEqual(test_files(), [])


class TestFileOfAnotherRun(ToolCase):
    """Two runs of one account meet at the speed test's file: the second deletes what a killed run
    left (the storage lets a gone client's lock lapse within a few seconds) and never touches the
    file of a run that goes on."""

    HELD = ("The cloud storage holds TESTDATA.DAT for another handle: waiting up to 10 s for it to be released "
            "(a check of the same account that ended a moment ago leaves it held for a few seconds)...")
    OTHER_CHECK = ("Speed test is skipped: another check of the same account is running its speed test (the cloud "
                   "storage holds TESTDATA.DAT for another handle). Run the check again once that one has ended.")

    def tearDown(self):
        for run in getattr(self, "background", []):
            if run.process.poll() is None:
                run.process.kill()
            run.finish()

    def start(self, **options):
        run = Background(self, **options)
        self.background = getattr(self, "background", []) + [run]
        return run

    def test_a_run_killed_while_writing_leaves_its_file_which_the_next_run_deletes(self):
        # The first run is killed (SIGKILL: nothing of it runs any more) once it has written a few
        # blocks, and the next run starts at once: it finds the file and deletes it, at once when
        # its look comes after the killed run's lock lapsed, or after waiting for the storage to let
        # the lock go. Either way it says so and runs its own test.
        first = self.start()
        first.wait_for(r"Starting writing test\.\.\.\n\.{3}")
        os.kill(first.process.pid, signal.SIGKILL)
        self.assertEqual(first.finish(), -signal.SIGKILL)
        self.assertEqual(len(test_files()), 1)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN])
        self.assertEqual(run.code, 0, run.out + run.err)
        out = run.out.replace("\r\n", "\n")
        found = "Found test file TESTDATA.DAT. Attempt to delete the it...\n"
        waited = found + self.HELD + "\nThe cloud storage released TESTDATA.DAT: it is deleted.\n"
        self.assertTrue(found + "Cloud storage space info:\n" in out or waited + "Cloud storage space info:\n" in out,
                        out)
        self.assertIn("Average write speed:", run.out)
        self.assertFileSizeIsWhatWasWritten(run)
        for text in self.texts(run):
            self.assertNotIn("could not be deleted", text)
            self.assertNotIn("Speed test is skipped", text)
        # The common checks found no test file left.

    def test_a_run_killed_while_the_next_run_waits_for_its_file_leaves_it_to_that_run(self):
        # Once the first run writes, the storage server answers each request half a second late: its
        # write phase lasts its minute. The next run meets its file held and waits; the first run is
        # killed then (its system closes its connection, the server sees it once the request under
        # way is answered): within the wait the storage lets its lock go, and the next run deletes
        # the file and runs its own test.
        first = self.start()
        first.wait_for(r"Starting writing test\.\.\.\n\.")
        self.tb.set({"delay.storage": 0.5})
        second = self.start()
        second.wait_for(re.escape(self.HELD))
        os.kill(first.process.pid, signal.SIGKILL)
        self.tb.set({"delay.storage": 0})
        self.assertEqual(first.finish(), -signal.SIGKILL)
        self.assertEqual(second.finish(), 0, second.text() + second.text("err"))
        out = second.text()
        self.assertIn("Found test file TESTDATA.DAT. Attempt to delete the it...\n" + self.HELD + "\n"
                      "The cloud storage released TESTDATA.DAT: it is deleted.\nCloud storage space info:\n", out)
        self.assertIn("Average read speed:", out)
        for text in (out, second.text("err")):
            self.assertNotIn("could not be deleted", text)
            self.assertNotIn("Speed test is skipped", text)
        self.assertEqual(test_files(), [])

    def test_a_second_run_of_one_account_names_the_other_check_and_leaves_its_file_alone(self):
        # The first run's storage goes through the fault proxy at 256 KiB a second up: its write
        # phase lasts its whole minute. Once it writes, the host list names the storage server
        # itself again for the second run, which meets the first run's file while it is written.
        self.configure("storage-faults", faults__up_rate=256 * 1024)
        first = self.start()
        first.wait_for(r"Starting writing test\.\.\.\n\.")
        self.tb.set({"hosts.list": testbed_config.DEFAULT_HOST_LIST})
        mark = self.tb.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], test_file_left=True)
        self.assertIsNone(first.process.poll(), "the first run ended before the second had met its file")
        self.assertEqual(run.code, 0, run.out + run.err)
        out = run.out.replace("\r\n", "\n")
        self.assertIn("Found test file TESTDATA.DAT. Attempt to delete the it...\n" + self.HELD + "\n"
                      "Cloud storage space info:\n", out)
        self.assertIn(self.OTHER_CHECK, run.err)  # a warning
        self.assertIn(self.OTHER_CHECK, run.log("cvt_event.log"))
        for text in self.texts(run):
            self.assertNotIn("could not be deleted", text)
            self.assertNotIn("Free space on storage is low", text)
            self.assertNotIn("Starting speed test", text)
        # The second run asked to delete the file, was refused each time, and opened no file.
        storage = [r for r in self.tb.requests(since=mark, service="storage") if r.get("path") in
                   ("/vxs/1/unlink", "/vxs/1/open", "/vxs/1/rename", "/vxs/1/trunc")]
        self.assertTrue(storage, run.out)
        self.assertEqual({(r["path"], r["status"]) for r in storage}, {("/vxs/1/unlink", 409)})
        # The first run's test goes on to its figures and deletes its own file.
        self.assertEqual(first.finish(), 0, first.text() + first.text("err"))
        first_out = first.text()
        written = first_out.partition("Starting writing test...\n")[2].partition("Starting reading test...")[0]
        mib = sum(line.count(".") for line in written.splitlines() if re.fullmatch(r"\.*:?", line))
        self.assertIn("File size: %d MB\n" % mib, first_out)
        self.assertIn("Average write speed:", first_out)
        self.assertIn("Average read speed:", first_out)
        self.assertNotIn("could not be deleted", first_out + first.text("err"))
        self.assertEqual(test_files(), [])

    def test_a_second_run_of_one_account_in_the_same_folder_names_the_held_logs_and_the_other_check(self):
        # As above, the second run started in the first run's folder: it says the first holds its
        # logs and runs the check of the same account, ends with 0, and none of its lines goes into
        # the first's logs; the first's test goes on to its figures.
        self.configure("storage-faults", faults__up_rate=256 * 1024)
        first = self.start()
        first.wait_for(r"Starting writing test\.\.\.\n\.")
        self.tb.set({"hosts.list": testbed_config.DEFAULT_HOST_LIST})
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], test_file_left=True, folder=first.folder)
        self.assertIsNone(first.process.poll(), "the first run ended before the second had met its file")
        self.assertEqual(run.code, 0, run.out + run.err)
        for name in LOGS:
            self.assertEqual(run.err.count(HELD_LOG % (name, first.folder)), 1, run.err)
        self.assertIn(self.OTHER_CHECK, run.err)
        self.assertEqual(first.finish(), 0, first.text() + first.text("err"))
        self.assertIn("Average read speed:", first.text())
        event_log = first.log("cvt_event.log")
        self.assertIn("Average read speed:", event_log)
        self.assertNotIn(self.OTHER_CHECK, event_log)
        self.assertEqual(event_log.count("Connection verification tool"), 1)
        self.assertEqual(test_files(), [])

    def test_two_runs_of_two_accounts_in_one_folder_each_run_their_check_and_the_second_names_the_held_logs(self):
        # The second run, of the testbed's second account (a storage of its own), starts in the
        # first run's folder once the first has its logs: it names each log the first holds, once,
        # and both run their whole check as each would alone, each test file deleted; none of the
        # second's lines goes into the first's logs while the first holds them.
        first = self.start()
        first.wait_for(r"\S")
        time.sleep(0.5)
        second = self.start(args=["-u=" + LOGIN2, "-t=" + TOKEN2], folder=first.folder)
        self.assertEqual(second.finish(), 0, second.text() + second.text("err"))
        self.assertEqual(first.finish(), 0, first.text() + first.text("err"))
        for name in LOGS:
            self.assertEqual(second.text("err").count(HELD_LOG % (name, first.folder)), 1, second.text("err"))
        self.assertEqual(second.text("err").count("Warning: the log"), len(LOGS), second.text("err"))
        self.assertNotIn("Warning: the log", first.text() + first.text("err"))
        for run in (first, second):
            out = run.text()
            self.assertIn("Average write speed:", out)
            self.assertIn("Average read speed:", out)
            written = out.partition("Starting writing test...\n")[2].partition("Starting reading test...")[0]
            mib = sum(line.count(".") for line in written.splitlines() if re.fullmatch(r"\.*:?", line))
            size = re.search(r"^File size: ([0-9.]+) (MB|GB)$", out, re.M)
            self.assertIsNotNone(size, out)
            self.assertAlmostEqual(float(size[1]) * (1024 if size[2] == "GB" else 1), mib, delta=1, msg=out)
            for text in (out, run.text("err")):
                self.assertNotIn("could not be deleted", text)
                self.assertNotIn("Speed test is skipped", text)
                self.assertNotIn("Found test file", text)
        # The first's event log up to its last line holds the first's lines alone; the second's
        # later lines follow once the first has ended and let its logs go.
        held = first.log("cvt_event.log").partition("Exiting.\n")[0]
        for line in ("Connection verification tool", "Starting writing test", "Average read speed:"):
            self.assertEqual(held.count(line), 1, line)
        self.assertEqual(test_files(), [])

    def texts(self, run):
        return [run.out, run.err] + [run.log(name) for name in LOGS]


class CertificateFileSize(ToolCase):
    def test_a_100_mib_certificate_file_is_refused_at_once_with_its_size_and_name(self):
        self.configure("small-quota")
        path = os.path.join(self.work, "huge.pem")
        with open(os.environ["KESTRIN_TESTBED_ACCOUNT_CERT"], "rb") as source, open(path, "wb") as f:
            f.write(source.read())  # a good certificate file, then 100 MiB more (sparse)
            f.truncate(100 * 2**20)
        try:
            started = time.monotonic()
            run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=" + path])
            self.assertLess(time.monotonic() - started, 60)  # hang guard: a few seconds
        finally:
            os.unlink(path)
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("The certificate file '%s' is 104857600 bytes long; a certificate file may hold at most "
                      "1048576 bytes." % path, run.out + run.err)
        self.assertNotIn("Cloud storage space info:", run.out)
        self.assertBox(run, KB_BOX)


if __name__ == "__main__":
    unittest.main()
