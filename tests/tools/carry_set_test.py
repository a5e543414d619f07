#!/usr/bin/env python3
"""Tests of the payload's carried set: what a small program and a library it loads need, down to the
C library and its loader, found from the build machine; the laid-out payload runs with nothing
else; and the check refuses a payload that would load a library from outside its folder."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CARRY = Path(__file__).resolve().parents[2] / 'tools' / 'carry_set.py'

PROGRAM = r'''
#include <dlfcn.h>
#include <stdio.h>
#include <zlib.h>
int main(int argc, char** argv) {
    void* plugin = dlopen(argv[1], RTLD_NOW);
    int (*answer)(void) = plugin ? (int (*)(void))dlsym(plugin, "answer") : 0;
    printf("%s %d\n", zlibVersion(), answer ? answer() : -1);
    return 0;
}
'''
# A library the program loads at run time, which needs a library of its own.
PLUGIN = r'''
#include <zlib.h>
int answer(void) { return (int)crc32(0L, Z_NULL, 0) + 42; }
'''


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


class CarrySet(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix='carry-set-test-'))
        self.addCleanup(shutil.rmtree, self.work)
        self.folder = self.work / 'payload'
        self.folder.mkdir()
        (self.work / 'p.c').write_text(PROGRAM)
        (self.work / 'plugin.c').write_text(PLUGIN)
        for command in (['cc', '-o', str(self.folder / 'prog'), str(self.work / 'p.c'), '-lz', '-ldl'],
                        ['cc', '-shared', '-fPIC', '-o', str(self.folder / 'libplugin.so'),
                         str(self.work / 'plugin.c'), '-lz']):
            built = run(command)
            self.assertEqual(built.returncode, 0, built.stderr)

    def carry(self):
        return run([sys.executable, str(CARRY), '--folder', str(self.folder), '--into', str(self.work / 'carried'),
                    '--strip', 'strip', '--manifest', str(self.work / 'payload.list'),
                    '--members', str(self.work / 'payload.members'), 'prog', 'libplugin.so'])

    def members(self):
        lines = (self.work / 'payload.members').read_text().splitlines()
        return dict(line.split('=', 1) for line in lines)

    def test_everything_down_to_the_loader_is_carried_and_runs_alone(self):
        done = self.carry()
        self.assertEqual(done.returncode, 0, done.stderr)
        manifest = (self.work / 'payload.list').read_text().splitlines()
        self.assertEqual(manifest[:3], ['program prog', 'loader ld-linux-x86-64.so.2', 'library libplugin.so'])
        self.assertEqual(set(manifest[3:]), {'library libz.so.1', 'library libc.so.6'})
        members = self.members()
        self.assertEqual(list(members)[0], 'payload.list')
        # Carried without symbol tables; the build machine's own files stay as they are.
        for name in ('libz.so.1', 'libc.so.6', 'ld-linux-x86-64.so.2'):
            self.assertTrue(members[name].startswith(str(self.work / 'carried')), name)
            self.assertNotIn('.symtab', run(['readelf', '-S', members[name]]).stdout, name)
        # Laid out as the launcher unpacks it, it runs by its own loader, the library found there.
        unpacked = self.work / 'unpacked'
        unpacked.mkdir()
        for name, path in members.items():
            shutil.copy(path, unpacked / name)
        started = run([str(unpacked / 'ld-linux-x86-64.so.2'), '--inhibit-cache', '--library-path', str(unpacked),
                       str(unpacked / 'prog'), str(unpacked / 'libplugin.so')],
                      env={'LD_DEBUG': 'libs'})
        self.assertEqual(started.returncode, 0, started.stderr)
        self.assertTrue(started.stdout.endswith(' 42\n'), started.stdout)
        loaded = [line.split('calling init: ', 1)[1] for line in started.stderr.splitlines() if 'calling init: ' in line]
        self.assertTrue({'libc.so.6', 'libz.so.1', 'libplugin.so'} <= {os.path.basename(p) for p in loaded}, loaded)
        for path in loaded:
            self.assertEqual(os.path.dirname(os.path.join(unpacked, path)), str(unpacked), path)

    def test_a_second_run_carries_the_same(self):
        self.assertEqual(self.carry().returncode, 0)
        first = (self.work / 'payload.list').read_text()
        (self.work / 'carried' / 'stale.so').write_text('left from before')
        self.assertEqual(self.carry().returncode, 0)
        self.assertEqual((self.work / 'payload.list').read_text(), first)
        self.assertFalse((self.work / 'carried' / 'stale.so').exists())

    def test_a_payload_that_would_load_a_library_from_outside_fails_the_check(self):
        self.assertEqual(self.carry().returncode, 0)
        members = self.members()
        unpacked = self.work / 'unpacked'
        unpacked.mkdir()
        for name, path in members.items():
            if name != 'libz.so.1':
                shutil.copy(path, unpacked / name)
        check = [sys.executable, str(CARRY), '--check', '--folder', str(unpacked), '--loader', 'ld-linux-x86-64.so.2']
        refused = run(check + ['prog'])
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn('prog would load libz.so.1 from outside the payload', refused.stderr)
        refused = run(check + ['libplugin.so'])
        self.assertIn('libplugin.so would load libz.so.1 from outside the payload', refused.stderr)
        # With the library in place the same check passes.
        shutil.copy(members['libz.so.1'], unpacked / 'libz.so.1')
        passed = run(check + ['prog', 'libplugin.so'])
        self.assertEqual(passed.returncode, 0, passed.stderr)

    def test_a_program_without_an_interpreter_is_refused(self):
        static = run(['cc', '-static', '-o', str(self.folder / 'prog'), str(self.work / 'plugin.c'),
                      '-nostartfiles', '-e', 'answer', '-lz'])
        self.assertEqual(static.returncode, 0, static.stderr)
        refused = self.carry()
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn('prog names no program interpreter', refused.stderr)


if __name__ == '__main__':
    unittest.main()
