"""The account server: signed RequestRPC documents on the REST host."""

import unittest
import xml.etree.ElementTree as ET

from kestrin_testbed import account
from support import TestbedCase, account_request, curl, login_params


def reply_of(response):
    return ET.fromstring(response.body)


class AccountServerTest(TestbedCase):
    def test_get_redirect_by_login(self):
        response = self.post_account(account_request(login_params(self.info)))
        self.assertEqual(response.status, 200, response.body)
        self.assertIn(b"<!DOCTYPE RequestRPC>", response.body)
        root = reply_of(response)
        self.assertEqual(root.findtext("Status"), "OK")
        self.assertTrue(root.findtext("Description"))
        data = root.find("Data")
        self.assertEqual(data.findtext("Host"), "reg.kestrin.example")
        self.assertEqual(data.findtext("Port"), "443")
        self.assertTrue(data.findtext("Cipher"))
        for name in ("AccountId", "BrandId", "BackupsAllowed"):
            self.assertTrue(data.findtext(name).isdigit(), name)
        record = self.requests("api", path="/api/1/rpc")[0]
        self.assertEqual(record["body"]["data"]["Password"], "<redacted>")
        self.assertNotIn(data.findtext("Cipher"), self.log_text())
        self.assertNoProblems()

    def test_get_redirect_by_token(self):
        token = self.exchange_token()
        data = self.get_cipher(bearer=token)
        self.assertEqual(data.findtext("Host"), "reg.kestrin.example")
        with_account = account_request([("AccountId", "42"), ("BrandId", "1"), ("JWT", token),
                                        ("Subaccount", "0"), ("Version", "2")])
        self.assertEqual(self.post_account(with_account, bearer=token).status, 200)
        self.assertNoProblems()

    def test_the_second_account_has_credentials_and_an_id_of_its_own(self):
        other = self.info["account2"]
        own = dict(self.info, account=other)
        # By login and password, and by its registration token.
        response = self.post_account(account_request(login_params(own)),
                                     user="%s:%s" % (other["login"], other["password"]))
        self.assertEqual(response.status, 200, response.body)
        self.assertEqual(reply_of(response).find("Data").findtext("AccountId"), "1002")
        body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + other["token"]
        response = curl(self.url("dc", "/api/2/idp/token"), data=body,
                        headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(response.status, 200, response.body)
        self.assertEqual(self.get_cipher(bearer=response.json()["access_token"]).findtext("AccountId"), "1002")
        self.assertEqual(curl(self.url("api", "/api/1/accounts/?login=other%40kestrin.example")).status, 200)
        self.assertNoProblems()
        # The main account is as it was; the one account's login never goes with the other's password.
        self.assertEqual(self.get_cipher().findtext("AccountId"), "1001")
        crossed = self.post_account(account_request(login_params(own, password=self.info["account"]["password"])),
                                    user="%s:%s" % (other["login"], self.info["account"]["password"]))
        self.assertEqual(crossed.status, 401)
        crossed = self.post_account(account_request(login_params(self.info, password=other["password"])),
                                    user="%s:%s" % (self.info["account"]["login"], other["password"]))
        self.assertEqual(crossed.status, 401)

    def test_wrong_signature_is_rejected(self):
        for salt in ("wrong-salt", ""):
            with self.subTest(salt=salt):
                response = self.post_account(account_request(login_params(self.info), salt=salt))
                self.assertEqual(response.status, 400)
                root = reply_of(response)
                self.assertEqual(root.findtext("Status"), "BadRequest")
                self.assertEqual(root.find("Data").findtext("Reason"), "bad_signature")
        self.assertProblem("the signature does not match")

    def test_deviations_from_the_document_form(self):
        good = account_request(login_params(self.info)).decode()
        params = login_params(self.info)
        unsorted = params[1:] + params[:1]
        sign = account.signature(self.info["signing_salt"], "GetRedirect", [v for _n, v in unsorted])
        cases = [  # (body, problem)
            (good.replace("\n<Action>", "\r\n<Action>"), "differs from the canonical form"),
            (good.replace("<Data><Account>", "<Data>\n<Account>"), "differs from the canonical form"),
            (account.build_document("GetRedirect", sign, unsorted), "case-insensitive name order"),
            (good.replace('<RequestRPC version="2.0">', "<RequestRPC>"), "prologue"),
            ("<RequestRPC><Action>GetRedirect</Action>", "not well-formed"),
        ]
        for body, problem in cases:
            with self.subTest(problem=problem):
                self.setUp()
                response = self.post_account(body.encode())
                self.assertEqual(response.status, 400)
                self.assertProblem(problem)

    def test_values_are_checked(self):
        cases = [  # (parameters, problem)
            (login_params(self.info, password="wrong"), "Password is not the MD5"),
            ([p for p in login_params(self.info) if p[0] != "Version"], "needs"),
            ([(n, "2" if n == "BrandId" else v) for n, v in login_params(self.info)], "BrandId is '2'"),
        ]
        for params, problem in cases:
            with self.subTest(problem=problem):
                self.setUp()
                self.assertEqual(self.post_account(account_request(params)).status, 400)
                self.assertProblem(problem)

    def test_headers_are_checked(self):
        body = account_request(login_params(self.info))
        self.post_account(body, content_type="application/xml")
        self.assertProblem("Content-Type")
        self.post_account(body, agent="curl/7.88.1")
        self.assertProblem("User-Agent")

    def test_escaping_rule(self):
        self.tb.set({"account.login": " a  b<&\"\t", "account.password": "p"})
        info = dict(self.info, account=dict(self.info["account"], login=" a  b<&\"\t", password="p"))
        body = account_request(login_params(info))
        self.assertIn(b"<Account>&#32;a &#32;b&lt;&amp;&quot;&#9;</Account>", body)
        response = self.post_account(body, user=" a  b<&\"\t:p")
        self.assertEqual(response.status, 200, response.body)
        self.assertNoProblems()

    def test_refused_credentials_answer_401(self):
        body = account_request(login_params(self.info))
        self.assertEqual(self.post_account(body, user=self.basic(password="wrong")).status, 401)
        self.assertEqual(self.post_account(body, bearer="a.b.c").status, 401)
        self.assertEqual(self.post_account(body, user="").status, 401)

    def test_status_switches(self):
        body = account_request(login_params(self.info))
        for scenario, status in [("bad-credentials", "BadCredentials"), ("account-absent", "AccountAbsent"),
                                 ("2fa", "BadCredentials")]:
            with self.subTest(scenario=scenario):
                self.tb.scenario(scenario)
                response = self.post_account(body)
                self.assertEqual(response.status, 200)
                root = reply_of(response)
                self.assertEqual(root.findtext("Status"), status)
                self.assertTrue(root.findtext("Description"))
                self.assertIsNone(root.find("Data"))
        # With 2FA on, the token path still gets its redirect.
        token = self.exchange_token()
        self.assertEqual(self.get_cipher(bearer=token).findtext("Host"), "reg.kestrin.example")

    def test_http_status_malformed_and_redirect_switches(self):
        body = account_request(login_params(self.info))
        self.tb.scenario("storage-not-available")
        response = self.post_account(body)
        self.assertEqual(response.status, 500)
        self.assertEqual(reply_of(response).find("Data").findtext("Reason"), "storage_not_available")
        self.tb.set({"account.http_status": 200, "account.malformed": True})
        response = self.post_account(body)
        self.assertEqual(response.status, 200)
        self.assertRaises(ET.ParseError, reply_of, response)
        self.tb.set({"account.malformed": False, "account.reg_host": "closed.kestrin.example",
                     "account.reg_port": 8443})
        data = reply_of(self.post_account(body)).find("Data")
        self.assertEqual((data.findtext("Host"), data.findtext("Port")), ("closed.kestrin.example", "8443"))

    def test_reply_shape_switches(self):
        body = account_request(login_params(self.info))
        self.tb.set({"account.port_hex": True})
        data = reply_of(self.post_account(body)).find("Data")
        self.assertEqual(data.findtext("Port"), "0x1BB")
        self.tb.set({"account.port_hex": False, "account.empty_description": True})
        root = reply_of(self.post_account(body))
        self.assertEqual((root.findtext("Status"), root.findtext("Description")), ("OK", ""))
        self.assertIsNotNone(root.find("Data"))
        self.tb.set({"account.empty_description": False, "account.omit": "Data"})
        root = reply_of(self.post_account(body))
        self.assertEqual(root.findtext("Status"), "OK")
        self.assertTrue(root.findtext("Description"))
        self.assertIsNone(root.find("Data"))
        for name in ("Host", "Port", "Cipher", "AccountId", "BrandId", "BackupsAllowed"):
            with self.subTest(omit=name):
                self.tb.set({"account.omit": name})
                data = reply_of(self.post_account(body)).find("Data")
                names = [child.tag for child in data]
                self.assertNotIn(name, names)
                self.assertEqual(len(names), 5)
        self.assertNoProblems()


if __name__ == "__main__":
    unittest.main()
