"""The registration server: CreateAccountCertificates signs the request's key with the test CA."""

import base64
import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

from support import TestbedCase, curl, make_key_and_csr, openssl, spki_sha256_of_key, xmlrpc_call


def certificates_of(response):
    root = ET.fromstring(response.body)
    values = root.findall("./params/param/value/array/data/value/base64")
    return [base64.b64decode("".join(v.text.split())) for v in values]


def fault_of(response):
    root = ET.fromstring(response.body)
    members = {m.findtext("name"): m.find("value")[0].text
               for m in root.findall("./fault/value/struct/member")}
    return int(members["faultCode"]), members["faultString"]


class RegistrationTest(TestbedCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp()
        cls.key, cls.csr = make_key_and_csr(cls.tmp)

    def create(self, cipher, csr=None, user=None, content_type="text/xml", body=None):
        body = body or xmlrpc_call("CreateAccountCertificates", cipher, self.b64(csr or self.csr))
        return curl(self.url("reg", "/"), data=body, headers=["Content-Type: " + content_type], origin=None,
                    user=user)

    def test_two_certificates_of_the_requests_key(self):
        cipher = self.get_cipher().findtext("Cipher")
        response = self.create(cipher, user=self.basic())
        self.assertEqual(response.status, 200, response.body)
        certs = certificates_of(response)
        self.assertEqual(len(certs), 2)
        key_hash = spki_sha256_of_key(self.key)
        for der in certs:
            pem = openssl("x509", "-inform", "DER", stdin=der)
            openssl("verify", "-CAfile", self.info["ca"], "-purpose", "sslclient", stdin=pem)
            pub = openssl("x509", "-noout", "-pubkey", stdin=pem)
            import hashlib
            self.assertEqual(hashlib.sha256(openssl("pkey", "-pubin", "-outform", "DER", stdin=pub)).hexdigest(),
                             key_hash)
            subject = openssl("x509", "-noout", "-subject", "-nameopt", "compat", stdin=pem).decode()
            self.assertEqual(subject.strip(), "subject=/CN=1#user@kestrin.example::0/emailAddress=user@kestrin.example")
        self.assertNotEqual(certs[0], certs[1])
        # The issued certificate with the request's key opens the account's storage.
        cert_file = os.path.join(self.tmp, "issued.pem")
        with open(cert_file, "wb") as f:
            f.write(openssl("x509", "-inform", "DER", stdin=certs[0]))
            with open(self.key, "rb") as key:
                f.write(key.read())
        response = curl(self.url("storage", "/vxs/1/space"), cert=cert_file, headers=["X-VXS-Proto: 1"],
                        origin=None)
        self.assertEqual(response.status, 200, response.body)
        record = self.requests("reg")[0]
        self.assertEqual(record["body"]["csr_spki_sha256"], key_hash)
        self.assertEqual(record["auth"]["valid"], True)
        self.assertNoProblems()

    def test_token_path_sends_no_credentials(self):
        token = self.exchange_token()
        cipher = self.get_cipher(bearer=token).findtext("Cipher")
        self.assertEqual(len(certificates_of(self.create(cipher))), 2)
        self.assertNoProblems()
        cipher = self.get_cipher(bearer=token).findtext("Cipher")
        self.create(cipher, user=self.basic())
        self.assertProblem("the token path must send no Authorization")

    def test_cipher_is_checked_and_used_once(self):
        code, text = fault_of(self.create("bm90IGlzc3VlZA=="))
        self.assertEqual(code, 41025838)
        self.assertIn("cipher", text)
        cipher = self.get_cipher().findtext("Cipher")
        self.assertEqual(len(certificates_of(self.create(cipher))), 2)
        self.assertEqual(fault_of(self.create(cipher))[0], 41025838)

    def test_requests_of_the_wrong_form_are_refused(self):
        _key, csr_1024 = make_key_and_csr(self.tmp, bits=1024)
        _key, csr_subject = make_key_and_csr(self.tmp, subject="/CN=someone")
        _key, csr_sha1 = make_key_and_csr(self.tmp, digest="-sha1")
        tampered = bytearray(self.csr)
        tampered[-5] ^= 0xFF
        cases = [(csr_1024, "has 1024 bits"), (csr_subject, "subject is not empty"),
                 (csr_sha1, "not signed with SHA-256"), (bytes(tampered), "does not verify"),
                 (b"junk", "DER element")]
        for csr, problem in cases:
            with self.subTest(problem=problem):
                self.setUp()
                cipher = self.get_cipher().findtext("Cipher")
                code, _text = fault_of(self.create(cipher, csr=csr))
                self.assertEqual(code, 41025840)
                self.assertProblem(problem)

    def test_call_documents_are_checked(self):
        cipher = self.get_cipher().findtext("Cipher")
        cases = [
            (xmlrpc_call("GetSomething", cipher, self.b64(self.csr)), "unexpected method"),
            (xmlrpc_call("CreateAccountCertificates", cipher), "two base64 parameters"),
            (b"<methodCall/>", "declaration"),
            (xmlrpc_call("CreateAccountCertificates", cipher, self.b64(self.csr)).replace(b"methodCall", b"call"),
             "not <methodCall>"),
        ]
        for body, problem in cases:
            with self.subTest(problem=problem):
                self.setUp()
                response = self.create(None, body=body)
                self.assertEqual(response.status, 200)
                self.assertIsNotNone(fault_of(response))
                self.assertProblem(problem)

    def test_reply_mode_switches(self):
        expectations = {
            "one-cert": lambda r: self.assertEqual(len(certificates_of(r)), 1),
            "three-certs": lambda r: self.assertEqual(len(certificates_of(r)), 3),
            "fault": lambda r: self.assertEqual(fault_of(r), (41025838, "The registration server refused the request.")),
            "not-array": lambda r: self.assertIsNotNone(ET.fromstring(r.body).find("./params/param/value/base64")),
            "string-elements": lambda r: self.assertEqual(
                len(ET.fromstring(r.body).findall("./params/param/value/array/data/value/string")), 2),
            "boolean-type": lambda r: self.assertIn(b"<boolean>", r.body),
            "non-xml": lambda r: self.assertTrue(r.body.startswith(b"<html>")),
            "bad-base64": lambda r: self.assertIn(b"@@not base64@@", r.body),
        }
        for mode, check in expectations.items():
            with self.subTest(mode=mode):
                self.tb.set({"reg.mode": mode})
                check(self.create(self.get_cipher().findtext("Cipher")))

    def test_brand_switch_changes_the_subject(self):
        self.tb.set({"reg.brand": 0})
        der = certificates_of(self.create(self.get_cipher().findtext("Cipher")))[0]
        subject = openssl("x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "compat", stdin=der)
        self.assertIn(b"CN=0#user@kestrin.example::0", subject)

    def test_subject_with_unstructured_name(self):
        self.tb.set({"reg.subject": "unstructured", "reg.subaccount": "7"})
        der = certificates_of(self.create(self.tb.cipher()))[0]
        subject = openssl("x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "compat", stdin=der)
        self.assertEqual(subject.strip(),
                         b"subject=/CN=user@kestrin.example/unstructuredName=7/emailAddress=user@kestrin.example")

    def test_fault_codes_of_any_type(self):
        for code, xml in [(41025838, b"<int>41025838</int>"), ("", b"<string></string>"),
                          ("6553618", b"<string>6553618</string>")]:
            with self.subTest(code=code):
                self.tb.set({"reg.mode": "fault", "reg.fault_code": code})
                response = self.create(self.tb.cipher())
                root = ET.fromstring(response.body)
                value = [m.find("value") for m in root.findall("./fault/value/struct/member")
                         if m.findtext("name") == "faultCode"][0]
                self.assertEqual(ET.tostring(value[0]).strip(), xml.replace(b"<string></string>", b"<string />"))

    def test_datacenter_address(self):
        response = self.create(None, body=xmlrpc_call("GetDatacenterAddress", "eA=="))
        self.assertEqual(ET.fromstring(response.body).findtext("./params/param/value/string"), "https://dc1.kestrin.example")
        self.tb.set({"reg.dc_address": "\u00c3\u00a9"})
        response = self.create(None, body=xmlrpc_call("GetDatacenterAddress", "eA=="))
        self.assertEqual(ET.fromstring(response.body).findtext("./params/param/value/string"), "\u00c3\u00a9")
        self.assertNoProblems()
        response = self.create(None, body=xmlrpc_call("GetDatacenterAddress"))
        self.assertEqual(fault_of(response)[0], 41025840)
        self.assertProblem("takes one base64 parameter")

    def test_control_cipher_is_good_once_and_names_its_path(self):
        cipher = self.tb.cipher("token")
        self.assertEqual(len(certificates_of(self.create(cipher))), 2)
        self.assertNoProblems()
        self.assertEqual(fault_of(self.create(cipher))[0], 41025838)
        self.create(self.tb.cipher("token"), user=self.basic())
        self.assertProblem("the token path must send no Authorization")

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
