"""The REST API: the REST host (regional-server lookup, account server, portal page) and the
data centre (sign-in, second factor, token exchange, host list)."""

import json
import re
import urllib.parse

from . import account, config
from .httpd import Handler, parse_basic, parse_cookie_header

LOGIN_BODY = re.compile(r'^\{"username" : "(.*)", "password" : "(.*)"\}$', re.S)
TOTP_BODY = re.compile(r'^\{"code":"(.*)"\}$', re.S)
TOKEN_PREFIX = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion="
# What a percent-encoded form value may hold.
FORM_VALUE = re.compile(r"^[A-Za-z0-9._~%+-]*$")

STATUS_MESSAGES = {400: "Bad request.", 401: "Unauthorized.", 403: "Access denied.", 404: "Not found.",
                   423: "The account is locked.", 500: "Internal server error.",
                   503: "The service is temporarily unavailable."}


def error_body(code, message):
    return {"error": {"code": code, "message": message}}


class RestHandler(Handler):
    """Checks shared by every REST endpoint."""

    routes = {}

    def route(self):
        self.check_host_header()
        if self.command in ("GET", "HEAD") and self.url_path == "/":
            self.reply(200, "<html><body>%s</body></html>\n" % self.service.host, "text/html")
            return
        target = self.routes.get(self.url_path)
        if target is None:
            self.problem("no endpoint %s on %s" % (self.url_path, self.service.host))
            self.reply_json(404, error_body(404, "No such endpoint."))
            return
        method, name = target
        if self.command != method:
            self.problem("%s must be sent with %s, not %s" % (self.url_path, method, self.command))
            self.reply_json(405, error_body(405, "Method not allowed."), headers=[("Allow", method)])
            return
        if name != "rpc":
            origin = self.headers["Origin"]
            expected = self.settings["rest.origin"]
            if origin != expected:
                self.problem("Origin header is %r, expected %r" % (origin, expected))
        getattr(self, name)()

    def credentials_ok(self, login, password):
        s = self.settings
        holder = config.account_of(s, login=login)
        return holder is not None and password == holder["password"] and not s["auth.reject"]

    def wrong_credentials(self):
        self.reply_json(401, error_body(self.settings["auth.error_code"], "The login or password is incorrect."))

    def expect_no_authorization(self):
        if self.headers["Authorization"] is not None:
            self.authorization_summary()
            self.problem("this request must not carry an Authorization header")

    def expect_empty_body(self):
        if self.body:
            self.problem("this request must have no body (got %d bytes)" % len(self.body))

    def expect_content_type(self, value):
        got = self.headers["Content-Type"]
        if got != value:
            self.problem("Content-Type is %r, expected %r" % (got, value))

    def session_from_cookie(self):
        cookie = self.headers["Cookie"]
        if cookie is None:
            self.record["cookie"] = None
            return None
        pairs = parse_cookie_header(cookie)
        session = self.service.testbed.state.session(pairs.get("sid", ""))
        self.record["cookie"] = {"names": sorted(pairs), "session": session["kind"] if session else "unknown"}
        if session:
            self.record["cookie"]["sid"] = pairs["sid"][:6] + "..."
        return session

    def session_cookies(self, kind, login):
        sid = self.service.testbed.state.new_session(login, kind)
        self.record["set_cookie"] = {"session": kind, "sid": sid[:6] + "..."}
        return [("Set-Cookie", "sid=%s; Path=/; Secure; HttpOnly; SameSite=Strict" % sid),
                ("Set-Cookie", "dc=dc1; Path=/")]

    def status_error(self, status, raw_body=""):
        """An error answer: a JSON error body, or raw_body (as HTML) when given."""
        if raw_body:
            self.reply(status, raw_body, "text/html")
        else:
            self.reply_json(status, error_body(status, STATUS_MESSAGES.get(status, "Request failed.")))


class ApiHandler(RestHandler):
    """The REST host: regional-server lookup, the account server, the portal's page."""

    routes = {"/api/1/accounts/": ("GET", "regional_server"), "/api/1/rpc": ("POST", "rpc")}

    def regional_server(self):
        self.expect_no_authorization()
        self.expect_empty_body()
        try:
            params = self.query()
        except (ValueError, UnicodeDecodeError) as e:
            self.problem("bad query: %s" % e)
            params = {}
        self.record["login"] = params.get("login")
        if set(params) != {"login"}:
            self.problem("query must hold exactly the parameter 'login', got %s" % sorted(params))
            self.reply_json(400, error_body(400, "The login parameter is required."))
            return
        login = params["login"]
        if login != login.strip():
            self.problem("the login %r is not trimmed" % login)
        status = self.settings["regional.status"]
        if status >= 400:
            self.status_error(status)
            return
        if config.account_of(self.settings, login=login) is None:
            self.reply_json(404, error_body(404, "No account with this login."))
            return
        self.reply_json(status, {"server_url": self.settings["regional.server_url"]})

    def rpc(self):
        account.handle(self)


class DcHandler(RestHandler):
    """The data centre: sign-in, second factor, token exchange and host list."""

    routes = {"/api/1/login/": ("GET", "login_check"), "/api/1/login": ("POST", "login"),
              "/api/2/totp/verify": ("POST", "totp_verify"), "/api/2/idp/token": ("POST", "token"),
              "/api/1/users/self/hosts": ("POST", "hosts")}

    def login_check(self):
        self.expect_empty_body()
        basic = parse_basic(self.headers["Authorization"])
        if basic is None:
            self.authorization_summary(False)
            self.problem("GET /api/1/login/ must carry Basic credentials")
            self.reply_json(401, error_body(1000, "Authentication required."))
            return
        ok = self.credentials_ok(*basic)
        self.authorization_summary(ok)
        if self.settings["signin.status"]:
            self.status_error(self.settings["signin.status"], self.settings["signin.body"])
        elif not ok:
            self.wrong_credentials()
        elif self.settings["account.2fa"]:
            self.reply_json(401, error_body(1037, "Two-factor authentication is enabled for this account."))
        else:
            self.reply_json(200, {"login": basic[0]}, headers=self.session_cookies("basic", basic[0]))

    def json_form(self, layout, keys, form):
        """The fields of a JSON body of the exact layout and keys (all strings), else None after
        answering 400."""
        self.expect_no_authorization()
        self.expect_content_type("application/json")
        text = self.body.decode("utf-8", errors="replace")
        try:
            fields = json.loads(text)
        except ValueError:
            fields = None
        if layout.match(text) and isinstance(fields, dict) and set(fields) == keys and \
                all(isinstance(v, str) for v in fields.values()):
            return fields
        self.record["body"] = "<%d bytes, not the form %s>" % (len(self.body), form)
        self.problem("body is not %s" % form)
        self.reply_json(400, error_body(400, "Malformed request."))
        return None

    def login(self):
        fields = self.json_form(LOGIN_BODY, {"username", "password"},
                                '{"username" : "<login>", "password" : "<password>"}')
        if fields is None:
            return
        self.record["body"] = {"username": fields["username"], "password": "<redacted>"}
        if not self.credentials_ok(fields["username"], fields["password"]):
            self.wrong_credentials()
            return
        if self.settings["login.status"] >= 400:
            self.status_error(self.settings["login.status"])
            return
        kind = "login" if self.settings["account.2fa"] else "verified"
        self.reply_json(200, {"login": fields["username"], "totp_required": kind == "login"},
                        headers=self.session_cookies(kind, fields["username"]))

    def totp_verify(self):
        fields = self.json_form(TOTP_BODY, {"code"}, '{"code":"<code>"}')
        if fields is None:
            return
        session = self.session_from_cookie()
        if session is None or session["kind"] != "login":
            self.problem("no Cookie with the session of POST /api/1/login")
            self.reply_json(401, error_body(1002, "Sign in first."))
            return
        s = self.settings
        if s["totp.status"] >= 400:
            self.status_error(s["totp.status"])
            return
        valid = fields["code"] == s["totp.code"] and not s["totp.reject"]
        self.record["body"] = {"code": "<redacted>", "valid": valid}
        headers = []
        if valid:
            self.service.testbed.state.end_session(parse_cookie_header(self.headers["Cookie"])["sid"])
            if s["totp.set_cookie"]:
                headers = self.session_cookies("verified", session["login"])
        if s["totp.reply"]:
            self.reply(200, s["totp.reply"], "application/json", headers)
        else:
            self.reply_json(200, {"valid": valid}, headers=headers)

    def token(self):
        self.expect_no_authorization()
        self.expect_content_type("application/x-www-form-urlencoded")
        text = self.body.decode("utf-8", errors="replace")
        if not text.startswith(TOKEN_PREFIX):
            self.record["body"] = "<%d bytes, not the token form>" % len(self.body)
            self.problem("body is not grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=<token>")
            self.reply_json(400, error_body("invalid_request", "Malformed token request."))
            return
        encoded = text[len(TOKEN_PREFIX):]
        if not FORM_VALUE.match(encoded):
            self.problem("the assertion is not percent-encoded")
        assertion = urllib.parse.unquote_plus(encoded)
        s = self.settings
        holder = config.account_of(s, token=assertion)
        self.record["body"] = {"grant_type": "jwt-bearer", "assertion": "<redacted>", "valid": holder is not None}
        if s["token.status"] != 200:
            self.status_error(s["token.status"])
        elif holder is None:
            self.reply_json(401, error_body("invalid_grant", "The registration token is not valid."))
        else:
            jwt = self.service.testbed.state.issue_jwt(holder["login"], "https://" + self.service.host)
            self.reply_json(200, {"token_type": s["token.type"], "access_token": jwt, "expires_in": 3600})

    def hosts(self):
        self.expect_empty_body()
        if self.headers["Content-Length"] != "0":
            self.problem("the host list request must send Content-Length: 0")
        s = self.settings
        authorization = self.headers["Authorization"]
        state = self.service.testbed.state
        if authorization is not None and authorization.startswith("Bearer "):
            login = state.check_jwt(authorization[7:].strip())
            self.authorization_summary(login is not None)
            if login is None:
                self.reply_json(401, error_body(1003, "The access token is not valid."))
                return
            if self.headers["Cookie"] is not None:
                self.session_from_cookie()
                self.problem("the token client sends a Cookie it was never given")
        elif authorization is not None:
            basic = parse_basic(authorization)
            ok = basic is not None and self.credentials_ok(*basic)
            self.authorization_summary(ok)
            if not ok:
                self.wrong_credentials()
                return
            if s["account.2fa"]:
                self.reply_json(401, error_body(1037, "Two-factor authentication is enabled for this account."))
                return
            session = self.session_from_cookie()
            if session is None or session["kind"] != "basic" or session["login"] != basic[0]:
                self.problem("no Cookie with the session of GET /api/1/login/")
                self.reply_json(401, error_body(1002, "Sign in first."))
                return
        else:
            session = self.session_from_cookie()
            if session is None or session["kind"] != "verified":
                self.problem("no credentials and no Cookie with the session of POST /api/2/totp/verify")
                self.reply_json(401, error_body(1002, "Sign in first."))
                return
        if s["hosts.status"] != 200:
            self.status_error(s["hosts.status"], s["hosts.error_body"])
        elif s["hosts.body"]:
            self.reply(200, s["hosts.body"], "application/json")
        else:
            self.reply_json(200, s["hosts.list"])
