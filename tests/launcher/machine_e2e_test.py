"""kestrin_packed as built on machines set up a little off the beaten path: a copy with the
set-user-id or set-group-id bit run by an unprivileged user, and a library preloaded into every
program (by $LD_PRELOAD, or by the machine's /etc/ld.so.preload in an empty root entered in a mount
namespace of its own) that the carried C library cannot load. Each such run ends with 1 and one
line that says what is wrong and what to do, its whole record in cvt_event.log of the current
folder, and leaves nothing in the temporary folder.

    testbed/run --quiet -- python3 -m unittest machine_e2e_test
    environment: as packed_e2e_test
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

TIMEOUT = 240

PACKED = os.environ["KESTRIN_PACKED"]
UNPRIVILEGED = os.environ.get("KESTRIN_UNPRIVILEGED_USER", "nobody")


class SetUserIdTest(unittest.TestCase):
    """A copy of kestrin_packed owned by the administrator with the set-user-id (or set-group-id)
    bit, run by an unprivileged user: it refuses before it unpacks anything."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("making a set-user-id copy of the administrator's needs root")
        self.user = pwd.getpwnam(UNPRIVILEGED)
        self.root = tempfile.mkdtemp(prefix="kestrin-setuid-")
        os.chmod(self.root, 0o755)
        if os.statvfs(self.root).f_flag & os.ST_NOSUID:
            shutil.rmtree(self.root)
            self.skipTest("the temporary folder is mounted nosuid")
        self.program = os.path.join(self.root, "kestrin_packed")
        shutil.copy(PACKED, self.program)
        # The user's own temporary and current folders.
        self.tmp = os.path.join(self.root, "tmp")
        self.work = os.path.join(self.root, "work")
        for folder in (self.tmp, self.work):
            os.mkdir(folder, 0o700)
            os.chown(folder, self.user.pw_uid, self.user.pw_gid)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_as_user(self, args):
        env = {"PATH": os.environ["PATH"], "TMPDIR": self.tmp, "HOME": "/nonexistent"}
        run = subprocess.run(["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                              "--clear-groups", self.program] + args, cwd=self.work, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")

    def test_a_copy_with_the_set_user_id_or_set_group_id_bit_refuses_before_unpacking(self):
        for mode, real, rights in ((0o4755, "user %d" % self.user.pw_uid, "user 0"),
                                   (0o2755, "group %d" % self.user.pw_gid, "group 0")):
            with self.subTest(mode=oct(mode)):
                os.chown(self.program, 0, 0)
                os.chmod(self.program, mode)
                code, out, err = self.run_as_user(["--help"])
                self.assertEqual(code, 1, out + err)
                self.assertEqual(out.splitlines(), [
                    "kestrin_tool packed",
                    "Error 0x640016: kestrin_packed was started by %s with the rights of %s (a copy with the "
                    "set-user-id or set-group-id bit): it does not run so, and unpacked nothing. Run a copy "
                    "without that bit (chmod ug-s kestrin_packed) as the user who makes the check." % (real, rights)])
                self.assertEqual(err, "")
                self.assertEqual(os.listdir(self.tmp), [])
                # Nothing is made with the borrowed rights, not even the event log.
                self.assertEqual(os.listdir(self.work), [])
        # The same copy without the bits runs for the user.
        os.chmod(self.program, 0o755)
        code, out, err = self.run_as_user(["--help"])
        self.assertEqual(code, 0, out + err)
        self.assertIn("Start executing...", out)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
