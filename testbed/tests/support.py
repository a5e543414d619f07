"""Helpers for the testbed's own tests, which run inside testbed/run and reach the services
with the curl and openssl commands."""

import base64
import json
import os
import subprocess
import tempfile
import time
import unittest

from kestrin_testbed import account, config
from kestrin_testbed.client import Testbed

ORIGIN = config.PORTAL_ORIGIN
TIMEOUT = 30


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def all(self, name):
        return [v for n, v in self.headers if n == name]

    def json(self):
        return json.loads(self.body)

    def text(self):
        return self.body.decode("utf-8")


class CurlError(RuntimeError):
    def __init__(self, code, stderr):
        super().__init__("curl exit %d: %s" % (code, stderr))
        self.code = code


def curl(url, method=None, headers=(), data=None, data_file=None, user=None, origin=ORIGIN, cert=None,
         proxy=None, proxy_user=None, cacert=None, extra=(), timeout=TIMEOUT):
    """One request with the curl command; answers the Response or raises CurlError."""
    with tempfile.TemporaryDirectory() as tmp:
        head_path = os.path.join(tmp, "head")
        body_path = os.path.join(tmp, "body")
        args = ["curl", "-sS", "--max-time", str(timeout), "-D", head_path, "-o", body_path,
                "-w", "%{http_code}", "--cacert", cacert or os.environ["KESTRIN_TESTBED_CA"]]
        if method:
            args += ["-X", method]
        if origin:
            args += ["-H", "Origin: " + origin]
        for header in headers:
            args += ["-H", header]
        if data is not None:
            data_path = os.path.join(tmp, "data")
            with open(data_path, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())
            args += ["--data-binary", "@" + data_path]
        if data_file is not None:
            args += ["--data-binary", "@" + data_file]
        if user is not None:
            args += ["-u", user]
        if cert is not None:
            args += ["--cert", cert]
        if proxy is not None:
            args += ["-x", proxy]
        if proxy_user is not None:
            args += ["--proxy-user", proxy_user]
        args += list(extra) + [url]
        done = subprocess.run(args, capture_output=True, timeout=timeout + 10)
        if done.returncode != 0:
            raise CurlError(done.returncode, done.stderr.decode(errors="replace").strip())
        with open(head_path, "rb") as f:
            blocks = f.read().decode("latin-1").split("\r\n\r\n")
        # The last header block is the final response (a CONNECT or 100 reply may come first).
        block = [b for b in blocks if b.startswith("HTTP/")][-1]
        headers = []
        for line in block.split("\r\n")[1:]:
            name, _sep, value = line.partition(":")
            headers.append((name, value.strip()))
        with open(body_path, "rb") as f:
            body = f.read()
        return Response(int(done.stdout), headers, body)


def openssl(*args, stdin=None):
    done = subprocess.run(["openssl", *args], input=stdin, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], done.stderr.decode(errors="replace")))
    return done.stdout


def make_key_and_csr(folder, bits=2048, subject="/", digest="-sha256"):
    """An RSA key (PEM) and a certificate request for it (DER), as the tool makes them."""
    fd, key = tempfile.mkstemp(dir=folder, suffix=".pem")
    os.close(fd)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits, "-out", key)
    csr = openssl("req", "-new", "-key", key, "-subj", subject, digest, "-outform", "DER")
    return key, csr


def spki_sha256_of_key(key_path):
    import hashlib
    return hashlib.sha256(openssl("pkey", "-in", key_path, "-pubout", "-outform", "DER")).hexdigest()


def account_request(values, salt=config.SIGNING_SALT, action="GetRedirect"):
    """A signed RequestRPC document for (name, value) pairs, as the tool builds it."""
    params = sorted(values, key=lambda p: account.order_key(p[0]))
    sign = account.signature(salt, action, [v for _n, v in params])
    return account.build_document(action, sign, params).encode("utf-8")


def login_params(info, password=None):
    login = info["account"]["login"]
    return [("Account", login), ("BrandId", "1"), ("Client", "WYX11 Agent"), ("EmailAddress", login),
            ("Password", account.md5_hex(password if password is not None else info["account"]["password"])),
            ("Subaccount", "0"), ("Version", "2")]


def xmlrpc_call(method, *base64_params):
    params = "".join("  <param>\n   <value>\n    <base64>%s</base64>\n   </value>\n  </param>\n" % p
                     for p in base64_params)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<methodCall>\n <methodName>%s</methodName>\n'
            ' <params>\n%s </params>\n</methodCall>\n' % (method, params)).encode()


class TestbedCase(unittest.TestCase):
    """Each test starts from the settings of the testbed's start and its own log position."""

    @classmethod
    def setUpClass(cls):
        cls.tb = Testbed.from_env()
        cls.info = cls.tb.info
        cls.login = cls.info["account"]["login"]
        cls.password = cls.info["account"]["password"]

    def setUp(self):
        self.tb.reset()
        self.mark = self.tb.mark()
        self.problems_before = len(self.tb.problems())

    def requests(self, service=None, count=1, **match):
        # A server writes a request's record just after its answer (the record holds the status,
        # and for the proxy the bytes relayed), so a client can be ahead of the log: wait until
        # `count` matching records are there, or a few seconds have passed.
        deadline = time.monotonic() + 10
        while True:
            records = self.tb.requests(since=self.mark, service=service, **match)
            if len(records) >= count or time.monotonic() > deadline:
                return records
            time.sleep(0.02)

    def log_text(self):
        with open(self.info["request_log"], encoding="utf-8") as f:
            return f.read()

    def new_problems(self):
        return self.tb.problems()[self.problems_before:]

    def assertNoProblems(self):
        self.assertEqual(self.new_problems(), [])

    def assertProblem(self, fragment):
        # A problem is part of its request's record, written just after the answer (see
        # requests()): wait a few seconds for it rather than look once.
        deadline = time.monotonic() + 10
        while True:
            problems = self.new_problems()
            if any(fragment in p for p in problems) or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertTrue(any(fragment in p for p in problems), "no problem with %r in %s" % (fragment, problems))

    def url(self, service, path):
        return "https://%s%s" % (self.info["services"][service]["host"], path)

    # Frequent flows -------------------------------------------------------------------------

    def basic(self, login=None, password=None):
        return "%s:%s" % (login or self.login, self.password if password is None else password)

    def post_account(self, body, user=None, bearer=None, content_type="text/xml",
                     agent="Kestrin Backup/31346 (en_US;)"):
        headers = ["Content-Type: " + content_type, "User-Agent: " + agent]
        if bearer:
            headers.append("Authorization: Bearer " + bearer)
        return curl(self.url("api", "/api/1/rpc"), data=body, headers=headers, origin=None,
                    user=user if user is not None else (None if bearer else self.basic()))

    def exchange_token(self):
        body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + self.info["account"]["token"]
        response = curl(self.url("dc", "/api/2/idp/token"), data=body,
                        headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(response.status, 200, response.body)
        return response.json()["access_token"]

    def get_cipher(self, bearer=None):
        if bearer:
            body = account_request([("BrandId", "1"), ("JWT", bearer), ("Subaccount", "0"), ("Version", "2")])
        else:
            body = account_request(login_params(self.info))
        response = self.post_account(body, bearer=bearer)
        self.assertEqual(response.status, 200, response.body)
        import xml.etree.ElementTree as ET
        root = ET.fromstring(response.body)
        self.assertEqual(root.findtext("Status"), "OK", response.body)
        return root.find("Data")

    @staticmethod
    def b64(data):
        return base64.b64encode(data).decode()
