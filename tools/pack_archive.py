#!/usr/bin/env python3
"""Resource archive packer.

  pack_archive.py --output ARCHIVE [--method deflate|zstd] [--stored NAME]... [--members-from FILE]
                  NAME=PATH...
      writes a ZIP archive whose members NAME hold the bytes of the files PATH, with fixed times
      so that equal inputs give equal archives: deflated (method 8), or with --method zstd each
      one zstd frame (method 93; made by the zstd program, level 19, with its content size, a
      window of 128 KiB, matches of 5 bytes or more, its literals not compressed and no checksum of
      its own: the member's CRC-32 covers it), which decodes about five times faster than inflate; a member named by --stored is kept as it is, so that
      it is unpacked by copying its bytes. FILE holds further NAME=PATH lines, added after those
      given. Member names are ASCII paths with "/" separators; a language's members lie under a
      folder named by its tag ("de/...").

  pack_archive.py --install ARCHIVE [--program FILE] [--dat FILE]
      appends ARCHIVE to the program file FILE (do it after any strip: stripping drops it) and
      writes it as the ".dat" file FILE beside the program, readable by all and writable by its
      owner only (the program ignores a ".dat" that others may write).
"""
import argparse
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# ZIP's methods, and the version of the format each needs to be read.
STORED, DEFLATED, ZSTD = 0, 8, 93
VERSION_NEEDED = {STORED: 10, DEFLATED: 20, ZSTD: 63}
# 1980-01-01 00:00, the earliest time a ZIP header holds, as MS-DOS date and time.
FIXED_DATE, FIXED_CLOCK = (0 << 9) | (1 << 5) | 1, 0
# Made on Unix (the attributes are its mode bits), version 6.3.
MADE_BY = (3 << 8) | 63
# rw-r--r--.
EXTERNAL_ATTRIBUTES = 0o644 << 16
ZSTD_LEVEL = 19
# A window of 128 KiB: the decoder's buffers stay that small whatever the member's size, and are
# reused from member to member. A window as large as the member (zstd's choice for a file) would be
# fresh memory for every large member, which costs the unpacking more than the decoding it saves;
# the archive is 3 % larger for it.
ZSTD_WINDOW_LOG = 17
# Matches of at least 5 bytes and the literals (the bytes no match covers) kept as they are: the
# Huffman decoding of the literals and the many short matches are most of the decoding's time on
# machine code. The payload decodes 1.6 times faster for 15 % more bytes.
ZSTD_MIN_MATCH = 5
LIMIT = 0xFFFFFFFF  # no ZIP64 records: every size and offset fits 32 bits


def deflate(data):
    compressor = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


def zstd(path):
    """The file's bytes as one zstd frame that tells its content size, by the zstd program."""
    program = shutil.which('zstd')
    if program is None:
        raise SystemExit('pack_archive: --method zstd needs the zstd program (Debian package zstd)')
    # A single thread and a file named as input: the same bytes at every build, with their size.
    command = [program, f'-{ZSTD_LEVEL}', f'--zstd=wlog={ZSTD_WINDOW_LOG},mml={ZSTD_MIN_MATCH}',
               '--no-compress-literals', '-q', '-c', '--single-thread', '--no-check', '--content-size', '--', path]
    done = subprocess.run(command, stdout=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise SystemExit(f'pack_archive: zstd failed on {path} (exit {done.returncode})')
    return done.stdout


def compressed(path, method):
    with open(path, 'rb') as source:
        data = source.read()
    packed = data if method == STORED else deflate(data) if method == DEFLATED else zstd(path)
    return data, packed


def write_zip(target, entries):
    """Writes the archive of `entries` (name, method, data, packed) to the open file `target`."""
    central = bytearray()
    offset = 0
    for name, method, data, packed in entries:
        encoded = name.encode('ascii')
        crc = zlib.crc32(data)
        if max(len(data), len(packed), offset) > LIMIT:
            raise SystemExit(f'pack_archive: {name} does not fit an archive without ZIP64 records')
        local = struct.pack('<IHHHHHIIIHH', 0x04034B50, VERSION_NEEDED[method], 0, method, FIXED_CLOCK,
                            FIXED_DATE, crc, len(packed), len(data), len(encoded), 0)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, MADE_BY, VERSION_NEEDED[method], 0, method,
                               FIXED_CLOCK, FIXED_DATE, crc, len(packed), len(data), len(encoded), 0, 0, 0, 0,
                               EXTERNAL_ATTRIBUTES, offset) + encoded
        target.write(local + encoded)
        target.write(packed)
        offset += len(local) + len(encoded) + len(packed)
    if len(entries) > 0xFFFF or offset + len(central) > LIMIT:
        raise SystemExit('pack_archive: the archive does not fit without ZIP64 records')
    target.write(central)
    count = len(entries)
    target.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, count, count, len(central), offset, 0))


def pack(output, specs, stored=(), method='deflate'):
    members = []
    for spec in specs:
        name, sep, path = spec.partition('=')
        if not sep or not name or not path:
            raise SystemExit(f'pack_archive: expected NAME=PATH, got {spec!r}')
        if not name.isascii() or name.startswith('/') or '\\' in name or '..' in name.split('/'):
            raise SystemExit(f'pack_archive: bad member name {name!r}')
        members.append((name, path))
    names = [n for n, _ in members]
    if len(set(names)) != len(names):
        raise SystemExit('pack_archive: a member name is given twice')
    unknown = set(stored) - set(names)
    if unknown:
        raise SystemExit(f'pack_archive: --stored names no member: {sorted(unknown)!r}')
    methods = [STORED if name in stored else ZSTD if method == 'zstd' else DEFLATED for name, _ in members]
    # The members are compressed side by side (zstd at its level takes seconds for a large one).
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        results = list(pool.map(compressed, [path for _, path in members], methods))
    entries = [(name, m, data, packed) for (name, _), m, (data, packed) in zip(members, methods, results)]
    directory = os.path.dirname(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix='.pack-')
    try:
        with os.fdopen(fd, 'wb') as target:
            write_zip(target, entries)
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise


def install(archive, program, dat):
    with open(archive, 'rb') as source:
        data = source.read()
    if program:
        with open(program, 'ab') as target:
            target.write(data)
    if dat:
        fd, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(dat)), prefix='.dat-')
        try:
            with os.fdopen(fd, 'wb') as target:
                target.write(data)
            os.chmod(temporary, 0o644)
            os.replace(temporary, dat)
        except BaseException:
            os.unlink(temporary)
            raise


def main(argv):
    parser = argparse.ArgumentParser(description='Resource archive packer')
    parser.add_argument('--output')
    parser.add_argument('--install')
    parser.add_argument('--program')
    parser.add_argument('--dat')
    parser.add_argument('--stored', action='append', default=[])
    parser.add_argument('--method', choices=['deflate', 'zstd'], default='deflate')
    parser.add_argument('--members-from')
    parser.add_argument('members', nargs='*')
    args = parser.parse_args(argv)
    if args.output:
        members = list(args.members)
        if args.members_from:
            with open(args.members_from, encoding='utf-8') as listed:
                members += [line.rstrip('\n') for line in listed if line.strip()]
        pack(args.output, members, args.stored, args.method)
    elif args.install:
        install(args.install, args.program, args.dat)
    else:
        parser.error('give --output or --install')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
