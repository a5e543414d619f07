#!/usr/bin/env python3
"""Runs a link command with each shared library named by its path ("/.../libz.so") replaced by the
static archive beside it ("/.../libz.a"), for a program linked statically: the build names the
libraries it found by their shared files, which a static link refuses.

  link_static.py COMMAND [ARGUMENT]...
"""
import os
import sys


def static_form(argument):
    if os.path.isabs(argument) and argument.endswith('.so'):
        archive = argument[:-len('.so')] + '.a'
        if os.path.isfile(archive):
            return archive
        raise SystemExit(f'link_static: {argument} has no static archive beside it')
    return argument


def main(argv):
    if not argv:
        raise SystemExit('link_static: no command')
    command = [argv[0]] + [static_form(argument) for argument in argv[1:]]
    os.execvp(command[0], command)


if __name__ == '__main__':
    main(sys.argv[1:])
