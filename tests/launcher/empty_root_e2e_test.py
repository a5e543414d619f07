"""kestrin_packed on a machine that has nothing installed: the whole check run in an empty root (a
folder holding only the launcher, the resolver's files of the testbed, /dev, /proc and /tmp; no
/lib, no /usr), entered by chroot in a mount namespace of its own inside the testbed. Its lines
must be those of the same run outside, where the machine has every library. The machine's
certificate store is the testbed's (named by $SSL_CERT_FILE and $SSL_CERT_DIR, as outside), copied
into the root; one case keeps it where Red Hat's systems do, named by nothing.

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
# What differs between two runs of the same check: times, speeds, sizes and the unpacked folder.
VARYING = re.compile(r"[0-9]+(\.[0-9]+)?|/[0-9A-F]{8}-[0-9A-F-]{27}/")


def tool_lines(out):
    """The tool's lines of a launcher's output, the figures that vary between runs blanked."""
    return VARYING.sub("#", out.split("Start executing...\n\n", 1)[1]).splitlines()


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

    def run_inside(self, args, mounts=(), store_named=True):
        environment = {"PATH": os.environ["PATH"], "PYTHON": sys.executable}
        if store_named:
            environment.update(SSL_CERT_FILE=STORE_FILE, SSL_CERT_DIR=STORE_FOLDER)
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

    def test_a_store_where_another_family_of_systems_keeps_it_is_found(self):
        # No variable names the store, and it lies where Red Hat's systems keep it, not where the
        # carried TLS library looks first: the check passes as outside.
        bundle = os.path.join(self.root, "etc/pki/tls/certs/ca-bundle.crt")
        os.makedirs(os.path.dirname(bundle))
        os.rename(os.path.join(self.root, STORE_FILE[1:]), bundle)
        shutil.rmtree(os.path.join(self.root, STORE_FOLDER[1:]))
        code, out, err = self.run_inside(CHECK, store_named=False)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(tool_lines(out), self.lines_outside(CHECK))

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
            "cannot take the files instead (it is mounted noexec as well). Run kestrin_packed again with TMPDIR set "
            "to a folder that exists and where programs may run, for example: mkdir -p ~/tmp && TMPDIR=~/tmp "
            "kestrin_packed ...\n"), out)
        self.assertNotIn("Start executing", out)
        self.assertNotIn("Access is denied", out + err)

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
