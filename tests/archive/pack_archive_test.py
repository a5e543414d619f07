#!/usr/bin/env python3
"""The resource archive packer: what it writes reads back as it was given, member by member, in
each method; equal inputs give equal archives; a zstd archive without the zstd program is refused
and leaves nothing behind.

  pack_archive_test.py PACKER
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import zip_members  # noqa: E402

PACKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pack_archive.py")


class PackArchiveTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrin-pack-")
        self.addCleanup(shutil.rmtree, self.work)
        generator = random.Random(5)
        words = [b"member ", b"archive ", b"frame ", b"\x7fELF", b"\x00\x00\x00\x00"]
        self.contents = {
            "program": b"".join(generator.choice(words) for _ in range(120000)),  # past one window
            "noise.bin": bytes(generator.getrandbits(8) for _ in range(5000)),  # does not compress
            "empty": b"",
            "de/catalogue.msg": "Übersetzt\n".encode() * 300,
        }
        self.specs = []
        for name, data in self.contents.items():
            path = os.path.join(self.work, name.replace("/", "_"))
            with open(path, "wb") as out:
                out.write(data)
            self.specs.append(f"{name}={path}")

    def pack(self, name, *options, environment=None):
        output = os.path.join(self.work, name)
        done = subprocess.run([sys.executable, PACKER, "--output", output, *options, *self.specs],
                              capture_output=True, text=True, env=environment, check=False)
        return output, done

    def test_members_read_back_in_each_method(self):
        rows = [("deflate", [], zipfile.ZIP_DEFLATED, 20), ("zstd", ["--method", "zstd"], zip_members.ZSTD, 63)]
        for method, options, compress_type, version in rows:
            with self.subTest(method=method):
                output, done = self.pack(method + ".zip", *options, "--stored", "noise.bin")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(zip_members.read_members(output), self.contents)
                with zipfile.ZipFile(output) as archive:
                    self.assertEqual(archive.namelist(), list(self.contents))
                    for info in archive.infolist():
                        stored = info.filename == "noise.bin"
                        self.assertEqual(info.compress_type, zipfile.ZIP_STORED if stored else compress_type)
                        self.assertEqual(info.extract_version, 10 if stored else version)
                        self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                        self.assertEqual(info.external_attr >> 16, 0o644)
                    self.assertLess(archive.getinfo("program").compress_size, len(self.contents["program"]) // 4)

    def test_zstd_members_are_single_frames_that_tell_their_size(self):
        output, done = self.pack("zstd.zip", "--method", "zstd")
        self.assertEqual(done.returncode, 0, done.stderr)
        with zipfile.ZipFile(output) as archive, open(output, "rb") as raw:
            info = archive.getinfo("program")
            raw.seek(info.header_offset + 30 + len(info.filename))
            frame = raw.read(info.compress_size)
        self.assertEqual(frame[:4], b"\x28\xb5\x2f\xfd")
        descriptor = frame[4]
        self.assertEqual(descriptor & 0x04, 0, "a checksum of the frame's own")
        self.assertNotEqual(descriptor >> 6, 0, "no content size")
        # The window of 128 KiB: exponent 7 above the smallest (1 KiB), no mantissa.
        self.assertEqual(descriptor & 0x20, 0, "single segment: the window is the member's size")
        self.assertEqual(frame[5], 7 << 3)
        # Block by block after the header (magic, descriptor, window, content size): the literals
        # of every compressed block are kept as they are (raw or one repeated byte), none Huffman
        # coded, which is most of the decoding's time.
        at = 6 + {0: 0, 1: 2, 2: 4, 3: 8}[descriptor >> 6]
        kinds = []
        while True:
            header = int.from_bytes(frame[at:at + 3], "little")
            last, kind, size = header & 1, (header >> 1) & 3, header >> 3
            at += 3
            if kind == 2:
                kinds.append(frame[at] & 3)
            at += 1 if kind == 1 else size
            if last:
                break
        self.assertEqual(at, len(frame))
        self.assertTrue(kinds, "no compressed block")
        self.assertLessEqual(set(kinds), {0, 1}, "literals Huffman coded")

    def test_equal_inputs_give_equal_archives(self):
        for options in ([], ["--method", "zstd"]):
            with self.subTest(options=options):
                first, _ = self.pack("first.zip", *options)
                second, _ = self.pack("second.zip", *options)
                with open(first, "rb") as a, open(second, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_zstd_without_its_program_is_refused(self):
        # A PATH without the zstd program: the packer says what is missing and writes nothing.
        empty = os.path.join(self.work, "no-programs")
        os.mkdir(empty)
        output, done = self.pack("refused.zip", "--method", "zstd", environment=dict(os.environ, PATH=empty))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("needs the zstd program", done.stderr)
        self.assertFalse(os.path.exists(output))
        self.assertEqual([name for name in os.listdir(self.work) if name.startswith(".pack-")], [])


if __name__ == "__main__":
    unittest.main()
