"""testbed/run itself, started from outside the namespace: exit codes, isolation, clean-up,
the demo arguments and the CA folder."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

RUN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "run")


def testbed(*args, timeout=120):
    return subprocess.run([RUN, *args], capture_output=True, text=True, timeout=timeout)


class RunTest(unittest.TestCase):
    def test_exit_code_of_the_command(self):
        self.assertEqual(testbed("-q", "--", "sh", "-c", "exit 7").returncode, 7)
        self.assertEqual(testbed("-q", "--", "sh", "-c", "kill -TERM $$").returncode, 143)
        self.assertEqual(testbed("-q", "--", "/nonexistent/command").returncode, 127)

    def test_usage_errors(self):
        cases = [(["--bogus", "--", "true"], 2, "unknown option"), (["--set", "nope=1", "--", "true"], 125, "unknown setting"),
                 (["--scenario", "nope", "--", "true"], 125, "unknown scenario"), ([], 2, "no command"),
                 (["--set", "storage.quota=lots", "--", "true"], 125, "not a size")]
        for args, code, text in cases:
            with self.subTest(args=args):
                done = testbed(*args)
                self.assertEqual(done.returncode, code)
                self.assertIn(text, done.stderr)

    def test_private_namespace_and_nothing_left_behind(self):
        with open("/etc/hosts", "rb") as f:
            hosts_before = f.read()
        script = ('echo "$KESTRIN_TESTBED_DIR"; python3 -c "import socket; print(socket.if_nameindex())"; '
                  'grep -c kestrin /etc/hosts; sleep 300 & echo $!')
        done = testbed("-q", "--", "sh", "-c", script)
        self.assertEqual(done.returncode, 0, done.stderr)
        folder, interfaces, count, pid = done.stdout.split("\n")[:4]
        self.assertEqual(interfaces, "[(1, 'lo')]")
        self.assertGreater(int(count), 5)
        self.assertFalse(os.path.exists(folder))
        # The background process the command left is ended.
        state = ""
        if os.path.exists("/proc/%s/stat" % pid):
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().split(") ", 1)[1][0]
        self.assertIn(state, ("", "Z"))
        with open("/etc/hosts", "rb") as f:
            self.assertEqual(f.read(), hosts_before)

    def test_squid_is_stopped_with_the_testbed(self):
        script = ("import json; from kestrin_testbed.client import SquidMissing, Testbed\n"
                  "try:\n    print(json.dumps(Testbed.from_env().squid()))\n"
                  "except SquidMissing as e:\n    print(json.dumps({'missing': str(e)}))\n")
        done = testbed("--", "python3", "-c", script)  # not quiet: processes left running are named
        self.assertEqual(done.returncode, 0, done.stderr)
        info = json.loads(done.stdout.splitlines()[-1])
        if "missing" in info:
            self.skipTest("squid cases skipped: %s" % info["missing"])
        # Stopped by the testbed itself, not among what the command left running.
        self.assertNotIn("left running", done.stderr)
        state = ""
        if os.path.exists("/proc/%d/stat" % info["pid"]):
            with open("/proc/%d/stat" % info["pid"]) as f:
                state = f.read().split(") ", 1)[1][0]
        self.assertIn(state, ("", "Z"))
        self.assertFalse(os.path.exists(os.path.dirname(info["access_log"])))
        self.assertEqual([name for name in os.listdir("/dev/shm") if name.startswith("squid")], [])

    def test_apache_resolver_and_filter_go_with_the_testbed(self):
        script = ("import json, subprocess; from kestrin_testbed.client import ApacheMissing, Testbed\n"
                  "tb = Testbed.from_env()\n"
                  "tb.drop('127.0.0.13:443')\n"
                  "try:\n    apache = tb.apache()\nexcept ApacheMissing as e:\n    apache = {'missing': str(e)}\n"
                  "print(json.dumps({'apache': apache, 'resolver': tb.info['resolver'],\n"
                  "                  'rules': tb.firewall_rules()}))\n")
        cache_before = sorted(os.listdir("/var/cache/apache2")) if os.path.isdir("/var/cache/apache2") else None
        done = testbed("--", "python3", "-c", script)  # not quiet: processes left running are named
        self.assertEqual(done.returncode, 0, done.stderr)
        info = json.loads(done.stdout.splitlines()[-1])
        self.assertNotIn("left running", done.stderr)  # stopped by the testbed itself
        self.assertIn("127.0.0.13 meta l4proto { tcp, udp } th dport 443 drop", info["rules"])
        pids = [info["resolver"]["pid"]] + ([] if "missing" in info["apache"] else [info["apache"]["pid"]])
        self.assertTrue(info["resolver"]["running"])
        for pid in pids:
            state = ""
            if os.path.exists("/proc/%d/stat" % pid):
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().split(") ", 1)[1][0]
            self.assertIn(state, ("", "Z"))
        self.assertFalse(os.path.exists(os.path.dirname(info["resolver"]["query_log"])))
        if "missing" not in info["apache"]:
            self.assertFalse(os.path.exists(os.path.dirname(info["apache"]["access_log"])))
            # Its folder was bound onto the package's only inside the namespace.
            self.assertEqual(sorted(os.listdir("/var/cache/apache2")), cache_before)
        # The filter's table was the namespace's alone.
        listed = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True)
        if listed.returncode == 0:
            self.assertNotIn("kestrin_testbed", listed.stdout)

    def test_drop_option(self):
        script = ("import socket\n"
                  "for address in ('127.0.0.10', '127.0.0.11', '127.0.0.12'):\n"
                  "    try:\n        socket.create_connection((address, 443), timeout=1).close(); print('open')\n"
                  "    except socket.timeout:\n        print('dropped')\n")
        done = testbed("-q", "--drop", "127.0.0.10:443", "--drop=127.0.0.12:443", "--", "python3", "-c", script)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["dropped", "open", "dropped"])
        for value in ("127.0.0.10", "api.kestrin.example:443", "127.0.0.10:99999"):
            with self.subTest(value=value):
                done = testbed("-q", "--drop", value, "--", "true")
                self.assertEqual(done.returncode, 125)
                self.assertIn(value, done.stderr)

    def test_demo_puts_the_account_arguments_first(self):
        with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as script:
            script.write('#!/bin/sh\necho "$@"\n')
        try:
            os.chmod(script.name, 0o700)
            done = testbed("--demo", "--", script.name, "-v")
        finally:
            os.unlink(script.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(),
                         "-u=user@kestrin.example -t=kestrin-registration-token-0001 -h=api.kestrin.example -v")
        self.assertIn("testbed: demo:", done.stderr)
        self.assertIn(" -t=*** ", done.stderr)  # the echoed command shows no token
        self.assertNotIn("kestrin-registration-token-0001", done.stderr)

    def test_demo_line_masks_the_secrets_of_the_command(self):
        with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as script:
            script.write('#!/bin/sh\necho "$@"\n')
        args = ["/p:pw-one", "-x=http://proxyuser:proxy:pw@proxy.example:3128/", "/x:http=u:pw-two@h:1;https=h2:2",
                "-x=https://u@h:3", "-v", "positional:pw"]
        try:
            os.chmod(script.name, 0o700)
            done = testbed("--demo", "--", script.name, *args)
        finally:
            os.unlink(script.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.strip().endswith(" ".join(args)))  # the command gets them as given
        demo = [line for line in done.stderr.splitlines() if "testbed: demo:" in line][0]
        self.assertTrue(demo.endswith(" -t=*** -h=api.kestrin.example /p:*** "
                                      "-x=http://proxyuser:***@proxy.example:3128/ /x:http=u:***@h:1;https=h2:2 "
                                      "-x=https://u@h:3 -v positional:pw"), demo)

    def test_problems_are_reported_and_can_fail_the_run(self):
        request = "curl -sS -o /dev/null https://api.kestrin.example/api/1/accounts/?login=x"
        done = testbed("--", "sh", "-c", request)
        self.assertEqual(done.returncode, 0)
        self.assertIn("Origin header is None", done.stderr)
        self.assertEqual(testbed("-q", "--fail-on-problems", "--", "sh", "-c", request).returncode, 3)

    def test_kept_folders_log_dir_and_ca_dir(self):
        work = tempfile.mkdtemp()
        try:
            ca_dir = os.path.join(work, "ca")
            bundle = testbed("--make-ca", ca_dir).stdout.strip()
            self.assertEqual(bundle, os.path.join(ca_dir, "cert_bundle.pem"))
            with open(os.path.join(ca_dir, "ca.crt")) as f:
                ca = f.read()
            self.assertEqual(oct(os.stat(ca_dir).st_mode & 0o777), "0o700")
            log_dir = os.path.join(work, "logs")
            done = testbed("-q", "--ca-dir", ca_dir, "--log-dir", log_dir, "--", "sh", "-c",
                           'cat "$KESTRIN_TESTBED_CA"; curl -sS -o /dev/null https://rpc.kestrin.example/')
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, ca)
            with open(os.path.join(log_dir, "requests.jsonl")) as f:
                self.assertIn('"service": "rpc"', f.read())
            done = testbed("--keep", "--", "sh", "-c", 'echo "$KESTRIN_TESTBED_DIR"')
            folder = done.stdout.strip()
            self.assertTrue(os.path.isdir(folder))
            self.assertIn("kept " + folder, done.stderr)
            shutil.rmtree(folder)
        finally:
            shutil.rmtree(work)

    def test_scenario_and_set_at_start_and_ctl(self):
        script = ('curl -sS -o /dev/null -w "%{http_code} " -H "Origin: https://portal.kestrin.example" '
                  '"https://api.kestrin.example/api/1/accounts/?login=user%40kestrin.example"; '
                  '"$0" ctl set regional.status=200 >/dev/null; '
                  'curl -sS -o /dev/null -w "%{http_code}" -H "Origin: https://portal.kestrin.example" '
                  '"https://api.kestrin.example/api/1/accounts/?login=user%40kestrin.example"')
        done = testbed("-q", "--scenario", "regional-500", "--", "sh", "-c", script, RUN)
        self.assertEqual(done.stdout, "500 200", done.stderr)
        done = testbed("-q", "--set", "listen.api=off", "--", "sh", "-c",
                       "curl -sS https://api.kestrin.example/ 2>/dev/null; echo $?")
        self.assertEqual(done.stdout.strip(), "7")


if __name__ == "__main__":
    unittest.main()
