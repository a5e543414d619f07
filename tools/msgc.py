#!/usr/bin/env python3
"""Message catalogue compiler.

Reads message sources (resources/messages/*.msgs) and writes:
  --header H     C++ header with one `Msg::NAME` key per message (its identifier is the byte
                 offset of the message's slot in the catalogue);
  --catalogue F:STAMP   a catalogue member with the given key-block stamp (may repeat);
  --embed C:STAMP       a C++ source holding that catalogue's bytes as
                        `kEmbeddedToolCatalogue` / `kEmbeddedToolCatalogueSize`.

Source lines:
  NAME = "text"                 wide (UTF-16LE) text
  NAME : narrow = "text"        8-bit text (zero-terminated bytes)
  NAME @408 = "text"            pins the message to identifier 408
  # comment, blank lines
Escapes in texts: \\" \\\\ \\n \\t \\r \\0 (8-bit texts only) and \\uXXXX (\\UXXXXXXXX for characters above U+FFFF).

Catalogue layout (little-endian): total size, stamp, one 32-bit slot per identifier from 8 on
(slot value = distance from the slot to its text), then the texts. Identifiers no message uses
point at an empty wide text.
"""
import argparse
import re
import struct
import sys
from pathlib import Path

LINE = re.compile(r'^([A-Za-z_][A-Za-z0-9_]*)\s*((?:\s*(?:@\d+|:\s*narrow))*)\s*=\s*"(.*)"\s*$')
FIRST_ID = 8


class SourceError(Exception):
    pass


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == '"':
            raise SourceError(f'{where}: unescaped quote')
        if c != '\\':
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text):
            raise SourceError(f'{where}: dangling backslash')
        e = text[i + 1]
        simple = {'"': '"', '\\': '\\', 'n': '\n', 't': '\t', 'r': '\r', '0': '\0'}
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e in 'uU':
            width = 4 if e == 'u' else 8
            digits = text[i + 2:i + 2 + width]
            if len(digits) != width or not all(d in '0123456789abcdefABCDEF' for d in digits):
                raise SourceError(f'{where}: bad \\{e} escape')
            cp = int(digits, 16)
            if cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF:
                raise SourceError(f'{where}: escape is not a character')
            out.append(chr(cp))
            i += 2 + width
        else:
            raise SourceError(f'{where}: unknown escape \\{e}')
    return ''.join(out)


def parse(paths):
    messages = []  # (name, pinned id or None, narrow, text)
    names = set()
    for path in paths:
        for number, raw in enumerate(Path(path).read_text(encoding='utf-8').splitlines(), 1):
            where = f'{path}:{number}'
            line = raw.strip()
            if not line or line.startswith('#'):
                continue
            m = LINE.match(line)
            if not m:
                raise SourceError(f'{where}: expected NAME [@id] [: narrow] = "text"')
            name, modifiers, text = m.groups()
            if name in names:
                raise SourceError(f'{where}: message {name} declared twice')
            names.add(name)
            pinned = re.search(r'@(\d+)', modifiers)
            ident = int(pinned.group(1)) if pinned else None
            if ident is not None and (ident < FIRST_ID or ident % 4):
                raise SourceError(f'{where}: identifier {ident} is not a slot offset (8, 12, 16, ...)')
            narrow = 'narrow' in modifiers
            value = unescape(text, where)
            if '\0' in value and not narrow:
                # 8-bit texts may hold zero-separated lists; wide texts end at the first zero.
                raise SourceError(f'{where}: a wide text cannot hold a zero')
            messages.append((name, ident, narrow, value))
    return messages


def assign(messages):
    taken = {}
    for name, ident, _, _ in messages:
        if ident is not None:
            if ident in taken:
                raise SourceError(f'identifier {ident} pinned by {taken[ident]} and {name}')
            taken[ident] = name
    next_id = FIRST_ID
    result = []
    for name, ident, narrow, text in messages:
        if ident is None:
            while next_id in taken:
                next_id += 4
            ident = next_id
            taken[ident] = name
        result.append((name, ident, narrow, text))
    return sorted(result, key=lambda m: m[1])


def encode(text, narrow):
    return text.encode('utf-8') + b'\0' if narrow else text.encode('utf-16-le') + b'\0\0'


def build_catalogue(assigned, stamp):
    last = max((m[1] for m in assigned), default=FIRST_ID - 4)
    slot_count = (last - FIRST_ID) // 4 + 1
    texts_start = FIRST_ID + 4 * slot_count
    by_id = {m[1]: m for m in assigned}
    blob = bytearray(encode('', False))  # the empty text of unused identifiers
    positions = {}
    for ident in sorted(by_id):
        _, _, narrow, text = by_id[ident]
        if not narrow and len(blob) % 2:
            blob += b'\0'  # wide texts start at even offsets, so they can be read as 16-bit units
        positions[ident] = texts_start + len(blob)
        blob += encode(text, narrow)
    slots = bytearray()
    for index in range(slot_count):
        ident = FIRST_ID + 4 * index
        target = positions.get(ident, texts_start)
        slots += struct.pack('<I', target - ident)
    total = texts_start + len(blob)
    return struct.pack('<II', total, stamp) + bytes(slots) + bytes(blob)


def write_if_changed(path, data):
    path = Path(path)
    if isinstance(data, str):
        data = data.encode('utf-8')
    if path.exists() and path.read_bytes() == data:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(path.suffix + '.tmp')
    tmp.write_bytes(data)
    tmp.replace(path)


def header_text(assigned):
    lines = ['// Generated by tools/msgc.py from resources/messages/*.msgs. Do not edit.',
             '#pragma once', '', '#include "core/message_key.h"', '', 'namespace Msg {', '']
    for name, ident, narrow, text in assigned:
        shown = text.replace('\n', ' ').replace('*/', '* /')
        if len(shown) > 70:
            shown = shown[:67] + '...'
        kind = ' (8-bit)' if narrow else ''
        lines.append(f'/* {shown}{kind} */')
        lines.append(f'inline constexpr Common::MessageKey {name}{{{ident}}};')
    lines += ['', '} // namespace Msg', '']
    return '\n'.join(lines)


def embed_text(data):
    rows = []
    for i in range(0, len(data), 20):
        rows.append('  ' + ','.join(str(b) for b in data[i:i + 20]) + ',')
    return ('// Generated by tools/msgc.py. Do not edit.\n'
            'extern const unsigned char kEmbeddedToolCatalogue[];\n'
            'extern const unsigned long kEmbeddedToolCatalogueSize;\n'
            f'alignas(4) const unsigned char kEmbeddedToolCatalogue[{len(data)}] = {{\n'
            + '\n'.join(rows) + '\n};\n'
            f'const unsigned long kEmbeddedToolCatalogueSize = {len(data)};\n')


def split_target(value):
    path, _, stamp = value.rpartition(':')
    if not path or not stamp.isdigit():
        raise SourceError(f'expected PATH:STAMP, got {value}')
    return path, int(stamp)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('sources', nargs='*')
    ap.add_argument('--header')
    ap.add_argument('--catalogue', action='append', default=[])
    ap.add_argument('--embed')
    args = ap.parse_args()
    try:
        assigned = assign(parse(sorted(args.sources)))
        if args.header:
            write_if_changed(args.header, header_text(assigned))
        for target in args.catalogue:
            path, stamp = split_target(target)
            write_if_changed(path, build_catalogue(assigned, stamp))
        if args.embed:
            path, stamp = split_target(args.embed)
            write_if_changed(path, embed_text(build_catalogue(assigned, stamp)))
    except (SourceError, OSError) as e:
        print(f'msgc: {e}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
