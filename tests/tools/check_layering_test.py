#!/usr/bin/env python3
"""Tests of the layering check on a small tree of its own: each uphill include or link fails it,
whatever form it takes, and a tree that runs downhill passes."""
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / 'scripts' / 'check-layering'

# A tree that keeps the layering: core includes platform, storage_libs its own and storage_abi.
DOWNHILL = {
    'src/platform/fd.h': '#pragma once\n',
    'src/core/error.h': '#pragma once\n#include "platform/fd.h"\n#include <vector>\n',
    'src/core/error.cc': '#include "core/error.h"\n#include "../platform/fd.h"\n#include "error.h"\n',
    'src/registry/key.h': '#pragma once\n#include "core/error.h"\n',
    'src/core/CMakeLists.txt': 'kestrin_glob_library(kestrin_core DEPS kestrin_platform) # kestrin_file)\n',
    'src/registry/CMakeLists.txt': 'kestrin_glob_library(kestrin_registry DEPS kestrin_core)\n',
    'storage_libs/include/storage_abi/abi.h': '#pragma once\n',
    'storage_libs/common/codes.h': '#pragma once\n#include "storage_abi/abi.h"\n',
    'storage_libs/vessa3/dir.c': '#include "common/codes.h"\n#include <storage_abi/abi.h>\n',
    'storage_libs/CMakeLists.txt': 'target_link_libraries(vessa3 PUBLIC kestrin_storage_headers)\n',
}


def run(extra):
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        (root / 'scripts').mkdir()
        shutil.copy(SCRIPT, root / 'scripts' / 'check-layering')
        for name, text in DOWNHILL.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        for name, text in extra.items():  # appended to the file of the downhill tree
            (root / name).write_text((root / name).read_text() + text)
        r = subprocess.run([sys.executable, str(root / 'scripts' / 'check-layering')], capture_output=True,
                           text=True)
        return r.returncode, r.stdout


class LayeringCheck(unittest.TestCase):
    def test_downhill_tree_passes(self):
        code, out = run({})
        self.assertEqual(code, 0, out)

    def test_each_uphill_form_fails(self):
        cases = [
            ('plain include', 'src/core/error.cc', '#include "registry/key.h"\n', 'src/core/error.cc:4'),
            ('angle brackets and blanks', 'src/core/error.cc', '#  include < registry/key.h >\n',
             'src/core/error.cc:4'),
            ('relative path', 'src/core/error.cc', '#include "../registry/key.h"\n', 'src/core/error.cc:4'),
            ('path through its own folder', 'src/core/error.cc', '#include "core/../registry/key.h"\n',
             'src/core/error.cc:4'),
            ('comment before the name', 'src/core/error.cc', '#include /* x */ "registry/key.h"\n',
             'src/core/error.cc:4'),
            ('macro include', 'src/core/error.cc', '#include SOME_HEADER\n', 'cannot read'),
            ('storage C file into src', 'storage_libs/vessa3/dir.c', '#include "../../src/core/error.h"\n',
             'storage_libs/vessa3/dir.c:3'),
            ('storage C file by layer name', 'storage_libs/vessa3/dir.c', '#include "core/error.h"\n',
             'storage_libs/vessa3/dir.c:3'),
            ('uphill library link', 'src/core/CMakeLists.txt',
             'target_link_libraries(kestrin_core PUBLIC kestrin_registry)\n', 'kestrin_core links kestrin_registry'),
            ('uphill link of a plain library', 'src/core/CMakeLists.txt',
             'kestrin_library(kestrin_core2 SOURCES a.cc DEPS kestrin_registry)\n', 'links kestrin_registry'),
            ('link spread over lines with a comment', 'src/core/CMakeLists.txt',
             'target_link_libraries(kestrin_core # (\n  PRIVATE kestrin_registry)\n', 'links kestrin_registry'),
            ('storage library linking src', 'storage_libs/CMakeLists.txt',
             'target_link_libraries(vessa3 PRIVATE kestrin_core)\n', 'storage_libs links kestrin_core'),
        ]
        for what, name, text, expected in cases:
            with self.subTest(what):
                code, out = run({name: text})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)


if __name__ == '__main__':
    unittest.main()
