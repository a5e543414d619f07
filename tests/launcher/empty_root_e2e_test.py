"""kestrin_packed on a machine that has nothing installed: the whole check run in an empty root (a
folder holding only the launcher, the resolver's files of the testbed, /dev, /proc and /tmp; no
/lib, no /usr), entered by chroot in a mount namespace of its own inside the testbed. Its lines
must be those of the same run outside, where the machine has every library. The machine's
certificate store is the testbed's (named by $SSL_CERT_FILE and $SSL_CERT_DIR, as outside), copied
into the root; some cases keep it where Red Hat's or SUSE's systems do, named by nothing, one leaves
the root without a store, and one gives it a store that lacks the testbed's CA.

    testbed/run --quiet -- python3 -m unittest empty_root_e2e_test
    environment: as packed_e2e_test (whose helpers it takes)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from packed_e2e_test import DEMO, TIMEOUT, trusted_payload, write_private, zip_bytes
from kestrin_testbed.client import Testbed

PACKED = os.environ["KESTRIN_PACKED"]
CHECK = DEMO + ["-c=auto"]
RESOLVER_FILES = ["hosts", "resolv.conf", "nsswitch.conf"]
STORE_FILE = "/etc/ssl/cert.pem"
STORE_FOLDER = "/etc/ssl/certs"
# Enters the root in a mount namespace of its own (the mounts below vanish with it), after the
# mounts given as "kind:where" arguments, then runs the launcher there from the folder `current`.
ENTER = r"""
set -e
root=$1; current=$2; shift 2
while [ "${1#mount:}" != "$1" ]; do
  case ${1#mount:} in
    dev) mount --rbind /dev "$root/dev" ;;
    proc) mount -t proc proc "$root/proc" ;;
    noexec-tmp) mount -t tmpfs -o noexec,mode=1777 tmpfs "$root/tmp" ;;
    noexec-current) mount -t tmpfs -o noexec,mode=0755 tmpfs "$root$current" ;;
  esac
  shift
done
exec "$PYTHON" -c 'import os, sys; os.chroot(sys.argv[1]); os.chdir(sys.argv[2]); os.execv(sys.argv[3], sys.argv[3:])' \
  "$root" "$current" "$@"
"""
# The remedy where the machine gives the user (root, without $HOME) no folder to unpack into: an
# empty root has no home folder, no /var/tmp, and its current folder is mounted noexec.
NO_FOLDER_FOR_ROOT = ("This machine gives user 0 no folder that it may write to and where programs may run (it looked "
                      "at its home folder (HOME is not set), the current folder /run and /var/tmp): an administrator "
                      "can make one, and then kestrin_packed runs with TMPDIR set to it.")
# What differs between two runs of the same check: times, speeds and sizes (each with its unit: how
# much the speed test writes in its time, and so whether in MB or GB, is the machine's speed) and
# the unpacked folder.
VARYING = re.compile(r"[0-9]+(\.[0-9]+)?( [kMGTPEZY]B\b)?|/[0-9A-F]{8}-[0-9A-F-]{27}/")


# The speed test's progress: a dot a block, a line a flush; how many depends on the link's speed.
PROGRESS = re.compile(r"[.:]+")


def tool_lines(out):
    """The tool's lines of a launcher's output, the figures that vary between runs blanked and the
    speed test's progress left out."""
    lines = out.split("Start executing...\n\n", 1)[1].splitlines()
    return [VARYING.sub("#", line) for line in lines if not PROGRESS.fullmatch(line)]


class ComparedLines(unittest.TestCase):
    def test_the_lines_compared_hold_nothing_of_the_machines_speed(self):
        # The same check on a fast machine and on one slower than 17 MB/s (which writes less than
        # 1 GiB in the speed test's minute): the lines compared are the same, and still tell two
        # other lines apart.
        def output(size, write, read, last):
            return ("kestrin_tool packed\nStart executing...\n\nStarting writing test...\r\n" + "." * 40 +
                    "\r\n:\r\nFile size: %s\r\nAverage write speed: %s/s\r\nAverage read speed: %s/s\r\n%s\r\n"
                    % (size, write, read, last))
        fast = output("1 GB", "1.2 GB", "980.5 MB", "Exiting.")
        self.assertEqual(tool_lines(fast), tool_lines(output("980 MB", "16.3 MB", "900 kB", "Exiting.")))
        self.assertEqual(tool_lines(fast), tool_lines(output("512", "3 kB", "1 MB", "Exiting.")))
        self.assertNotEqual(tool_lines(fast), tool_lines(output("1 GB", "1.2 GB", "980.5 MB", "Interrupted.")))


class EmptyRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.testbed = Testbed.from_env()
        cls.work = tempfile.mkdtemp(prefix="kestrin-empty-root-")
        cls.payload = trusted_payload()
        cls.outside = {}  # the tool's lines of a run outside, by its arguments

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.testbed.reset()
        self.root = tempfile.mkdtemp(dir=self.work)
        os.chmod(self.root, 0o755)
        for folder in ["dev", "proc", "etc", "tmp", "run"]:
            os.mkdir(os.path.join(self.root, folder))
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        for name in RESOLVER_FILES:
            shutil.copy(os.path.join("/etc", name), os.path.join(self.root, "etc", name))
        os.mkdir(os.path.join(self.root, "etc", "ssl"))
        shutil.copy(os.environ["SSL_CERT_FILE"], os.path.join(self.root, STORE_FILE[1:]))
        shutil.copytree(os.environ["SSL_CERT_DIR"], os.path.join(self.root, STORE_FOLDER[1:]))
        self.install(self.payload)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def install(self, payload):
        shutil.copy2(PACKED, os.path.join(self.root, "kestrin_packed"))
        write_private(os.path.join(self.root, "kestrin_packed.dat"), zip_bytes(payload))

    def run_inside(self, args, mounts=(), store_named=True, extra=None):
        environment = {"PATH": os.environ["PATH"], "PYTHON": sys.executable}
        if store_named:
            environment.update(SSL_CERT_FILE=STORE_FILE, SSL_CERT_DIR=STORE_FOLDER)
        environment.update(extra or {})
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", ENTER, "enter",
                              self.root, "/run", "mount:dev", "mount:proc"] + ["mount:" + m for m in mounts]
                             + ["/kestrin_packed"] + args,
                             env=environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")

    def run_outside(self, args):
        current = tempfile.mkdtemp(dir=self.work)
        tmp = tempfile.mkdtemp(dir=self.work)
        # The environment of the run inside, with a temporary folder of its own.
        environment = {"PATH": os.environ["PATH"], "TMPDIR": tmp, "SSL_CERT_FILE": os.environ["SSL_CERT_FILE"],
                       "SSL_CERT_DIR": os.environ["SSL_CERT_DIR"]}
        try:
            run = subprocess.run([os.path.join(self.root, "kestrin_packed")] + args, cwd=current, env=environment,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
            self.assertEqual(os.listdir(tmp), [])
        finally:
            shutil.rmtree(current)
            shutil.rmtree(tmp)
        return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")

    def lines_outside(self, args):
        """The tool's lines of the same run outside the root (made once for each set of arguments:
        each case starts from the testbed's same state)."""
        if tuple(args) not in self.outside:
            code, out, _ = self.run_outside(args)
            self.assertEqual(code, 0, out)
            self.outside[tuple(args)] = tool_lines(out)
        return self.outside[tuple(args)]

    def left_in(self, folder):
        return os.listdir(os.path.join(self.root, folder))

    def test_the_whole_check_and_help_run_as_outside(self):
        self.assertFalse(os.path.exists(os.path.join(self.root, "lib")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "usr")))
        for args in [["--help"], CHECK]:
            with self.subTest(args=args):
                code, out, err = self.run_inside(args)
                self.assertEqual(code, 0, out + err)
                self.assertEqual(err, "")
                self.assertNotIn("Failed to execute command", out)
                self.assertEqual(tool_lines(out), self.lines_outside(args))
                self.assertEqual(self.left_in("tmp"), [])
        self.assertIn("DC: https://dc1.kestrin.example", out)

    def keep_store_only_at(self, place):
        """Leaves the testbed's store at `place` alone (none when None): nothing at /etc/ssl."""
        if place is not None:
            os.makedirs(os.path.join(self.root, os.path.dirname(place[1:])), exist_ok=True)
            os.rename(os.path.join(self.root, STORE_FILE[1:]), os.path.join(self.root, place[1:]))
        shutil.rmtree(os.path.join(self.root, "etc", "ssl"))

    def check_passes_with_the_store_at(self, place):
        # No variable names the store, and it lies where another family of systems keeps it, not
        # where the carried TLS library looks first: the check passes as outside.
        self.keep_store_only_at(place)
        code, out, err = self.run_inside(CHECK, store_named=False)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(tool_lines(out), self.lines_outside(CHECK))

    def test_a_store_where_red_hats_systems_keep_it_is_found(self):
        self.check_passes_with_the_store_at("/etc/pki/tls/certs/ca-bundle.crt")

    def test_a_store_where_suses_systems_keep_it_alone_is_found(self):
        # The bundle itself, without the link /etc/ssl/ca-bundle.pem to it.
        self.check_passes_with_the_store_at("/var/lib/ca-certificates/ca-bundle.pem")

    def test_without_a_store_the_run_names_the_places_looked_in_and_the_remedy(self):
        # A minimal system without the CA package: the REST calls trust the tool's own bundle and
        # pass, the first request that trusts the machine's store (the account server's, for the
        # certificate) is refused. The run names that, where it looked and what to do, and sends
        # nobody to look for a device that inspects TLS; the exit code is that of any refused
        # certificate (the tool's 2, and so the launcher's 1). The folder of certificates is there,
        # empty, as Debian's OpenSSL package leaves it.
        self.keep_store_only_at(None)
        os.makedirs(os.path.join(self.root, STORE_FOLDER[1:]))
        code, out, err = self.run_inside(CHECK, store_named=False)
        self.assertEqual(code, 1, out + err)
        self.assertIn("\nError 0x64000f: Failed to execute command ", out + err)
        self.assertIn("Connection to RPC server 'https://api.kestrin.example:443/api/1/rpc' with token", out)
        places = ", ".join(["/usr/lib/ssl/cert.pem", "/usr/lib/ssl/certs", "/etc/ssl/certs/ca-certificates.crt",
                            "/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                            "/etc/ssl/ca-bundle.pem", "/var/lib/ca-certificates/ca-bundle.pem", "/etc/ssl/cert.pem"])
        self.assertIn("The certificate presented for api.kestrin.example:443 could not be verified: unable to get "
                      "local issuer certificate. Subject: CN=api.kestrin.example,O=Kestrin Testbed. Issuer: CN=Kestrin "
                      "Testbed Root CA,O=Kestrin Testbed. This machine has no certificate store that this tool can use "
                      "(it looked in %s), so it trusts no CA and no server's certificate can be verified; nothing on "
                      "the way is to blame. Install the distribution's package of CA certificates (ca-certificates), "
                      "or name a file of trusted CA certificates in PEM form with SSL_CERT_FILE=FILE before the "
                      "command, and run the check again." % places, out + err)
        self.assertNotIn("inspecting TLS", out + err)
        self.assertIn("To get more information about connection verification tool", out)
        # That is the first line of standard error, and of the error in the event log, above the
        # records of what failed in turn, from the head of the chain on.
        cause = err.splitlines()[0]
        self.assertTrue(cause.startswith("This machine has no certificate store that this tool can use (it looked in "
                                         "%s), " % places), err)
        self.assertTrue(cause.endswith("and run the check again."), cause)
        self.assertTrue(err.splitlines()[1].startswith("Error 0x"), err)
        with open(os.path.join(self.root, "run", "cvt_event.log"), encoding="utf-8", errors="replace") as log:
            logged = log.read().splitlines()
        self.assertTrue([i for i, line in enumerate(logged[:-1])
                         if line.endswith(cause) and logged[i + 1].endswith(err.splitlines()[1])], "\n".join(logged))
        self.assertEqual(self.left_in("tmp"), [])

        # The remedy as given: a file of CAs named by SSL_CERT_FILE (here the testbed's, as a
        # package would lay it down), and the check passes as outside.
        os.makedirs(os.path.join(self.root, "opt"))
        shutil.copy(os.environ["SSL_CERT_FILE"], os.path.join(self.root, "opt", "ca.pem"))
        code, out, err = self.run_inside(CHECK, store_named=False, extra={"SSL_CERT_FILE": "/opt/ca.pem"})
        self.assertEqual(code, 0, out + err)
        self.assertEqual(tool_lines(out), self.lines_outside(CHECK))

    def test_a_store_that_lacks_the_services_ca_keeps_the_advice_about_inspection(self):
        # The machine has a store, where Debian keeps it, of CAs other than the testbed's: a chain
        # that ends in a CA the store does not hold is what a device that inspects TLS shows.
        self.keep_store_only_at(None)
        bundle = os.path.join(self.root, "etc/ssl/certs/ca-certificates.crt")
        os.makedirs(os.path.dirname(bundle))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", os.path.join(self.root, "tmp", "other.key"), "-out", bundle, "-days", "2",
                        "-subj", "/CN=Another Root CA"], check=True, capture_output=True)
        os.remove(os.path.join(self.root, "tmp", "other.key"))
        code, out, err = self.run_inside(CHECK, store_named=False)
        self.assertEqual(code, 1, out + err)
        self.assertIn("The certificate presented for api.kestrin.example:443 could not be verified: unable to get "
                      "local issuer certificate.", out + err)
        self.assertIn("A device on the way may be inspecting TLS (showing certificates of its own CA in place of the "
                      "service's)", out + err)
        self.assertNotIn("no certificate store", out + err)

    def test_a_noexec_tmp_unpacks_under_the_current_folder_and_removes_it(self):
        code, out, err = self.run_inside(CHECK, mounts=["noexec-tmp"])
        self.assertEqual(code, 0, out + err)
        self.assertIn("Programs may not run in /tmp (/tmp is mounted noexec): the files go under the current "
                      "folder instead.\nUnpack files to /run/", out)
        self.assertNotIn("Access is denied", out + err)
        self.assertEqual(tool_lines(out), self.lines_outside(CHECK))
        # Only the tool's logs stay in the current folder.
        self.assertEqual([name for name in self.left_in("run") if not name.endswith(".log")], [])

    def test_no_folder_where_programs_may_run_is_one_line_with_the_remedy(self):
        code, out, err = self.run_inside(["--help"], mounts=["noexec-tmp", "noexec-current"])
        self.assertEqual(code, 1, out + err)
        # One line, the last: the rest of the error's record goes to the event log alone.
        self.assertTrue(out.endswith(
            "\nError 0x640011: Programs may not run in /tmp: /tmp is mounted noexec, and the current folder /run "
            "cannot take the files instead (it is mounted noexec as well). " + NO_FOLDER_FOR_ROOT + "\n"), out)
        self.assertNotIn("Start executing", out)
        self.assertNotIn("Access is denied", out + err)

    def test_a_missing_tmpdir_is_named_with_a_remedy_for_a_user_without_a_home(self):
        # TMPDIR names a folder that does not exist, /tmp and the current folder are mounted noexec,
        # and the user's home folder does not exist (as nobody's): the missing folder is named, and
        # the remedy names a folder the user can make and run programs in, or says there is none.
        missing = {"TMPDIR": "/no/such", "HOME": "/nonexistent"}
        code, out, err = self.run_inside(["--help"], mounts=["noexec-tmp", "noexec-current"], extra=missing)
        self.assertEqual(code, 1, out + err)
        first = ("\nError 0x640011: TMPDIR names /no/such, which does not exist, and programs may not run in /tmp, "
                 "where the files would go instead: /tmp is mounted noexec, and the current folder /run cannot take "
                 "them either (it is mounted noexec as well). ")
        self.assertTrue(out.endswith(first + NO_FOLDER_FOR_ROOT.replace("HOME is not set", "HOME=/nonexistent")
                                     + "\n"), out)
        self.assertEqual(self.left_in("tmp"), [])
        # With /var/tmp on the machine, the remedy names a folder there, and it works as printed.
        os.makedirs(os.path.join(self.root, "var/tmp"))
        os.chmod(os.path.join(self.root, "var/tmp"), 0o1777)
        code, out, err = self.run_inside(["--help"], mounts=["noexec-tmp", "noexec-current"], extra=missing)
        self.assertEqual(code, 1, out + err)
        remedy = ("Run kestrin_packed again with TMPDIR set to a folder that exists and where programs may run, for "
                  "example: mkdir -p -m 700 /var/tmp/kestrin-0 && TMPDIR=/var/tmp/kestrin-0 kestrin_packed ...")
        self.assertTrue(out.endswith(first + remedy + "\n"), out)
        os.mkdir(os.path.join(self.root, "var/tmp/kestrin-0"), 0o700)
        code, out, err = self.run_inside(["--help"], mounts=["noexec-tmp", "noexec-current"],
                                         extra={"TMPDIR": "/var/tmp/kestrin-0", "HOME": "/nonexistent"})
        self.assertEqual(code, 0, out + err)
        self.assertIn("Usage: -u=<login>", out)
        self.assertEqual(self.left_in("var/tmp/kestrin-0"), [])

    def test_a_missing_tmpdir_is_named_where_the_files_go_instead(self):
        code, out, err = self.run_inside(["--help"], extra={"TMPDIR": "/no/such"})
        self.assertEqual(code, 0, out + err)
        self.assertIn("\nTMPDIR names /no/such, which does not exist: the files go under /tmp instead.\n"
                      "Unpack files to /tmp/", out)
        self.assertEqual(self.left_in("tmp"), [])

    def test_a_full_tmpdir_is_named_with_the_space_needed_and_the_remedy(self):
        # TMPDIR on a file system of 4 MB, too small for the files, the current folder mounted
        # noexec; the machine has /var/tmp, on a file system with room.
        small = os.path.join(self.root, "small")
        os.mkdir(small)
        os.makedirs(os.path.join(self.root, "var/tmp"))
        os.chmod(os.path.join(self.root, "var/tmp"), 0o1777)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=1777", "tmpfs", small], check=True)
        try:
            code, out, err = self.run_inside(["--help"], mounts=["noexec-current"], extra={"TMPDIR": "/small"})
            self.assertEqual(os.listdir(small), [])
        finally:
            subprocess.run(["umount", small], check=True)
        self.assertEqual(code, 1, out + err)
        last = out.splitlines()[-1]
        self.assertRegex(last, r"^Error 0x640018: There is not enough space in /small for the files of "
                               r"kestrin_packed: they need (\d+) MB, and /small has [0-4] MB free\. ")
        needed = re.search(r"they need (\d+) MB", last).group(1)
        self.assertGreater(int(needed), 4)
        self.assertTrue(last.endswith(
            "Run kestrin_packed again with TMPDIR set to a folder that exists, has %s MB free and where programs "
            "may run, for example: mkdir -p -m 700 /var/tmp/kestrin-0 && TMPDIR=/var/tmp/kestrin-0 "
            "kestrin_packed ..." % needed), last)
        self.assertNotIn("0x8007", out + err)
        self.assertNotIn("The disk is full", out + err)

    def test_without_the_carried_libraries_the_tool_does_not_start_there(self):
        # The root is empty indeed: the tool as the build links it, started by the system's loader,
        # finds neither the loader nor the libraries there.
        listed = self.payload["payload.list"].decode().splitlines()
        kept = [line for line in listed if line.split(" ", 1)[0] != "loader"]
        kept = [line for line in kept if not line.split(" ", 1)[1].startswith("lib") or
                line.split(" ", 1)[1] in ("libvessa3.so", "libvaultix_client.so", "libqelt_io.so")]
        payload = {name: data for name, data in self.payload.items()
                   if name in ("kestrin_packed.msg", "resource.xml") or ("library " + name) in kept
                   or name == "kestrin_tool"}
        payload["payload.list"] = ("\n".join(kept) + "\n").encode()
        self.install(payload)
        code, out, err = self.run_inside(["--help"])
        self.assertEqual(code, 1, out + err)
        self.assertIn("Cannot launch child process", out)


if __name__ == "__main__":
    unittest.main()
