#!/usr/bin/env python3
"""The CA bundle's layout: the built bundle, and one made with an extra intermediate CA.

Usage: ca_bundle_test.py BUILT_BUNDLE CA_BUNDLE_SCRIPT
"""
import os
import re
import subprocess
import sys
import tempfile

BLOCK = re.compile(r'([^\r\n]+)\r\n(=+)\r\n(-----BEGIN CERTIFICATE-----\r\n(?:[A-Za-z0-9+/=]{1,64}\r\n)+-----END CERTIFICATE-----)\r\n\r\n')


def check_layout(text):
    """The certificates' names in order; raises AssertionError on a layout fault."""
    assert '\n' not in text.replace('\r\n', ''), 'a line end is not CRLF'
    lines = text.split('\r\n')
    comment = 0
    while lines[comment].startswith('##'):
        comment += 1
    assert comment > 0, 'no comment block'
    assert lines[comment] == '', 'no blank line after the comment block'
    rest = '\r\n'.join(lines[comment + 1:])
    names, position = [], 0
    for match in BLOCK.finditer(rest):
        assert match.start() == position, f'unexpected text before {match.group(1)!r}'
        assert len(match.group(2)) == len(match.group(1)), f'underline length of {match.group(1)!r}'
        names.append(match.group(1))
        position = match.end()
    assert position == len(rest), 'unexpected text at the end'
    return lines[:comment], names


def main(built, script):
    with open(built, encoding='utf-8', newline='') as f:
        text = f.read()
    _, names = check_layout(text)
    assert len(names) > 50, f'only {len(names)} certificates'
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        # Two roots as the source, one of them again as the "intermediate" added last.
        blocks = re.findall(r'-----BEGIN CERTIFICATE-----\r\n.*?-----END CERTIFICATE-----', text, re.S)
        source = os.path.join(work, 'source.pem')
        extra = os.path.join(work, 'extra.pem')
        output = os.path.join(work, 'out.pem')
        with open(source, 'w') as f:
            f.write('\n'.join(b.replace('\r\n', '\n') for b in blocks[:2]) + '\n')
        with open(extra, 'w') as f:
            f.write(blocks[5].replace('\r\n', '\n') + '\n')
        subprocess.run([sys.executable, script, '--source', source, '--extra', extra, '--output', output], check=True)
        with open(output, encoding='utf-8', newline='') as f:
            comment, made = check_layout(f.read())
        if made != names[:2] + [names[5]]:
            print(f'FAIL: names {made}', file=sys.stderr)
            failures += 1
        if not any(line.startswith('## Added: ' + names[5]) for line in comment):
            print('FAIL: the comment block does not record the added certificate', file=sys.stderr)
            failures += 1
    print(f'{2 - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:]))
