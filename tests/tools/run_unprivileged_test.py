#!/usr/bin/env python3
"""Tests of the unprivileged rerun on a made-up test log: the tests that skipped for the superuser
run again as another user, a test that fails or skips there fails the run, and a log without such
tests fails it too (the rerun would otherwise pass without running anything)."""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / 'scripts' / 'run-unprivileged'
MARKER = 'the superuser passes every permission check'


def block(number, name, program, output, arguments=None):
    arguments = arguments or f'"--gtest_filter={name}"'
    return (f'{number}/9 Testing: {name}\n{number}/9 Test: {name}\nCommand: "{program}" {arguments}\n'
            f'Directory: /\n"{name}" start time: now\nOutput:\n----------\n{output}<end of output>\n'
            f'Test time =   0.01 sec\n----------\n\n')


def run(tests, arguments=None):
    """Runs the script on a build folder whose last test log holds `tests`: (name, output of the
    logged run, shell text of the program run again)."""
    with tempfile.TemporaryDirectory() as d:
        log = Path(d) / 'Testing' / 'Temporary' / 'LastTest.log'
        log.parent.mkdir(parents=True)
        text = 'Start testing: now\n----------\n'
        for number, (name, logged, program) in enumerate(tests, 1):
            path = Path(d) / f'program{number}'
            path.write_text('#!/bin/sh\n' + program + '\n')
            path.chmod(0o755)
            text += block(number, name, path, logged, arguments)
        log.write_text(text)
        r = subprocess.run([str(SCRIPT), d], capture_output=True, text=True)
        return r.returncode, r.stdout


PASS = 'echo "[  PASSED  ] 1 test."'


@unittest.skipUnless(os.geteuid() == 0, 'the rerun happens only as root')
class UnprivilegedRerun(unittest.TestCase):
    def test_skipped_tests_run_again_as_another_user(self):
        # The program passes only when it does not run as root.
        code, out = run([('A.Skipped', f'Skipped {MARKER}\n', f'[ "$(id -u)" != 0 ] && {PASS}'),
                         ('A.Ran', '[  PASSED  ] 1 test.\n', 'exit 1')])
        self.assertEqual(code, 0, out)
        self.assertIn('A.Skipped passed', out)
        self.assertNotIn('A.Ran', out)  # a test that ran as root is not run again

    def test_only_the_cases_of_a_suite_that_skipped_for_root_run_again(self):
        # A suite's entry: one case skipped for the superuser, one for another reason, one ran.
        logged = ('[ RUN      ] S.Root\nSkipped\n' + MARKER + '\n[  SKIPPED ] S.Root (0 ms)\n'
                  '[ RUN      ] S.Other\nSkipped\nno clang here\n[  SKIPPED ] S.Other (0 ms)\n'
                  '[ RUN      ] S.Ran\n[       OK ] S.Ran (0 ms)\n')
        # The program passes only for the filter that names the root-skipped case alone.
        program = f'[ "$(id -u)" != 0 ] && [ "$1" = "--gtest_filter=S.Root" ] && {PASS}'
        code, out = run([('suite.S', logged, program)], arguments='"--gtest_filter=S.*"')
        self.assertEqual(code, 0, out)
        self.assertIn('S.Root passed', out)
        self.assertNotIn('S.Other', out)
        self.assertNotIn('S.Ran', out)

    def test_a_failure_or_skip_as_that_user_fails(self):
        for what, program in [('fails', 'exit 1'), ('skips again', f'{PASS}; echo "[  SKIPPED ] 1 test"')]:
            with self.subTest(what):
                code, out = run([('A.Skipped', f'Skipped {MARKER}\n', program)])
                self.assertEqual(code, 1, out)
                self.assertIn('A.Skipped FAILED', out)

    def test_a_log_without_root_skips_fails(self):
        code, out = run([('A.Ran', '[  PASSED  ] 1 test.\n', PASS)])
        self.assertEqual(code, 1, out)
        self.assertIn('no test', out)


if __name__ == '__main__':
    unittest.main()
