#!/usr/bin/env python3
"""Tests of tests/support/run_shard.py on a made-up module: the shards of a suite together run
each case exactly once, a failing case fails its shard only, and a wrong shard is refused."""
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / 'support' / 'run_shard.py'
MODULE = '''import unittest
class A(unittest.TestCase):
''' + ''.join(f'    def test_a{i}(self): pass\n' for i in range(5)) + '''
class B(unittest.TestCase):
    def test_b0(self): pass
    def test_b1(self): self.assertTrue(__import__("os").environ.get("FAIL_B1") is None)
'''


def run(folder, shard=None, env=None):
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE='1', **(env or {}))
    environment.pop('KESTRIN_SHARD', None)
    if shard is not None:
        environment['KESTRIN_SHARD'] = shard
    r = subprocess.run([sys.executable, str(SCRIPT), 'made_up'], cwd=folder, env=environment,
                       capture_output=True, text=True)
    return r.returncode, re.findall(r'^(test_\w+) \(', r.stderr, re.M), r.stderr


class RunShard(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        Path(self.folder.name, 'made_up.py').write_text(MODULE)

    def tearDown(self):
        self.folder.cleanup()

    def test_the_shards_together_run_every_case_once(self):
        code, everything, err = run(self.folder.name)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(everything), 7)
        for count in (1, 3, 7, 8):
            with self.subTest(count=count):
                ran = []
                for index in range(1, count + 1):
                    code, cases, err = run(self.folder.name, f'{index}/{count}')
                    self.assertEqual(code, 0, err)
                    ran += cases
                self.assertEqual(sorted(ran), sorted(everything))

    def test_a_failing_case_fails_its_shard_only(self):
        codes = [run(self.folder.name, f'{index}/2', {'FAIL_B1': '1'})[0] for index in (1, 2)]
        self.assertEqual(sorted(codes), [0, 1])

    def test_a_wrong_shard_is_refused(self):
        for shard in ['0/2', '3/2', '1', 'a/b', '2/0']:
            with self.subTest(shard=shard):
                code, cases, err = run(self.folder.name, shard)
                self.assertNotEqual(code, 0)
                self.assertEqual(cases, [])
                self.assertIn('KESTRIN_SHARD', err)


if __name__ == '__main__':
    unittest.main()
