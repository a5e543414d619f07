"""The control socket: a Unix socket (in the testbed's private folder) through which tests read
and change the settings while the testbed runs. Plain HTTP with JSON bodies:

    GET  /settings            all settings
    POST /settings            {"key": value, ...}: change some settings
    POST /settings/text       {"key": "text", ...}: the same, each value read from its text as
                              "testbed/run ctl set KEY=TEXT" reads it (for tests in other languages)
    POST /scenario            {"names": [...]}: defaults plus those scenarios
    POST /reset               back to the settings and the storage contents of the start
    POST /faults/cut          every connection open through the storage fault proxy reset now:
                              {"cut": how many}, answered once the resets went out
    GET  /problems            protocol problems found so far
    POST /squid               start squid (once; see squid.py): its address, port and accounts
    POST /apache              start Apache httpd (once; see apache.py): its address, port and accounts
    GET  /firewall            the kernel filter's table as it is applied (see firewall.py)
    GET  /firewall/connects   the TCP connection attempts to the drop address (see firewall.py)
"""

import http.server
import json
import os
import socketserver
import threading

from .config import SettingError, parse_setting, scenario_settings
from .apache import ApacheError, installed as apache_installed
from .squid import SquidError, installed as squid_installed


class _UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class _ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def client_address_string(self):
        return "control"

    def _answer(self, status, value):
        body = json.dumps(value, sort_keys=True).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        testbed = self.server.testbed
        if self.path == "/settings":
            self._answer(200, testbed.settings.snapshot())
        elif self.path == "/problems":
            self._answer(200, list(testbed.log.problems))
        elif self.path == "/firewall":
            self._answer(200, {"rules": testbed.firewall.rules()})
        elif self.path == "/firewall/connects":
            self._answer(200, {"connects": testbed.firewall.drop_connects()})
        else:
            self._answer(404, {"error": "no such path"})

    def do_POST(self):
        testbed = self.server.testbed
        length = int(self.headers["Content-Length"] or 0)
        try:
            value = json.loads(self.rfile.read(length) or b"{}")
            if self.path == "/settings":
                if not isinstance(value, dict):
                    raise SettingError("expected a JSON object of settings")
                testbed.settings.update(value)
            elif self.path == "/settings/text":
                if not isinstance(value, dict) or not all(isinstance(text, str) for text in value.values()):
                    raise SettingError("expected a JSON object of texts")
                testbed.settings.update({key: parse_setting(key, text) for key, text in value.items()})
            elif self.path == "/scenario":
                testbed.settings.replace(scenario_settings(value.get("names", [])))
            elif self.path == "/reset":
                testbed.settings.reset()
                testbed.store.reset()
            elif self.path == "/faults/cut":
                self._answer(200, {"cut": testbed.services["faults"].cut_open()})
                return
            elif self.path == "/squid":
                try:
                    self._answer(200, testbed.squid.start())
                except SquidError as e:
                    self._answer(503, {"error": str(e), "installed": squid_installed() is not None})
                return
            elif self.path == "/apache":
                try:
                    self._answer(200, testbed.apache.start())
                except ApacheError as e:
                    self._answer(503, {"error": str(e), "installed": apache_installed() is not None})
                return
            elif self.path == "/cipher":
                # A cipher as the account server hands it out, for tests of the registration
                # client that do not go through the account server.
                path = value.get("path", "password")
                if path not in ("password", "token"):
                    raise SettingError("path must be password or token")
                self._answer(200, {"cipher": testbed.state.issue_cipher(testbed.settings["account.login"], path)})
                return
            else:
                self._answer(404, {"error": "no such path"})
                return
        except (SettingError, ValueError, AttributeError) as e:
            self._answer(400, {"error": str(e)})
            return
        self._answer(200, testbed.settings.snapshot())


class ControlServer:
    def __init__(self, path, testbed):
        self.path = path
        self._server = _UnixServer(path, _ControlHandler)
        os.chmod(path, 0o600)
        self._server.testbed = testbed
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.2},
                                        name="testbed-control", daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
