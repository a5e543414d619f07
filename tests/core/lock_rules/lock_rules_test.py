#!/usr/bin/env python3
"""The lock rules are checked at compile time: with the lock-rule flags of the clang build, a
snippet that keeps them compiles, and each way of breaking them (a guarded field read or written
without its lock, after an early release or under a shared lock only, a function that requires the
lock called without it) is refused at the line that breaks it.

Usage: lock_rules_test.py CLANG++ SOURCE_ROOT BINARY_ROOT FLAGS... (skips, exit code 77, without
clang)."""
import concurrent.futures
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

SNIPPET = Path(__file__).resolve().parent / 'snippet.cc'
CLANG, SOURCE_ROOT, BINARY_ROOT = (sys.argv[1:4] + ['', '', ''])[:3]
FLAGS = sys.argv[4:]


def compile_case(case):
    """Compiles the snippet with CASE defined; answers the exit code and the diagnostics."""
    command = [CLANG, '-std=c++20', '-fsyntax-only', *FLAGS, '-Werror', f'-I{SOURCE_ROOT}/src',
               f'-I{BINARY_ROOT}/src', f'-DCASE={case}', str(SNIPPET)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return run.returncode, run.stderr


class LockRules(unittest.TestCase):
    def test_rules_kept_compile(self):
        code, errors = compile_case(0)
        self.assertEqual(code, 0, errors)
        self.assertEqual(errors, '')

    def test_each_broken_rule_is_refused_at_its_line(self):
        lines = SNIPPET.read_text().splitlines()
        cases = {int(m.group(1)): number for number, line in enumerate(lines, 1)
                 for m in [re.search(r'// case (\d+):', line)] if m}
        self.assertEqual(sorted(cases), list(range(1, 7)))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = dict(zip(sorted(cases), pool.map(compile_case, sorted(cases))))
        for case, line in sorted(cases.items()):
            with self.subTest(case=case, line=lines[line - 1].strip()):
                code, errors = results[case]
                self.assertNotEqual(code, 0, 'compiled although the lock rule is broken')
                refused = [e for e in errors.splitlines() if 'error:' in e and '-Wthread-safety' in e]
                self.assertTrue(refused, errors)
                self.assertTrue(all(f'snippet.cc:{line}:' in e for e in refused), errors)


if __name__ == '__main__':
    if not CLANG or not shutil.which(CLANG):
        print('no clang to check the lock rules with')
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
