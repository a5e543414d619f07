"""The registration server: XML-RPC CreateAccountCertificates over HTTPS (POST /).

It takes back a cipher its account server issued, checks the certificate request, and signs the
request's public key with the test CA into two certificates whose subject names the account."""

import base64
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from . import config
from .httpd import Handler, parse_basic
from .pki import CsrError, PkiError, check_csr, strict_b64decode

DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'
FAULT_BAD_CIPHER = 41025838
FAULT_BAD_REQUEST = 41025840
FAULT_UNKNOWN_METHOD = 41025847
FAULT_INTERNAL = 41025849


def _value(type_name, text):
    return "<value><%s>%s</%s></value>" % (type_name, escape(text), type_name)


def response_params(*values):
    return ("%s\n<methodResponse>\n<params>\n%s</params>\n</methodResponse>\n" %
            (DECLARATION, "".join("<param>\n%s\n</param>\n" % v for v in values)))


def response_array(values):
    return "<value><array><data>\n%s\n</data></array></value>" % "\n".join(values)


def response_fault(code, text):
    """A fault; a code given as a number is sent as int, any other code as string."""
    typed = _value("int", str(code)) if isinstance(code, int) and not isinstance(code, bool) else \
        _value("string", str(code))
    return ("%s\n<methodResponse>\n<fault>\n<value><struct>\n"
            "<member><name>faultCode</name>%s</member>\n"
            "<member><name>faultString</name>%s</member>\n"
            "</struct></value>\n</fault>\n</methodResponse>\n" % (DECLARATION, typed, _value("string", text)))


def _b64_lines(der):
    return base64.encodebytes(der).decode("ascii").strip()


class RequestError(ValueError):
    pass


def _only_elements(element, what):
    """The child elements of element; text other than blanks around them is an error."""
    if (element.text or "").strip() or any((c.tail or "").strip() for c in element):
        raise RequestError("%s holds text besides its elements" % what)
    return list(element)


def parse_call(body):
    """(method name, [(type name, text)]) of a methodCall document."""
    if not body.startswith(DECLARATION.encode()):
        raise RequestError("the document does not start with the declaration %s" % DECLARATION)
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise RequestError("not well-formed XML: %s" % e) from None
    if root.tag != "methodCall":
        raise RequestError("the root is <%s>, not <methodCall>" % root.tag)
    children = _only_elements(root, "methodCall")
    if [c.tag for c in children] != ["methodName", "params"]:
        raise RequestError("methodCall must hold methodName and params, found %s" % [c.tag for c in children])
    name = children[0].text or ""
    params = []
    for param in _only_elements(children[1], "params"):
        if param.tag != "param":
            raise RequestError("params holds <%s>" % param.tag)
        inner = _only_elements(param, "param")
        if [c.tag for c in inner] != ["value"]:
            raise RequestError("a param must hold one value")
        typed = _only_elements(inner[0], "value")
        if len(typed) != 1:
            raise RequestError("a value must hold exactly one typed element")
        params.append((typed[0].tag, typed[0].text or ""))
    return name, params


class RegistrationHandler(Handler):
    def route(self):
        self.check_host_header()
        if self.url_path != "/" or self.command != "POST":
            self.problem("the registration server takes POST /, got %s %s" % (self.command, self.url_path))
            self.reply_text(404, "not found\n")
            return
        if self.headers["Content-Type"] != "text/xml":
            self.problem("Content-Type is %r, expected 'text/xml'" % self.headers["Content-Type"])
        try:
            method, params = parse_call(self.body)
        except RequestError as e:
            self.problem(str(e))
            self.fault(FAULT_BAD_REQUEST, "Malformed XML-RPC request: %s" % e)
            return
        self.record["method_name"] = method
        if method == "GetDatacenterAddress":
            self.datacenter_address(params)
            return
        if method != "CreateAccountCertificates":
            self.problem("unexpected method %r" % method)
            self.fault(FAULT_UNKNOWN_METHOD, "Unknown method %s." % method)
            return
        self.create_certificates(params)

    def fault(self, code, text):
        self.record["reply"] = {"fault": code}
        self.reply(200, response_fault(code, text), "text/xml")

    def datacenter_address(self, params):
        if [t for t, _ in params] != ["base64"]:
            self.problem("GetDatacenterAddress takes one base64 parameter, got %s" % [t for t, _ in params])
            self.fault(FAULT_BAD_REQUEST, "GetDatacenterAddress takes one parameter.")
            return
        self.record["reply"] = {"address": True}
        self.reply(200, response_params(_value("string", self.settings["reg.dc_address"])), "text/xml")

    def create_certificates(self, params):
        s = self.settings
        testbed = self.service.testbed
        if [t for t, _ in params] != ["base64", "base64"]:
            self.problem("CreateAccountCertificates takes two base64 parameters, got %s" % [t for t, _ in params])
            self.fault(FAULT_BAD_REQUEST, "CreateAccountCertificates takes a cipher and a request.")
            return
        cipher_text, csr_text = params[0][1], params[1][1]
        entry = testbed.state.take_cipher(cipher_text.strip())
        if cipher_text != cipher_text.strip():
            self.problem("the cipher is not sent exactly as the account server gave it")
        self.record["body"] = {"cipher": "<valid>" if entry else "<unknown or used>",
                               "csr_base64_chars": len(csr_text)}
        # Who may send the request: on the token path nobody sends credentials; on the
        # password path Basic credentials, when sent, must be the account's.
        authorization = self.headers["Authorization"]
        if authorization is not None:
            basic = parse_basic(authorization)
            holder = config.account_of(s, login=basic[0]) if basic is not None else None
            ok = holder is not None and basic[1] == holder["password"]
            self.authorization_summary(ok)
            if entry and entry["path"] == "token":
                self.problem("the token path must send no Authorization to the registration server")
            elif not ok:
                self.problem("the Authorization header does not carry the account's credentials")
        if entry is None:
            self.fault(FAULT_BAD_CIPHER, "The cipher is not valid or was used already.")
            return
        try:
            csr = strict_b64decode(csr_text)
            if "".join(csr_text.split()) != csr_text:
                self.problem("the request's Base64 text holds line breaks or blanks")
            facts = check_csr(csr)
        except CsrError as e:
            self.problem("certificate request: %s" % e)
            self.fault(FAULT_BAD_REQUEST, "The certificate request is not valid: %s" % e)
            return
        self.record["body"]["csr_spki_sha256"] = facts["spki_sha256"]
        login = entry["login"]
        unstructured = None
        if s["reg.subject"] == "unstructured":
            common_name, unstructured = login, s["reg.subaccount"]
        else:
            common_name = "%d#%s::%s" % (s["reg.brand"], login, s["reg.subaccount"])
        mode = s["reg.mode"]
        count = {"one-cert": 1, "three-certs": 3}.get(mode, 2)
        try:
            certs = testbed.ca.issue_client_certs(csr, common_name, login if "@" in login else None, count,
                                                  s["reg.cert_days"], unstructured)
        except PkiError as e:
            self.fault(FAULT_INTERNAL, "Signing failed: %s" % e)
            return
        self.record["reply"] = {"mode": mode, "certificates": count, "common_name": common_name}
        elements = [_value("base64", _b64_lines(der)) for der in certs]
        if mode == "fault":
            self.fault(s["reg.fault_code"], s["reg.fault_string"])
        elif mode == "not-array":
            self.reply(200, response_params(elements[0]), "text/xml")
        elif mode == "string-elements":
            strings = [_value("string", _b64_lines(der)) for der in certs]
            self.reply(200, response_params(response_array(strings)), "text/xml")
        elif mode == "boolean-type":
            self.reply(200, response_params(response_array(elements[:1] + ["<value><boolean>1</boolean></value>"])),
                       "text/xml")
        elif mode == "non-xml":
            self.reply(200, "<html><body>Bad gateway</body></html>", "text/html")
        elif mode == "bad-base64":
            self.reply(200, response_params(response_array([_value("base64", "@@not base64@@")] * 2)), "text/xml")
        elif mode in ("ok", "one-cert", "three-certs"):
            self.reply(200, response_params(response_array(elements)), "text/xml")
        else:
            self.fault(FAULT_INTERNAL, "unknown reg.mode %r" % mode)
