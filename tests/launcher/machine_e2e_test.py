"""kestrin_packed as built on machines set up a little off the beaten path: a copy with the
set-user-id or set-group-id bit run by an unprivileged user, and a library preloaded into every
program (by $LD_PRELOAD, or by the machine's /etc/ld.so.preload in an empty root entered in a mount
namespace of its own) that the carried C library cannot load, built here for a C library version
newer than any. Each such run ends with 1 and one line that says what is wrong and what to do
(the preload's whole record in cvt_event.log of the current folder), and leaves nothing in the
temporary folder.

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


# A stand-in for a C library newer than any real one: the version GLIBC_2.99 of libc.so.6, which
# the preload below asks for, as a library built for a newer C library asks for that one's.
NEWER_C_LIBRARY = "int kestrin_newer_call(void) { return 0; }\n"
NEWER_VERSION_SCRIPT = "GLIBC_2.99 { global: kestrin_newer_call; local: *; };\n"
STUB_PRELOAD = "extern int kestrin_newer_call(void);\nint kestrin_stub_preload(void) { return kestrin_newer_call(); }\n"
# One the carried C library serves: built against the machine's own, which the payload carries.
FITTING_PRELOAD = "#include <string.h>\nsize_t kestrin_fitting_preload(const char* text) { return strlen(text); }\n"
# Enters the root `root` in a mount namespace of its own (its mounts vanish with it) and runs the
# launcher there from /run.
ENTER = r"""
set -e
root=$1; shift
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
exec "$PYTHON" -c 'import os, sys; os.chroot(sys.argv[1]); os.chdir("/run"); os.execv(sys.argv[2], sys.argv[2:])' \
  "$root" "$@"
"""


def build_library(folder, name, source, *options):
    """Builds the shared library `name` in `folder` from the C text `source`; answers its path."""
    path = os.path.join(folder, name)
    with open(path + ".c", "w") as text:
        text.write(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", path, path + ".c", *options], check=True, cwd=folder)
    os.unlink(path + ".c")
    return path


class PreloadTest(unittest.TestCase):
    """A library preloaded into every program that was built for a newer C library than the one the
    payload carries: named, with where it is preloaded from and what to do, in one line; the tool is
    not started and nothing is left in the temporary folder."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kestrin-preload-")
        os.chmod(cls.work, 0o755)
        newer = os.path.join(cls.work, "newer")
        os.mkdir(newer)
        with open(os.path.join(newer, "newer.map"), "w") as script:
            script.write(NEWER_VERSION_SCRIPT)
        build_library(newer, "libc.so.6", NEWER_C_LIBRARY, "-nostdlib", "-Wl,-soname,libc.so.6",
                      "-Wl,--version-script,newer.map")
        cls.stub = build_library(cls.work, "libkestrin_stub_preload.so", STUB_PRELOAD, "-nostdlib",
                                 os.path.join(newer, "libc.so.6"))
        cls.fitting = build_library(cls.work, "libkestrin_fitting_preload.so", FITTING_PRELOAD)
        shutil.rmtree(newer)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.work)
        self.current = tempfile.mkdtemp(dir=self.work)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.current, ignore_errors=True)

    def run_packed(self, preload):
        env = {"PATH": os.environ["PATH"], "TMPDIR": self.tmp, "LD_PRELOAD": preload}
        run = subprocess.run([PACKED, "--help"], cwd=self.current, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=TIMEOUT)
        return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")

    def test_a_preload_of_the_variable_for_a_newer_c_library_is_named_with_the_remedy(self):
        # Named alone or after one that loads, by either separator the loader takes.
        for preload in (self.stub, self.fitting + " " + self.stub, self.fitting + ":" + self.stub):
            with self.subTest(preload=preload):
                code, out, err = self.run_packed(preload)
                self.assertEqual(code, 1, out + err)
                self.assertEqual(out.splitlines()[-1], (
                    "Error 0x640017: The tool cannot start: the library %s, which LD_PRELOAD preloads into every "
                    "program, needs version GLIBC_2.99 of libc.so.6, newer than the C library that kestrin_packed "
                    "carries. Run kestrin_packed again without it: env -u LD_PRELOAD kestrin_packed ..." % self.stub))
                self.assertNotIn("Start executing", out)
                self.assertNotIn("Failed to execute command", out)
                self.assertEqual(err, "")
                self.assertEqual(os.listdir(self.tmp), [])
                with open(os.path.join(self.current, "cvt_event.log"), "rb") as log:
                    self.assertIn(b" E00640017: Error 0x640017: The tool cannot start: the library " +
                                  self.stub.encode(), log.read())
                os.unlink(os.path.join(self.current, "cvt_event.log"))

    def test_a_preload_the_carried_c_library_serves_is_loaded_into_the_tool(self):
        code, out, err = self.run_packed(self.fitting)
        self.assertEqual(code, 0, out + err)
        self.assertIn("Start executing...", out)
        self.assertIn("Usage: -u=<login>", out)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_preload_of_the_machines_file_is_named_with_the_remedy(self):
        # In an empty root of its own (the machine's own /etc/ld.so.preload would reach every
        # program of the machine): only the static launcher runs there.
        if os.geteuid() != 0:
            self.skipTest("entering a root of its own needs root")
        root = tempfile.mkdtemp(dir=self.work)
        os.chmod(root, 0o755)
        for folder in ("dev", "proc", "etc", "tmp", "run", "usr/local/lib"):
            os.makedirs(os.path.join(root, folder))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        shutil.copy(self.stub, os.path.join(root, "usr/local/lib"))
        with open(os.path.join(root, "etc/ld.so.preload"), "w") as listed:
            listed.write("# none\n\n/usr/local/lib/libkestrin_stub_preload.so\n")
        shutil.copy(PACKED, os.path.join(root, "kestrin_packed"))
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", ENTER, "enter", root,
                              "/kestrin_packed", "--help"],
                             env={"PATH": os.environ["PATH"], "PYTHON": sys.executable}, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=TIMEOUT)
        out = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 1, out + run.stderr.decode("utf-8", "replace"))
        self.assertEqual(out.splitlines()[-1], (
            "Error 0x640017: The tool cannot start: the library /usr/local/lib/libkestrin_stub_preload.so, which "
            "/etc/ld.so.preload preloads into every program on this machine, needs version GLIBC_2.99 of libc.so.6, "
            "newer than the C library that kestrin_packed carries. Run the check where no such library is "
            "preloaded, or have an administrator take it out of /etc/ld.so.preload for the time of the check."))
        self.assertEqual(os.listdir(os.path.join(root, "tmp")), [])
        self.assertEqual(os.listdir(os.path.join(root, "run")), ["cvt_event.log"])
        shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
