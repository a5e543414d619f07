"""The REST API of the REST host and the data centre, driven with curl."""

import json
import unittest

from support import TestbedCase, curl

LOGIN_FORM = '{"username" : "%s", "password" : "%s"}'


class RegionalServerTest(TestbedCase):
    def test_answers_the_data_centre_of_the_login(self):
        response = curl(self.url("api", "/api/1/accounts/?login=user%40kestrin.example"),
                        cacert=self.info["ca_bundle"])
        self.assertEqual(response.status, 200)
        self.assertEqual(response.json(), {"server_url": "https://dc1.kestrin.example"})
        self.assertEqual(self.requests("api")[0]["login"], self.login)
        self.assertNoProblems()

    def test_checks_origin_query_and_trimming(self):
        cases = [  # (url query, origin, expected status, problem fragment or None)
            ("?login=someone%40else.example", "https://portal.kestrin.example", 404, None),
            ("?login=%20user%40kestrin.example", "https://portal.kestrin.example", 404, "not trimmed"),
            ("", "https://portal.kestrin.example", 400, "exactly the parameter 'login'"),
            ("?login=user%40kestrin.example", "https://evil.example", 200, "Origin header"),
            ("?login=user%40kestrin.example", None, 200, "Origin header"),
        ]
        for query, origin, status, problem in cases:
            with self.subTest(query=query, origin=origin):
                self.setUp()
                response = curl(self.url("api", "/api/1/accounts/" + query), origin=origin)
                self.assertEqual(response.status, status)
                if problem:
                    self.assertProblem(problem)
                else:
                    self.assertNoProblems()

    def test_status_and_url_switches(self):
        self.tb.set({"regional.status": 500})
        response = curl(self.url("api", "/api/1/accounts/?login=user%40kestrin.example"))
        self.assertEqual(response.status, 500)
        self.assertIn("error", response.json())
        self.tb.set({"regional.status": 200, "regional.server_url": "https://nohost.invalid"})
        response = curl(self.url("api", "/api/1/accounts/?login=user%40kestrin.example"))
        self.assertEqual(response.json()["server_url"], "https://nohost.invalid")

    def test_wrong_host_and_method_are_reported(self):
        response = curl(self.url("api", "/api/1/users/self/hosts"), method="POST", data="")
        self.assertEqual(response.status, 404)
        self.assertProblem("no endpoint /api/1/users/self/hosts on api.kestrin.example")
        response = curl(self.url("dc", "/api/1/login/"), method="POST", data="", user=self.basic())
        self.assertEqual(response.status, 405)
        self.assertProblem("must be sent with GET")

    def test_portal_page_for_the_https_check(self):
        for service in ("api", "rpc", "backup"):
            with self.subTest(service=service):
                self.assertEqual(curl(self.url(service, "/"), origin=None).status, 200)


class PasswordPathTest(TestbedCase):
    def test_sign_in_then_host_list_with_the_session_cookie(self):
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        self.assertEqual(response.status, 200)
        cookies = response.all("Set-Cookie")
        self.assertEqual(len(cookies), 2)
        self.assertTrue(cookies[0].startswith("sid="))
        # The tool sends back the whole values, attributes included, each followed by ";".
        cookie = "".join(c + ";" for c in cookies)
        response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="",
                        user=self.basic(), headers=["Cookie: " + cookie])
        self.assertEqual(response.status, 200, response.body)
        hosts = response.json()
        self.assertEqual([h["name"] for h in hosts], ["storage", "rpc", "backup_server"])
        self.assertEqual(hosts[0], {"host": "storage.kestrin.example", "name": "storage", "port": 443})
        record = self.requests("dc", path="/api/1/users/self/hosts")[0]
        self.assertEqual(record["cookie"]["session"], "basic")
        self.assertEqual(record["auth"], {"scheme": "Basic", "user": self.login, "valid": True})
        self.assertNoProblems()
        # Nothing secret reaches the log.
        log = self.log_text()
        self.assertNotIn(self.password, log)
        self.assertNotIn(cookies[0].split(";")[0].split("=")[1], log)

    def test_host_list_without_the_cookie_is_refused(self):
        response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="", user=self.basic())
        self.assertEqual(response.status, 401)
        self.assertProblem("no Cookie with the session of GET /api/1/login/")

    def test_wrong_password(self):
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic(password="nope"))
        self.assertEqual(response.status, 401)
        self.assertEqual(response.json()["error"]["code"], 1000)
        response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="",
                        user=self.basic(password="nope"))
        self.assertEqual(response.status, 401)
        self.assertIsInstance(response.json()["error"]["message"], str)

    def test_reject_switch_and_string_error_code(self):
        self.tb.set({"auth.reject": True, "auth.error_code": "invalid_credentials"})
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        self.assertEqual(response.status, 401)
        self.assertEqual(response.json()["error"]["code"], "invalid_credentials")

    def test_host_list_switches(self):
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        cookie = "".join(c + ";" for c in response.all("Set-Cookie"))
        for changes, status, check in [
            ({"hosts.status": 503}, 503, lambda r: self.assertIn("error", r.json())),
            ({"hosts.status": 418}, 418, None),
            ({"hosts.body": "not json"}, 200, lambda r: self.assertEqual(r.body, b"not json")),
            ({"hosts.list": []}, 200, lambda r: self.assertEqual(r.json(), [])),
        ]:
            with self.subTest(changes=changes):
                self.tb.reset()
                self.tb.set(changes)
                response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="",
                                user=self.basic(), headers=["Cookie: " + cookie])
                self.assertEqual(response.status, status)
                if check:
                    check(response)

    def test_error_switches_of_sign_in_check_and_host_list(self):
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        cookie = "".join(c + ";" for c in response.all("Set-Cookie"))
        self.tb.set({"signin.status": 401, "signin.body": "<html>denied</html>"})
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        self.assertEqual((response.status, response.body), (401, b"<html>denied</html>"))
        self.assertEqual(response.all("Set-Cookie"), [])
        self.tb.set({"signin.status": 500, "signin.body": ""})
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        self.assertEqual(response.status, 500)
        self.assertIn("error", response.json())
        self.tb.set({"hosts.status": 401, "hosts.error_body": "Unauthorized\n"})
        response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="",
                        user=self.basic(), headers=["Cookie: " + cookie])
        self.assertEqual((response.status, response.body), (401, b"Unauthorized\n"))
        self.assertNoProblems()

    def test_scenarios_change_the_host_list(self):
        self.tb.scenario("no-storage-entry")
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        cookie = "".join(c + ";" for c in response.all("Set-Cookie"))
        response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="",
                        user=self.basic(), headers=["Cookie: " + cookie])
        self.assertNotIn("storage", [h["name"] for h in response.json()])


class SecondFactorTest(TestbedCase):
    def sign_in(self):
        response = curl(self.url("dc", "/api/1/login"), data=LOGIN_FORM % (self.login, self.password),
                        headers=["Content-Type: application/json"])
        self.assertEqual(response.status, 200, response.body)
        return "".join(c + ";" for c in response.all("Set-Cookie"))

    def verify(self, cookie, code):
        return curl(self.url("dc", "/api/2/totp/verify"), data='{"code":"%s"}' % code,
                    headers=["Content-Type: application/json", "Cookie: " + cookie])

    def hosts(self, cookie):
        return curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="", headers=["Cookie: " + cookie])

    def setUp(self):
        super().setUp()
        self.tb.scenario("2fa")

    def test_login_check_says_1037(self):
        response = curl(self.url("dc", "/api/1/login/"), user=self.basic())
        self.assertEqual(response.status, 401)
        self.assertEqual(response.json()["error"]["code"], 1037)

    def test_code_accepted_and_new_cookie_opens_the_host_list(self):
        cookie = self.sign_in()
        # The session of the sign-in alone does not open the host list.
        self.assertEqual(self.hosts(cookie).status, 401)
        response = self.verify(cookie, self.info["account"]["totp_code"])
        self.assertEqual(response.status, 200)
        self.assertEqual(response.json(), {"valid": True})
        verified = "".join(c + ";" for c in response.all("Set-Cookie"))
        self.assertEqual(self.hosts(verified).status, 200)
        # The sign-in session was replaced.
        self.assertEqual(self.hosts(cookie).status, 401)
        self.assertNotIn("123456", self.log_text())

    def test_wrong_code_and_reject_switch(self):
        cookie = self.sign_in()
        self.assertEqual(self.verify(cookie, "000000").json(), {"valid": False})
        self.tb.set({"totp.reject": True})
        self.assertEqual(self.verify(cookie, self.info["account"]["totp_code"]).json(), {"valid": False})

    def test_raw_reply_and_no_cookie_switches(self):
        self.tb.set({"totp.reply": '{"valid": "yes"}', "totp.set_cookie": False})
        response = self.verify(self.sign_in(), self.info["account"]["totp_code"])
        self.assertEqual(response.body, b'{"valid": "yes"}')
        self.assertEqual(response.all("Set-Cookie"), [])

    def test_verification_without_sign_in_and_malformed_bodies(self):
        self.assertEqual(self.verify("sid=made-up", "123456").status, 401)
        self.assertProblem("no Cookie with the session of POST /api/1/login")
        for body in ('{"code": "123456"}', '{"username":"%s","password":"%s"}' % (self.login, self.password)):
            with self.subTest(body=body):
                path = "/api/2/totp/verify" if "code" in body else "/api/1/login"
                response = curl(self.url("dc", path), data=body, headers=["Content-Type: application/json"])
                self.assertEqual(response.status, 400)
        self.assertProblem("body is not")

    def test_status_switches_of_sign_in_and_verification(self):
        self.tb.set({"login.status": 503})
        response = curl(self.url("dc", "/api/1/login"), data=LOGIN_FORM % (self.login, self.password),
                        headers=["Content-Type: application/json"])
        self.assertEqual(response.status, 503)
        self.assertEqual(response.all("Set-Cookie"), [])
        self.tb.set({"login.status": 200, "totp.status": 429})
        response = self.verify(self.sign_in(), self.info["account"]["totp_code"])
        self.assertEqual(response.status, 429)
        self.assertIn("error", response.json())
        self.assertNoProblems()

    def test_escaped_login_form_is_accepted(self):
        self.tb.set({"account.password": 'pa"ss\\word'})
        body = '{"username" : "%s", "password" : %s}' % (self.login, json.dumps('pa"ss\\word'))
        response = curl(self.url("dc", "/api/1/login"), data=body, headers=["Content-Type: application/json"])
        self.assertEqual(response.status, 200)
        self.assertNoProblems()


class TokenPathTest(TestbedCase):
    def test_exchange_then_host_list_with_bearer(self):
        token = self.exchange_token()
        self.assertEqual(token.count("."), 2)
        response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="",
                        headers=["Authorization: Bearer " + token])
        self.assertEqual(response.status, 200)
        self.assertEqual(self.requests("dc", path="/api/1/users/self/hosts")[0]["auth"],
                         {"scheme": "Bearer", "valid": True})
        self.assertNotIn(token, self.log_text())
        self.assertNoProblems()

    def test_bad_tokens(self):
        body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=wrong"
        response = curl(self.url("dc", "/api/2/idp/token"), data=body,
                        headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(response.status, 401)
        response = curl(self.url("dc", "/api/1/users/self/hosts"), method="POST", data="",
                        headers=["Authorization: Bearer a.b.c"])
        self.assertEqual(response.status, 401)
        self.tb.scenario("token-rejected")
        body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + self.info["account"]["token"]
        response = curl(self.url("dc", "/api/2/idp/token"), data=body,
                        headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(response.status, 401)

    def test_assertion_is_read_as_a_form_value(self):
        self.tb.set({"account.token": "a&b+c=d%e f"})
        body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=a%26b%2Bc%3Dd%25e%20f"
        response = curl(self.url("dc", "/api/2/idp/token"), data=body,
                        headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(response.status, 200, response.body)
        self.assertNoProblems()
        # Sent without encoding, the token is no longer the one the service knows.
        body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=a&b+c=d%e f"
        response = curl(self.url("dc", "/api/2/idp/token"), data=body,
                        headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(response.status, 401)
        self.assertProblem("not percent-encoded")

    def test_token_type_switch(self):
        self.tb.set({"token.type": "BEARER"})
        body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + self.info["account"]["token"]
        response = curl(self.url("dc", "/api/2/idp/token"), data=body,
                        headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(response.json()["token_type"], "BEARER")


if __name__ == "__main__":
    unittest.main()
