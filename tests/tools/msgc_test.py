#!/usr/bin/env python3
"""Tests of the catalogue compiler: exact bytes, identifier assignment and source errors."""
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

MSGC = Path(__file__).resolve().parents[2] / 'tools' / 'msgc.py'


def compile_sources(sources, stamp=1664):
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for name, text in sources.items():
            p = Path(d) / name
            p.write_text(text, encoding='utf-8')
            paths.append(str(p))
        out = Path(d) / 'out.msg'
        header = Path(d) / 'keys.h'
        r = subprocess.run([sys.executable, str(MSGC), *paths, '--header', str(header),
                            '--catalogue', f'{out}:{stamp}'], capture_output=True, text=True)
        if r.returncode:
            return None, None, r.stderr
        return out.read_bytes(), header.read_text(), r.stderr


def text_at(cat, ident, narrow=False):
    (slot,) = struct.unpack_from('<I', cat, ident)
    pos = ident + slot
    if narrow:
        return cat[pos:cat.index(b'\0', pos)].decode('utf-8')
    end = pos
    while cat[end:end + 2] != b'\0\0':
        end += 2
    return cat[pos:end].decode('utf-16-le')


class CatalogueCompiler(unittest.TestCase):
    def test_golden_bytes(self):
        cat, header, _ = compile_sources({'a.msgs': 'ONE = "A"\nTWO : narrow = "en"\n'}, stamp=452)
        expected = (struct.pack('<II', 25, 452)
                    + struct.pack('<II', 18 - 8, 22 - 12)  # slots: "A" after the empty text, then "en"
                    + b'\0\0' + 'A'.encode('utf-16-le') + b'\0\0' + b'en\0')
        self.assertEqual(cat, expected)
        self.assertIn('inline constexpr Common::MessageKey ONE{8};', header)
        self.assertIn('inline constexpr Common::MessageKey TWO{12};', header)

    def test_pinned_identifiers_and_gaps(self):
        src = 'LATER = "x"\nSUCCESS @428 = "Success"\nDEBUG @472 = "debug"\nNEXT = "\\u00e9\\U0001F600"\n'
        cat, header, _ = compile_sources({'core.msgs': src})
        (size, stamp) = struct.unpack_from('<II', cat, 0)
        self.assertEqual((size, stamp), (len(cat), 1664))
        self.assertEqual(text_at(cat, 428), 'Success')
        self.assertEqual(text_at(cat, 472), 'debug')
        self.assertEqual(text_at(cat, 8), 'x')
        self.assertEqual(text_at(cat, 12), '\u00e9\U0001F600')
        self.assertEqual(text_at(cat, 16), '')  # unused identifiers answer an empty text

    def test_narrow_texts_may_hold_zero_separated_lists(self):
        cat, _, _ = compile_sources({'a.msgs': 'LOCALES : narrow = "en_US\\0de_DE"\n'})
        (slot,) = struct.unpack_from('<I', cat, 8)
        self.assertEqual(cat[8 + slot:], b'en_US\0de_DE\0')

    def test_files_are_read_in_name_order(self):
        cat, header, _ = compile_sources({'b.msgs': 'B = "b"\n', 'a.msgs': 'A = "a"\n'})
        self.assertIn('A{8}', header)
        self.assertIn('B{12}', header)

    def test_source_errors(self):
        cases = {
            'duplicate name': 'A = "x"\nA = "y"\n',
            'duplicate pin': 'A @8 = "x"\nB @8 = "y"\n',
            'pin not a slot': 'A @10 = "x"\n',
            'unknown escape': 'A = "\\q"\n',
            'surrogate escape': 'A = "\\uD800"\n',
            'zero in a wide text': 'A = "a\\0b"\n',
            'bare quote': 'A = "a"b"\n',
            'no text': 'A =\n',
        }
        for what, src in cases.items():
            cat, _, err = compile_sources({'x.msgs': src})
            self.assertIsNone(cat, what)
            self.assertIn('msgc:', err, what)


if __name__ == '__main__':
    unittest.main()
