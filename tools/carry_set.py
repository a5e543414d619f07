#!/usr/bin/env python3
"""The launcher's payload made self-contained: every shared object its programs load.

  carry_set.py --folder DIR --into CARRIED --strip STRIP --manifest FILE --members FILE
               PROGRAM [LIBRARY]...
      PROGRAM (the tool) and each LIBRARY (a library the tool loads at run time) lie in DIR
      already. Each one's dependencies are resolved by the build machine's own loader (the
      program's interpreter, as the system would resolve them when starting it), and every
      shared object found outside DIR is copied into the folder CARRIED (emptied first) under the
      name it is asked for, without its debug information and symbol tables (STRIP
      --strip-unneeded), together with the loader itself under its own file name. Then the
      payload is laid out in one scratch folder, as the launcher unpacks it, and each file is
      resolved again there by the carried loader with that folder as its only library folder and
      the system's cache left out: a file that would still load a library from outside it, or
      one found nowhere, fails the run. Writes the manifest (one "<role> <name>" line per member in unpacking order: "program"
      first, then "loader", then each "library") and the member list for pack_archive.py
      ("<name>=<path>" lines, the manifest itself first as "payload.list").

  carry_set.py --check --folder DIR --loader NAME FILE...
      Only the check above, on the given files of DIR, by the loader NAME in DIR.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

MANIFEST_NAME = 'payload.list'
# "name => /path (0x...)", "name => not found", "/path/loader (0x...)", "linux-vdso.so.1 (0x...)".
RESOLVED = re.compile(r'^\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$')
PT_INTERP = 3


def fail(message):
    raise SystemExit('carry_set: ' + message)


def interpreter(path):
    """The program interpreter (PT_INTERP) that the ELF file `path` names, or None."""
    with open(path, 'rb') as elf:
        header = elf.read(64)
        if header[:4] != b'\x7fELF' or header[4] != 2 or header[5] != 1:
            fail(f'{path}: not a 64-bit little-endian ELF file')
        phoff, = struct.unpack_from('<Q', header, 32)
        phentsize, phnum = struct.unpack_from('<HH', header, 54)
        for i in range(phnum):
            elf.seek(phoff + i * phentsize)
            kind, _, offset, _, _, size = struct.unpack('<IIQQQQ', elf.read(40))
            if kind == PT_INTERP:
                elf.seek(offset)
                return elf.read(size).rstrip(b'\0').decode()
    return None


def resolve(loader, path, folder=None):
    """{name: resolved path or None} of what `loader` loads for `path`, with `folder` as its only
    library folder (the cache left out) when given, else as the system resolves it."""
    command = [loader]
    if folder is not None:
        command += ['--inhibit-cache', '--library-path', folder]
    run = subprocess.run(command + ['--list', path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, check=False)
    if run.returncode != 0:
        fail(f'{path}: the loader cannot resolve it: {(run.stderr or run.stdout).strip()}')
    found = {}
    for line in run.stdout.splitlines():
        match = RESOLVED.match(line)
        if match:
            target = match.group(2)
            found[match.group(1)] = None if target == 'not found' else target
    return found


def inside(path, folder):
    return os.path.dirname(os.path.realpath(path)) == os.path.realpath(folder)


def check(folder, loader, names):
    """Fails when a file of `folder` would load a library from outside it, or one found nowhere."""
    problems = []
    for name in names:
        for wanted, target in sorted(resolve(loader, os.path.join(folder, name), folder).items()):
            if '/' in wanted:
                continue  # the loader itself, by the path the file names it: the carried one runs
            if target is None:
                problems.append(f'{name} needs {wanted}, which is found nowhere')
            elif not inside(target, folder):
                problems.append(f'{name} would load {wanted} from outside the payload: {target}')
    if problems:
        fail('the payload is not self-contained:\n  ' + '\n  '.join(problems))


def copy_stripped(strip, source, target):
    """`source` without debug information and symbol tables at `target` (written whole, then
    renamed into place)."""
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix='.carry-')
    os.close(fd)
    try:
        subprocess.run([strip, '--strip-unneeded', '-o', temporary, source], check=True)
        shutil.copymode(source, temporary)
        os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def check_laid_out(members, loader):
    """The check above on the payload `members` ({name: path}) laid out in one scratch folder."""
    with tempfile.TemporaryDirectory(prefix='carry-check-') as scratch:
        for name, path in members.items():
            try:
                os.link(path, os.path.join(scratch, name))
            except OSError:
                shutil.copy2(path, os.path.join(scratch, name))
        check(scratch, os.path.join(scratch, loader), [name for name in members if name != loader])


def carry(folder, into, strip, program, libraries):
    roots = [program] + libraries
    for name in roots:
        if not os.path.isfile(os.path.join(folder, name)):
            fail(f'{name} is not in {folder}')
    wanted_loader = interpreter(os.path.join(folder, program))
    if wanted_loader is None:
        fail(f'{program} names no program interpreter')
    system_loader = os.path.realpath(wanted_loader)
    loader_name = os.path.basename(wanted_loader)
    if os.path.isdir(into):
        shutil.rmtree(into)
    os.makedirs(into)
    carried = {}
    for name in roots:
        for wanted, target in resolve(system_loader, os.path.join(folder, name)).items():
            if target is None:
                fail(f'{name} needs {wanted}, which the build machine does not have')
            if inside(target, folder) or wanted in carried or wanted == wanted_loader:
                continue
            if '/' in wanted:
                fail(f'{name} asks for the library {wanted} by its path')
            carried[wanted] = os.path.realpath(target)
    if loader_name in roots or set(carried) & set(roots):
        fail('a carried library has the name of a payload file')
    for wanted, source in carried.items():
        copy_stripped(strip, source, os.path.join(into, wanted))
    copy_stripped(strip, system_loader, os.path.join(into, loader_name))
    members = {name: os.path.join(folder, name) for name in roots}
    members[loader_name] = os.path.join(into, loader_name)
    members.update({name: os.path.join(into, name) for name in sorted(carried)})
    check_laid_out(members, loader_name)
    return loader_name, members


def write_whole(path, text):
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)), prefix='.carry-')
    with os.fdopen(fd, 'w') as out:
        out.write(text)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--folder', required=True)
    parser.add_argument('--check', action='store_true')
    parser.add_argument('--into')
    parser.add_argument('--loader')
    parser.add_argument('--strip')
    parser.add_argument('--manifest')
    parser.add_argument('--members')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)
    if args.check:
        if not args.loader:
            parser.error('--check needs --loader')
        check(folder, os.path.join(folder, args.loader), args.files)
        return
    if not (args.into and args.strip and args.manifest and args.members):
        parser.error('--into, --strip, --manifest and --members are needed')
    loader, members = carry(folder, os.path.abspath(args.into), args.strip, args.files[0], args.files[1:])
    program = args.files[0]
    order = [program, loader] + [name for name in members if name not in (program, loader)]
    roles = {program: 'program', loader: 'loader'}
    write_whole(args.manifest, ''.join(f'{roles.get(name, "library")} {name}\n' for name in order))
    listed = [f'{MANIFEST_NAME}={os.path.abspath(args.manifest)}'] + [f'{name}={members[name]}' for name in order]
    write_whole(args.members, '\n'.join(listed) + '\n')


if __name__ == '__main__':
    sys.exit(main())
