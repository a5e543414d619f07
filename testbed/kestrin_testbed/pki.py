"""The test CA, server certificates, and the checking and signing of certificate requests.

Keys and certificates are made with the `openssl` command in a private folder. Certificate
requests from the tool are parsed here (a small strict DER reader) so that every deviation from
the expected form is named, and their signature is verified with `openssl req -verify`.
"""

import base64
import hashlib
import os
import secrets
import subprocess
import tempfile

CA_SUBJECT = "/O=Kestrin Testbed/CN=Kestrin Testbed Root CA"


class PkiError(RuntimeError):
    pass


class CsrError(ValueError):
    """A certificate request that is not of the expected form."""


def openssl(*args, stdin=None):
    try:
        done = subprocess.run(["openssl", *args], input=stdin, capture_output=True, timeout=60)
    except FileNotFoundError:
        raise PkiError("the openssl command is not installed") from None
    if done.returncode != 0:
        raise PkiError("openssl %s failed: %s" % (args[0], done.stderr.decode(errors="replace").strip()))
    return done.stdout


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def subject_escape(text):
    """Escapes a value for openssl's -subj syntax."""
    return "".join("\\" + c if c in "/+=\\,\"" else c for c in text)


class CertificateAuthority:
    def __init__(self, folder):
        self.folder = folder
        self.key = os.path.join(folder, "ca.key")
        self.cert = os.path.join(folder, "ca.crt")

    @classmethod
    def create_or_load(cls, folder, subject=CA_SUBJECT):
        """Loads the CA kept in folder, or makes a new one there (folder 0700, key 0600) with that
        subject (openssl's -subj syntax)."""
        os.makedirs(folder, mode=0o700, exist_ok=True)
        ca = cls(folder)
        if os.path.exists(ca.key) and os.path.exists(ca.cert):
            try:
                openssl("x509", "-in", ca.cert, "-noout", "-checkend", str(7 * 86400))
                return ca
            except PkiError:
                os.unlink(ca.key)
                os.unlink(ca.cert)
        _write_private(ca.key, openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"))
        openssl("req", "-x509", "-new", "-key", ca.key, "-subj", subject, "-days", "3650", "-sha256",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-addext", "subjectKeyIdentifier=hash", "-out", ca.cert)
        return ca

    def pem(self):
        with open(self.cert, "rb") as f:
            return f.read()

    def write_bundle(self, path):
        """Writes the CA as "cert_bundle.pem" in the layout of the tool's bundle (CRLF lines)."""
        name = "Kestrin Testbed Root CA"
        lines = ["##", "## Kestrin testbed CA bundle: the root CA of the simulated service, for tests only.",
                 "## It carries no public root and no intermediate CA.", "##", "", name, "=" * len(name)]
        lines += self.pem().decode().strip().splitlines() + [""]
        with open(path, "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n").encode())

    def _sign(self, csr_path, subject, extensions, days, outform="PEM"):
        with tempfile.NamedTemporaryFile("w", dir=self.folder, suffix=".ext", delete=False) as ext:
            ext.write("[x]\n" + "\n".join(extensions) + "\n")
        try:
            return openssl("x509", "-req", "-in", csr_path, "-inform", "DER", "-CA", self.cert,
                           "-CAkey", self.key, "-set_serial", "0x" + secrets.token_hex(12),
                           "-days", str(days), "-sha256", "-subj", subject, "-extfile", ext.name,
                           "-extensions", "x", "-outform", outform)
        finally:
            os.unlink(ext.name)

    def issue_server_cert(self, out_dir, names, addresses, days=30, organization="Kestrin Testbed", stem="server"):
        """A server certificate and key for the host names and IP addresses, files STEM.crt and
        STEM.key in out_dir; the subject names the organization and the first name."""
        key = os.path.join(out_dir, stem + ".key")
        cert = os.path.join(out_dir, stem + ".crt")
        csr = os.path.join(out_dir, stem + ".csr")
        _write_private(key, openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"))
        openssl("req", "-new", "-key", key, "-subj", "/", "-outform", "DER", "-out", csr)
        san = ",".join(["DNS:" + n for n in names] + ["IP:" + a for a in addresses])
        pem = self._sign(csr, "/O=" + subject_escape(organization) + "/CN=" + subject_escape(names[0]),
                         ["basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature",
                          "extendedKeyUsage=serverAuth", "subjectAltName=" + san,
                          "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid"], days)
        os.unlink(csr)
        with open(cert, "wb") as f:
            f.write(pem)
        return cert, key

    def issue_client_certs(self, csr_der, common_name, email, count, days=30, unstructured_name=None):
        """DER client certificates for the public key of csr_der, all with the same subject."""
        fd, csr_path = tempfile.mkstemp(dir=self.folder, suffix=".csr")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(csr_der)
            subject = "/CN=" + subject_escape(common_name)
            if unstructured_name is not None:
                subject += "/unstructuredName=" + subject_escape(unstructured_name)
            if email:
                subject += "/emailAddress=" + subject_escape(email)
            extensions = ["basicConstraints=critical,CA:FALSE",
                          "keyUsage=critical,digitalSignature,keyEncipherment",
                          "extendedKeyUsage=clientAuth", "subjectKeyIdentifier=hash",
                          "authorityKeyIdentifier=keyid"]
            return [self._sign(csr_path, subject, extensions, days, "DER") for _ in range(count)]
        finally:
            os.unlink(csr_path)

    def make_account_certificate(self, path, common_name, email):
        """A certificate file as the registration client writes it: PEM certificate, then the
        PEM (PKCS #8) private key; what an installed agent keeps and what -c=<file> reads."""
        key_pem = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        fd, key_path = tempfile.mkstemp(dir=self.folder, suffix=".key")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(key_pem)
            csr_der = openssl("req", "-new", "-key", key_path, "-subj", "/", "-sha256", "-outform", "DER")
        finally:
            os.unlink(key_path)
        der = self.issue_client_certs(csr_der, common_name, email, 1)[0]
        cert_pem = openssl("x509", "-inform", "DER", "-outform", "PEM", stdin=der)
        _write_private(path, cert_pem + key_pem)


# ---------------------------------------------------------------------------------------------
# DER reading and the certificate request check.

OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
OID_SHA256_WITH_RSA = "1.2.840.113549.1.1.11"


def _read_tlv(data, pos, end):
    if pos + 2 > end:
        raise CsrError("truncated DER element at byte %d" % pos)
    tag = data[pos]
    first = data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or pos + count > end:
            raise CsrError("bad DER length at byte %d" % (pos - 1))
        length = int.from_bytes(data[pos:pos + count], "big")
        if length < 0x80 or data[pos] == 0:
            raise CsrError("DER length at byte %d is not in its shortest form" % (pos - 1))
        pos += count
    if pos + length > end:
        raise CsrError("DER element at byte %d runs past its container" % pos)
    return tag, pos, pos + length


def _expect(data, pos, end, tag, what):
    got, start, stop = _read_tlv(data, pos, end)
    if got != tag:
        raise CsrError("%s: expected tag 0x%02x, found 0x%02x" % (what, tag, got))
    return start, stop


def _oid_text(raw):
    if not raw:
        raise CsrError("empty object identifier")
    parts = [raw[0] // 40, raw[0] % 40]
    value = 0
    for byte in raw[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    return ".".join(map(str, parts))


def _integer(raw):
    return int.from_bytes(raw, "big", signed=True)


def _algorithm(data, start, stop, what):
    pos = start
    o_start, o_stop = _expect(data, pos, stop, 0x06, what + " algorithm")
    oid = _oid_text(data[o_start:o_stop])
    pos = o_stop
    if pos < stop:
        n_start, n_stop = _expect(data, pos, stop, 0x05, what + " parameters")
        if n_stop != n_start:
            raise CsrError("%s parameters are not NULL" % what)
        pos = n_stop
    if pos != stop:
        raise CsrError("extra data in the %s algorithm" % what)
    return oid


def check_csr(der):
    """Checks a PKCS #10 request as the tool makes it: version 0, empty subject, RSA 2048 with
    exponent 65537, no attributes, SHA-256 signature that verifies. Answers facts about it."""
    if not der:
        raise CsrError("the certificate request is empty")
    start, stop = _expect(der, 0, len(der), 0x30, "CertificationRequest")
    if stop != len(der):
        raise CsrError("%d bytes follow the certificate request" % (len(der) - stop))
    info_start, info_stop = _expect(der, start, stop, 0x30, "certificationRequestInfo")
    pos = info_start
    v_start, v_stop = _expect(der, pos, info_stop, 0x02, "version")
    if _integer(der[v_start:v_stop]) != 0:
        raise CsrError("request version is %d, expected 0 (version 1)" % _integer(der[v_start:v_stop]))
    s_start, s_stop = _expect(der, v_stop, info_stop, 0x30, "subject")
    if s_stop != s_start:
        raise CsrError("the subject is not empty")
    k_start, k_stop = _expect(der, s_stop, info_stop, 0x30, "subjectPKInfo")
    spki = der[s_stop:k_stop]  # the whole subjectPKInfo element
    a_start, a_stop = _expect(der, k_start, k_stop, 0x30, "public key algorithm")
    if _algorithm(der, a_start, a_stop, "public key") != OID_RSA_ENCRYPTION:
        raise CsrError("the public key is not an RSA key")
    b_start, b_stop = _expect(der, a_stop, k_stop, 0x03, "public key bits")
    if b_stop != k_stop:
        raise CsrError("extra data in subjectPKInfo")
    if b_start == b_stop or der[b_start] != 0:
        raise CsrError("the public key bit string has unused bits")
    r_start, r_stop = _expect(der, b_start + 1, b_stop, 0x30, "RSA public key")
    n_start, n_stop = _expect(der, r_start, r_stop, 0x02, "RSA modulus")
    e_start, e_stop = _expect(der, n_stop, r_stop, 0x02, "RSA exponent")
    if e_stop != r_stop:
        raise CsrError("extra data in the RSA public key")
    modulus = _integer(der[n_start:n_stop])
    exponent = _integer(der[e_start:e_stop])
    if modulus.bit_length() != 2048:
        raise CsrError("the RSA key has %d bits, expected 2048" % modulus.bit_length())
    if exponent != 65537:
        raise CsrError("the RSA exponent is %d, expected 65537" % exponent)
    if k_stop == info_stop:
        raise CsrError("the attributes field is missing")
    t_start, t_stop = _expect(der, k_stop, info_stop, 0xA0, "attributes")
    if t_stop != t_start:
        raise CsrError("the request carries attributes")
    if t_stop != info_stop:
        raise CsrError("extra data in certificationRequestInfo")
    g_start, g_stop = _expect(der, info_stop, stop, 0x30, "signature algorithm")
    if _algorithm(der, g_start, g_stop, "signature") != OID_SHA256_WITH_RSA:
        raise CsrError("the request is not signed with SHA-256 and RSA")
    sig_start, sig_stop = _expect(der, g_stop, stop, 0x03, "signature")
    if sig_stop != stop:
        raise CsrError("extra data after the signature")
    # openssl req -verify ends with 0 also when the signature is bad; its message tells.
    done = subprocess.run(["openssl", "req", "-inform", "DER", "-verify", "-noout"], input=der,
                          capture_output=True, timeout=60)
    said = (done.stdout + done.stderr).decode(errors="replace")
    if done.returncode != 0 or "verify OK" not in said:
        raise CsrError("the request's signature does not verify (%s)" % said.strip())
    return {"modulus_bits": modulus.bit_length(), "spki_sha256": hashlib.sha256(spki).hexdigest()}


def spki_sha256_of_cert(der):
    """SHA-256 of the subjectPublicKeyInfo of a DER certificate (to match it with a request)."""
    pub = openssl("x509", "-inform", "DER", "-noout", "-pubkey", stdin=der)
    return hashlib.sha256(openssl("pkey", "-pubin", "-outform", "DER", stdin=pub)).hexdigest()


def strict_b64decode(text):
    """Base64 with padding; blanks, tabs and line breaks are skipped."""
    compact = "".join(text.split())
    try:
        return base64.b64decode(compact, validate=True)
    except ValueError as e:
        raise CsrError("not valid Base64: %s" % e) from None
