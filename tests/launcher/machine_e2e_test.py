"""kestrin_packed as built on machines set up a little off the beaten path: a copy with the
set-user-id or set-group-id bit run by an unprivileged user, and a library preloaded into every
program (by $LD_PRELOAD, or by the machine's /etc/ld.so.preload, in an empty root entered in a mount
namespace of its own) that the carried C library cannot load: built here for a C library version
newer than any, or loading one built for version 2.38, found as the carried loader finds it (a
bare name in its standard folders, a path with its $LIB and $PLATFORM). Each such run ends with 1
and one line that says what is wrong and what to do (the preload's whole record in cvt_event.log
of the current folder), and leaves nothing in the temporary folder. A preload the carried loader
does not find or cannot read (a bare name only in /usr/lib64, a FIFO) is left to it: it skips the
preload with its warning, and the tool runs.

    testbed/run --quiet -- python3 -m unittest machine_e2e_test
    environment: as packed_e2e_test
"""
import os
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import time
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
# A library that needs one built for a newer C library, and that one.
DEPENDENCY = "extern int kestrin_newer_call(void);\nint kestrin_dependency_call(void) { return kestrin_newer_call(); }\n"
HOOK = "extern int kestrin_dependency_call(void);\nint kestrin_hook(void) { return kestrin_dependency_call(); }\n"
# One the carried C library serves: built against the machine's own, which the payload carries.
FITTING_PRELOAD = "#include <string.h>\nsize_t kestrin_fitting_preload(const char* text) { return strlen(text); }\n"
# Enters the root `root` in a mount namespace of its own (its mounts vanish with it) and runs the
# launcher there from /run, with $KESTRIN_ROOT_PRELOAD as its $LD_PRELOAD when set (only there: the
# programs that enter the root would take it too).
ENTER = r"""
set -e
root=$1; shift
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
exec "$PYTHON" -c 'import os, sys
os.chroot(sys.argv[1]); os.chdir("/run")
env = dict(os.environ); preload = env.pop("KESTRIN_ROOT_PRELOAD", None)
env.update({"LD_PRELOAD": preload} if preload is not None else {})
os.execve(sys.argv[2], sys.argv[2:], env)' "$root" "$@"
"""
# The loader the payload carries: the build machine's own.
CARRIED_LOADER = "/lib64/ld-linux-x86-64.so.2"
STUB = "libkestrin_stub_preload.so"
# The carried loader's warning for a preload it does not find or cannot load, and then runs on.
IGNORED = "ERROR: ld.so: object '%s' from LD_PRELOAD cannot be preloaded (%s): ignored."
VARIABLE_REMEDY = "Run kestrin_packed again without it: env -u LD_PRELOAD kestrin_packed ..."
FILE_REMEDY = ("Run the check where no such library is preloaded, or have an administrator take it out of "
               "/etc/ld.so.preload for the time of the check.")
NEWER = "newer than the C library that kestrin_packed carries. "


def loader_value(name):
    """A value of the carried loader's report of itself (dl_dst_lib: its $LIB, dl_platform: its
    $PLATFORM)."""
    report = subprocess.run([CARRIED_LOADER, "--list-diagnostics"], capture_output=True, text=True,
                            check=True).stdout
    for line in report.splitlines():
        if line.startswith(name + '="'):
            return line[len(name) + 2:-1]
    raise AssertionError("the loader does not report " + name)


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
        # A hook whose own dependency was built for a C library of version 2.38.
        newer = os.path.join(cls.work, "newer38")
        os.mkdir(newer)
        with open(os.path.join(newer, "newer.map"), "w") as script:
            script.write(NEWER_VERSION_SCRIPT.replace("2.99", "2.38"))
        build_library(newer, "libc.so.6", NEWER_C_LIBRARY, "-nostdlib", "-Wl,-soname,libc.so.6",
                      "-Wl,--version-script,newer.map")
        cls.dependency = build_library(cls.work, "libkestrin_newer_dep.so", DEPENDENCY, "-nostdlib",
                                       "-Wl,-soname,libkestrin_newer_dep.so", os.path.join(newer, "libc.so.6"))
        cls.hook = build_library(cls.work, "libkestrin_hook.so", HOOK, "-nostdlib", cls.dependency)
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

    def make_root(self, libraries=(), listed=None):
        """An empty root of its own (the machine's own /etc/ld.so.preload would reach every program of
        the machine, and its folders of libraries are the machine's): only the static launcher runs
        there, and the libraries `libraries` ({path in the root: file}) lie there, `listed` in its
        /etc/ld.so.preload."""
        if os.geteuid() != 0:
            self.skipTest("entering a root of its own needs root")
        root = tempfile.mkdtemp(dir=self.work)
        os.chmod(root, 0o755)
        for folder in ("dev", "proc", "etc", "tmp", "run"):
            os.makedirs(os.path.join(root, folder))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        for path, library in dict(libraries).items():
            os.makedirs(os.path.join(root, os.path.dirname(path[1:])), exist_ok=True)
            shutil.copy(library, os.path.join(root, path[1:]))
        if listed is not None:
            with open(os.path.join(root, "etc/ld.so.preload"), "w") as file:
                file.write(listed)
        shutil.copy(PACKED, os.path.join(root, "kestrin_packed"))
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        return root

    def root_command(self, root, preload=None):
        env = {"PATH": os.environ["PATH"], "PYTHON": sys.executable}
        if preload is not None:
            env["KESTRIN_ROOT_PRELOAD"] = preload
        return (["unshare", "--mount", "--propagation", "private", "sh", "-c", ENTER, "enter", root,
                 "/kestrin_packed", "--help"], env)

    def run_in_root(self, root, preload=None):
        command, env = self.root_command(root, preload)
        run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(os.listdir(os.path.join(root, "tmp")), [])
        return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")

    def assert_refused(self, root, preload, line):
        code, out, err = self.run_in_root(root, preload)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(out.splitlines()[-1], "Error 0x640017: The tool cannot start: " + line)
        self.assertNotIn("Start executing", out)
        self.assertEqual(err, "")

    def test_a_preload_of_the_machines_file_is_named_with_the_remedy(self):
        root = self.make_root({"/usr/local/lib/" + STUB: self.stub}, "# none\n\n/usr/local/lib/%s\n" % STUB)
        self.assert_refused(root, None, (
            "the library /usr/local/lib/libkestrin_stub_preload.so, which /etc/ld.so.preload preloads into every "
            "program on this machine, needs version GLIBC_2.99 of libc.so.6, " + NEWER + FILE_REMEDY))
        self.assertEqual(os.listdir(os.path.join(root, "run")), ["cvt_event.log"])

    def test_a_bare_name_is_looked_for_where_the_carried_loader_looks_and_nowhere_else(self):
        # Only in /usr/lib64, where Red Hat's and SUSE's systems keep their libraries and the
        # carried loader never looks: it skips the preload with its warning, and the tool runs.
        root = self.make_root({"/usr/lib64/" + STUB: self.stub})
        code, out, err = self.run_in_root(root, STUB)
        self.assertEqual(code, 0, out + err)
        self.assertIn("Start executing...", out)
        self.assertIn("Usage: -u=<login>", out)
        self.assertNotIn("0x640017", out + err)
        self.assertIn(IGNORED % (STUB, "cannot open shared object file"), err)
        # In a standard folder of the carried loader, it is found and named.
        folder = "/usr/%s/" % loader_value("dl_dst_lib")
        root = self.make_root({folder + STUB: self.stub})
        self.assert_refused(root, STUB, "the library %s%s, which LD_PRELOAD preloads into every program, needs version "
                                        "GLIBC_2.99 of libc.so.6, %s%s" % (folder, STUB, NEWER, VARIABLE_REMEDY))

    def test_a_path_with_lib_and_platform_is_expanded_as_the_carried_loader_expands_it(self):
        lib, platform = loader_value("dl_dst_lib"), loader_value("dl_platform")
        for named, path in (("/usr/$LIB/" + STUB, "/usr/%s/%s" % (lib, STUB)),
                            ("/usr/${LIB}/$PLATFORM/" + STUB, "/usr/%s/%s/%s" % (lib, platform, STUB))):
            with self.subTest(named=named):
                root = self.make_root({path: self.stub})
                self.assert_refused(root, named, "the library %s, which LD_PRELOAD preloads into every program, needs "
                                                 "version GLIBC_2.99 of libc.so.6, %s%s" % (path, NEWER, VARIABLE_REMEDY))

    def test_a_preloads_dependency_for_a_newer_c_library_is_named_with_the_preload(self):
        dependency = "/usr/%s/libkestrin_newer_dep.so" % loader_value("dl_dst_lib")
        hook = "/usr/local/lib/libkestrin_hook.so"
        root = self.make_root({hook: self.hook, dependency: self.dependency})
        self.assert_refused(root, hook, (
            "the library %s, which LD_PRELOAD preloads into every program, loads %s, which needs version GLIBC_2.38 "
            "of libc.so.6, %s%s" % (hook, dependency, NEWER, VARIABLE_REMEDY)))
        with open(os.path.join(root, "run", "cvt_event.log"), "rb") as log:
            self.assertIn((" E00640017: Error 0x640017: The tool cannot start: the library %s, which LD_PRELOAD "
                           "preloads into every program, loads %s" % (hook, dependency)).encode(), log.read())
        root = self.make_root({hook: self.hook, dependency: self.dependency}, hook + "\n")
        self.assert_refused(root, None, (
            "the library %s, which /etc/ld.so.preload preloads into every program on this machine, loads %s, which "
            "needs version GLIBC_2.38 of libc.so.6, %s%s" % (hook, dependency, NEWER, FILE_REMEDY)))

    def test_a_fifo_named_as_a_preload_does_not_stop_the_launcher(self):
        # Nobody writes to the FIFO: the launcher passes it over without waiting and starts the
        # tool, whose loader waits for a writer (as every program's on such a machine would); the
        # test then writes nothing, and the loader skips the preload with its warning.
        root = self.make_root()
        fifo = os.path.join(root, "run", "preload.fifo")
        os.mkfifo(fifo)
        command, env = self.root_command(root, "/run/preload.fifo")
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        out = b""
        started = False
        try:
            deadline = time.monotonic() + 30
            while not started and time.monotonic() < deadline:
                if select.select([process.stdout], [], [], 1)[0]:
                    chunk = os.read(process.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    out += chunk
                    started = b"Start executing...\n" in out
        finally:
            # Lets go whoever waits for a writer (the loader, or a launcher that waits itself), each
            # time one opens the FIFO, until the run ends.
            deadline = time.monotonic() + TIMEOUT
            while process.poll() is None and time.monotonic() < deadline:
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
                time.sleep(0.05)
            if process.poll() is None:
                process.kill()
            rest, err = process.communicate()
        out = (out + rest).decode("utf-8", "replace")
        err = err.decode("utf-8", "replace")
        self.assertTrue(started, out + err)
        self.assertEqual(process.returncode, 0, out + err)
        self.assertIn("Usage: -u=<login>", out)
        self.assertIn("ERROR: ld.so: object '/run/preload.fifo' from LD_PRELOAD cannot be preloaded", err)
        self.assertEqual(os.listdir(os.path.join(root, "tmp")), [])


if __name__ == "__main__":
    unittest.main()
