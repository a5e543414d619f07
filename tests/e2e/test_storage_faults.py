"""kestrin_tool's whole check with its storage connection through the testbed's storage fault
proxy (scenario storage-faults): a connection cut while the client's certificate goes up, an
upload that stalls, a slow upload. Runs inside testbed/run; every case starts from a reset
testbed and gets the common checks of test_tool (nothing left behind, no secret shown, no thread
left at exit)."""

import os
import time
import unittest

from test_tool import KB_BOX, LOGIN, LOGS, TOKEN, ToolCase

# The storage client's stall time, shortened for the tests (60 s in a real run), yet long enough
# that a busy machine's pause in the middle of a healthy transfer is no stall.
STALL = {"VAULTIX_STALL_TIMEOUT": "10"}


class StorageFaults(ToolCase):
    def texts(self, run):
        return [run.out, run.err] + [run.log(name) for name in LOGS]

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
        self.assertIn("the transfer stalled: no byte moved for 10 s", run.out + run.err)
        self.assertIn("0x25e0019", run.err.lower())
        # The test file is deleted (the common checks find none left) and the run ends with the box.
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertNotIn("could not be deleted", run.out + run.err)
        self.assertBox(run, KB_BOX)
        stalled = [r for r in self.tb.requests(since=mark, service="faults") if r.get("event") == "stalled"]
        self.assertEqual(len(stalled), 1)
        self.assertGreaterEqual(stalled[0]["up"], 20 * 2**20)

    def test_a_slow_upload_that_keeps_moving_goes_on(self):
        # 1 MiB writes at 64 KiB a second: each takes 16 s, longer than the stall time, moving all
        # along. The stall time leaves the storage server, on a loaded machine, several seconds
        # for its answer after the last byte of a write.
        self.configure("storage-faults", faults__up_rate=64 * 1024)
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN], env=STALL)
        self.assertEqual(run.code, 0, run.out + run.err)
        self.assertIn("Average write speed:", run.out)
        self.assertIn("Attempt to delete the file TESTDATA.DAT from the cloud storage", run.out)
        self.assertNotIn("stalled", run.out + run.err)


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
