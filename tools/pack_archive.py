#!/usr/bin/env python3
"""Resource archive packer.

  pack_archive.py --output ARCHIVE [--stored NAME]... [--members-from FILE] NAME=PATH...
      writes a ZIP archive whose members NAME hold the bytes of the files PATH (deflated, with
      fixed times so that equal inputs give equal archives; a member named by --stored is kept
      as it is, so that it is unpacked by copying its bytes, without inflating them). FILE holds
      further NAME=PATH lines, added after those given. Member names are ASCII paths with "/"
      separators; a language's members lie under a folder named by its tag ("de/...").

  pack_archive.py --install ARCHIVE [--program FILE] [--dat FILE]
      appends ARCHIVE to the program file FILE (do it after any strip: stripping drops it) and
      writes it as the ".dat" file FILE beside the program, readable by all and writable by its
      owner only (the program ignores a ".dat" that others may write).
"""
import argparse
import os
import sys
import tempfile
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def pack(output, specs, stored=()):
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
    directory = os.path.dirname(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix='.pack-')
    os.close(fd)
    try:
        with zipfile.ZipFile(temporary, 'w', zipfile.ZIP_DEFLATED) as archive:
            for name, path in members:
                info = zipfile.ZipInfo(name, FIXED_TIME)
                info.compress_type = zipfile.ZIP_STORED if name in stored else zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                with open(path, 'rb') as source:
                    archive.writestr(info, source.read())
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
    parser.add_argument('--members-from')
    parser.add_argument('members', nargs='*')
    args = parser.parse_args(argv)
    if args.output:
        members = list(args.members)
        if args.members_from:
            with open(args.members_from, encoding='utf-8') as listed:
                members += [line.rstrip('\n') for line in listed if line.strip()]
        pack(args.output, members, args.stored)
    elif args.install:
        install(args.install, args.program, args.dat)
    else:
        parser.error('give --output or --install')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
