"""The account server: signed RequestRPC documents posted to /api/1/rpc on the REST host.

The request is checked byte for byte against the canonical document rebuilt from its values
(prologue, element order, escaping, line ends) and its signature against the signing salt.
Only GetRedirect is served."""

import hashlib
import re
import xml.etree.ElementTree as ET

from . import config
from .httpd import parse_basic

PROLOGUE = '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE RequestRPC>\n<RequestRPC version="2.0">\n'
USER_AGENT = re.compile(r"^[^/\r\n]+/31346 \(en_US;\)$")
LOGIN_PARAMS = {"Account", "BrandId", "Client", "EmailAddress", "Password", "Subaccount", "Version"}
TOKEN_PARAMS = {"BrandId", "JWT", "Subaccount", "Version"}
FIXED_VALUES = {"BrandId": "1", "Client": "WYX11 Agent", "Subaccount": "0", "Version": "2"}

DESCRIPTIONS = {"OK": "Success", "BadCredentials": "Wrong login or password.",
                "BrandAccountDisabled": "The account of the brand is disabled.",
                "AccountAbsent": "No such account.", "InternalError": "Internal server error."}


def escape_value(value):
    """The escaping rule of request values (attribute mode of the XML writer)."""
    out = []
    plain_space_before = False
    last = len(value) - 1
    for i, ch in enumerate(value):
        plain_space = False
        if ch == "<":
            out.append("&lt;")
        elif ch == "&":
            out.append("&amp;")
        elif ch == '"':
            out.append("&quot;")
        elif ord(ch) < 0x20:
            out.append("&#%d;" % ord(ch))
        elif ch == " ":
            if 0 < i < last and not plain_space_before:
                out.append(" ")
                plain_space = True
            else:
                out.append("&#32;")
        else:
            out.append(ch)
        plain_space_before = plain_space
    return "".join(out)


def order_key(name):
    return name.encode("utf-8").lower()


def signature(salt, action, values):
    text = salt + "#" + action + "".join("#" + v for v in values)
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def build_document(action, sign, params):
    """The canonical request document for (name, value) pairs in order."""
    data = "".join("<%s>%s</%s>\n" % (n, escape_value(v), n) for n, v in params)
    return (PROLOGUE + "<Action>%s</Action>\n" % escape_value(action) + "<Sign>%s</Sign>\n" % sign +
            "<Data>" + data + "</Data>\n</RequestRPC>\n")


def md5_hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def _first_difference(expected, got):
    for i, (a, b) in enumerate(zip(expected, got)):
        if a != b:
            break
    else:
        i = min(len(expected), len(got))
    line = expected.count(b"\n", 0, i) + 1
    return "differs from the canonical form at byte %d (line %d): expected %r, got %r" % (
        i, line, expected[i:i + 24], got[i:i + 24])


def parse_request(body, salt):
    """(action, params as ordered (name, value) pairs, signature ok, problems) of a request."""
    problems = []
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return None, [], False, ["the request is not UTF-8"]
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        return None, [], False, ["the request is not well-formed XML: %s" % e]
    if root.tag != "RequestRPC" or root.get("version") != "2.0":
        problems.append('the root element is not <RequestRPC version="2.0">')
    children = list(root)
    names = [c.tag for c in children]
    if names != ["Action", "Sign", "Data"]:
        return None, [], False, problems + ["the root must hold Action, Sign and Data, found %s" % names]
    action = children[0].text or ""
    sign = children[1].text or ""
    params = []
    for child in children[2]:
        if len(child):
            problems.append("parameter %s is a group; GetRedirect has only values" % child.tag)
        params.append((child.tag, child.text or ""))
    if not text.startswith(PROLOGUE):
        problems.append("the prologue is not the three lines %r" % PROLOGUE)
    lowered = [order_key(n) for n, _ in params]
    if lowered != sorted(lowered) or len(set(lowered)) != len(lowered):
        problems.append("Data children are not in case-insensitive name order without repeats: %s" %
                        [n for n, _ in params])
    canonical = build_document(action, sign, sorted(params, key=lambda p: order_key(p[0]))).encode("utf-8")
    if canonical != body:
        problems.append("the document " + _first_difference(canonical, body))
    sign_ok = sign == signature(salt, action, [v for _, v in params])
    if not sign_ok:
        problems.append("the signature does not match (wrong salt, values or order)")
    return action, params, sign_ok, problems


def reply_document(status, description, data=None):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE RequestRPC>\n<ResponseRPC version="2.0">\n'
            "<Status>%s</Status>\n<Description>%s</Description>\n" % (escape_value(status), escape_value(description)))
    if data is not None:
        body += "<Data>" + "".join("<%s>%s</%s>" % (n, escape_value(str(v)), n) for n, v in data) + "</Data>\n"
    return body + "</ResponseRPC>\n"


def _bad_request(handler, http_status, reason, description):
    handler.reply(http_status, reply_document("BadRequest", description, [("Reason", reason)]), "text/xml")


def handle(handler):
    """POST /api/1/rpc on the REST host."""
    s = handler.settings
    state = handler.service.testbed.state
    if handler.headers["Content-Type"] != "text/xml":
        handler.problem("Content-Type is %r, expected 'text/xml'" % handler.headers["Content-Type"])
    agent = handler.headers["User-Agent"] or ""
    if not USER_AGENT.match(agent):
        handler.problem("User-Agent %r is not '<product>/31346 (en_US;)'" % agent)

    # Who is asking: Basic credentials (login path) or a bearer token (token path).
    authorization = handler.headers["Authorization"] or ""
    path = login = None
    if authorization.startswith("Bearer "):
        jwt = authorization[7:].strip()
        login = state.check_jwt(jwt)
        handler.authorization_summary(login is not None)
        path = "token"
    else:
        basic = parse_basic(authorization)
        holder = config.account_of(s, login=basic[0]) if basic is not None else None
        ok = holder is not None and basic[1] == holder["password"] and not s["auth.reject"]
        handler.authorization_summary(ok if basic else False)
        if ok:
            login, path = basic[0], "password"
    if login is None:
        if not authorization:
            handler.problem("the account server request carries no Authorization")
        handler.reply(401, "", "text/xml")
        return

    action, params, sign_ok, problems = parse_request(handler.body, s["account.salt"])
    values = dict(params)
    redacted = {n: ("<redacted>" if n in ("Password", "JWT") else v) for n, v in params}
    handler.record["body"] = {"action": action, "data": redacted}
    for text in problems:
        handler.problem(text)
    if action is None:
        _bad_request(handler, 400, "malformed_request", "The request is not a RequestRPC document.")
        return
    if action != "GetRedirect":
        handler.problem("unexpected action %r" % action)
        _bad_request(handler, 400, "unknown_action", "Unknown action.")
        return

    # The parameters of GetRedirect by login or by token.
    expected = LOGIN_PARAMS if path == "password" else TOKEN_PARAMS
    optional = {"StorageId"} if path == "password" else {"AccountId"}
    names = set(values)
    if not expected <= names or names - expected - optional:
        handler.problem("GetRedirect on the %s path needs %s, got %s" % (path, sorted(expected), sorted(names)))
    for name, value in FIXED_VALUES.items():
        if name in values and values[name] != value:
            handler.problem("%s is %r, expected %r" % (name, values[name], value))
    if path == "password":
        if values.get("Account") != login or values.get("EmailAddress") != login:
            handler.problem("Account and EmailAddress must be the login %r" % login)
        if values.get("Password") != md5_hex(config.account_of(s, login=login)["password"]):
            handler.problem("Password is not the MD5 of the password")
    elif values.get("JWT") != authorization[7:].strip():
        handler.problem("JWT is not the token of the Authorization header")
    if not sign_ok:
        _bad_request(handler, 400, "bad_signature", "The request signature is not valid.")
        return
    if handler.problems:
        _bad_request(handler, 400, "malformed_request", "; ".join(handler.problems))
        return

    if s["account.malformed"]:
        handler.reply(200, "<html><body>Service temporarily unavailable<br></body></html>", "text/html")
        return
    http_status = s["account.http_status"]
    if http_status >= 300:
        _bad_request(handler, http_status, s["account.reason"], "The request has failed.")
        return
    status = s["account.status"]
    if path == "password" and s["account.2fa"] and status.upper() == "OK":
        status = "BadCredentials"  # a password alone does not get a certificate when 2FA is on
    description = "" if s["account.empty_description"] else s["account.description"] or DESCRIPTIONS.get(status, status)
    if status.upper() != "OK":
        handler.reply(http_status, reply_document(status, description), "text/xml")
        return
    cipher = state.issue_cipher(login, path)
    port = s["account.reg_port"]
    port_text = ("0x%X" % port if port >= 0 else "-0x%X" % -port) if s["account.port_hex"] else str(port)
    handler.record["reply"] = {"status": status, "host": s["account.reg_host"], "port": port_text,
                               "cipher": "<issued>"}
    data = [("Host", s["account.reg_host"]), ("Port", port_text), ("Cipher", cipher),
            ("AccountId", (config.account_of(s, login=login) or {"id": s["account.id"]})["id"]), ("BrandId", s["reg.brand"]), ("BackupsAllowed", 1)]
    omit = s["account.omit"]
    if omit == "Data":
        data = None
    elif omit:
        data = [(n, v) for n, v in data if n != omit]
    handler.reply(http_status, reply_document(status, description, data), "text/xml")
