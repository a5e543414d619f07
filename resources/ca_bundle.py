#!/usr/bin/env python3
"""Makes the tool's CA bundle "cert_bundle.pem" from the system's CA certificates.

  ca_bundle.py --source /etc/ssl/certs/ca-certificates.crt [--extra FILE] --output cert_bundle.pem

Layout (CRLF line ends): a comment block of lines starting with "##", then every certificate
preceded by its name and a line of "=" of the same length and followed by a blank line, the
layout that libcurl reads as a CA file. The name is the subject's common name (else its
organizational unit, else its organization). --extra appends one more certificate (the
intermediate CA that issued the service's server certificates) as the last one, and a line of
the comment block records it.
"""
import argparse
import base64
import re
import sys

PEM = re.compile(rb'-----BEGIN CERTIFICATE-----\s*(.*?)\s*-----END CERTIFICATE-----', re.S)
OID_CN, OID_OU, OID_O = bytes([0x55, 4, 3]), bytes([0x55, 4, 11]), bytes([0x55, 4, 10])


def tlv(data, pos):
    """(tag, start of the value, end of the value) of the DER element at pos."""
    if pos + 2 > len(data):
        raise ValueError('truncated element')
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise ValueError('bad length')
        length = int.from_bytes(data[pos:pos + count], 'big')
        pos += count
    if pos + length > len(data):
        raise ValueError('element past the end')
    return tag, pos, pos + length


def children(data, start, end):
    pos = start
    while pos < end:
        tag, value, after = tlv(data, pos)
        yield tag, value, after
        pos = after


def decode_string(tag, raw):
    if tag == 0x1E:
        return raw.decode('utf-16-be', 'replace')
    if tag == 0x1C:
        return raw.decode('utf-32-be', 'replace')
    if tag == 0x14:
        return raw.decode('latin-1')
    return raw.decode('utf-8', 'replace')


def subject_name(der):
    _, cert_start, cert_end = tlv(der, 0)
    _, tbs_start, tbs_end = next(children(der, cert_start, cert_end))
    fields = list(children(der, tbs_start, tbs_end))
    if fields and fields[0][0] == 0xA0:
        fields = fields[1:]
    _, subject_start, subject_end = fields[4]
    found = {}
    for _, set_start, set_end in children(der, subject_start, subject_end):
        for _, seq_start, seq_end in children(der, set_start, set_end):
            parts = list(children(der, seq_start, seq_end))
            if len(parts) == 2 and parts[0][0] == 0x06:
                oid = der[parts[0][1]:parts[0][2]]
                found.setdefault(oid, decode_string(parts[1][0], der[parts[1][1]:parts[1][2]]))
    for oid in (OID_CN, OID_OU, OID_O):
        if found.get(oid):
            return found[oid].strip()
    return 'Unnamed certificate'


def certificates(text):
    for match in PEM.finditer(text):
        body = re.sub(rb'\s+', b'', match.group(1))
        der = base64.b64decode(body, validate=True)
        lines = [body[i:i + 64].decode('ascii') for i in range(0, len(body), 64)]
        yield subject_name(der), lines


def entry(name, lines):
    out = [name, '=' * len(name), '-----BEGIN CERTIFICATE-----']
    out += lines
    out += ['-----END CERTIFICATE-----', '']
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--source', required=True)
    parser.add_argument('--extra')
    parser.add_argument('--output', required=True)
    args = parser.parse_args(argv)
    with open(args.source, 'rb') as f:
        roots = list(certificates(f.read()))
    if not roots:
        raise SystemExit(f'ca_bundle: no certificates in {args.source}')
    extra = []
    if args.extra:
        with open(args.extra, 'rb') as f:
            extra = list(certificates(f.read()))
        if len(extra) != 1:
            raise SystemExit(f'ca_bundle: {args.extra} must hold exactly one certificate')
    lines = [
        '##',
        '## Bundle of CA root certificates',
        '##',
        f'## Made from the system certificate store ({len(roots)} certificates).',
    ]
    if extra:
        lines.append(f'## Added: {extra[0][0]}, the intermediate CA that issued the service\'s server certificates.')
    lines += ['##', '']
    for name, body in roots + extra:
        lines += entry(name, body)
    with open(args.output, 'w', encoding='utf-8', newline='') as f:
        f.write('\r\n'.join(lines) + '\r\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
