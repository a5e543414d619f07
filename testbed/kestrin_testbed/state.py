"""State shared by the services: sign-in sessions, access tokens and issued ciphers."""

import base64
import hashlib
import hmac
import json
import secrets
import threading
import time

SESSION_TTL = 3600
CIPHER_TTL = 600


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class ServiceState:
    def __init__(self):
        self._lock = threading.Lock()
        self._sessions = {}   # session id -> {"login", "kind", "expires"}
        self._ciphers = {}    # cipher -> {"login", "path", "expires"}
        self._jwt_key = secrets.token_bytes(32)

    # Sessions: "basic" (GET /api/1/login/ with Basic), "login" (password accepted, code
    # pending) and "verified" (signed in, second factor done).
    def new_session(self, login, kind):
        sid = secrets.token_urlsafe(24)
        with self._lock:
            self._sessions[sid] = {"login": login, "kind": kind, "expires": time.time() + SESSION_TTL}
        return sid

    def session(self, sid):
        with self._lock:
            entry = self._sessions.get(sid)
            if entry and entry["expires"] > time.time():
                return dict(entry)
            return None

    def end_session(self, sid):
        with self._lock:
            self._sessions.pop(sid, None)

    # Access tokens (JWT, HS256 with a key of this run).
    def issue_jwt(self, login, issuer):
        now = int(time.time())
        header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = _b64url(json.dumps({"sub": login, "iss": issuer, "iat": now, "exp": now + 3600,
                                      "jti": secrets.token_hex(8)}).encode())
        signature = _b64url(hmac.new(self._jwt_key, (header + "." + payload).encode(), hashlib.sha256).digest())
        return header + "." + payload + "." + signature

    def check_jwt(self, token):
        """The login the token was issued for, or None when it is not a valid token of ours."""
        try:
            header, payload, signature = token.split(".")
            expected = hmac.new(self._jwt_key, (header + "." + payload).encode(), hashlib.sha256).digest()
            if not hmac.compare_digest(expected, _b64url_decode(signature)):
                return None
            claims = json.loads(_b64url_decode(payload))
            if claims.get("exp", 0) < time.time():
                return None
            return claims.get("sub")
        except (ValueError, TypeError, AttributeError):
            return None

    # Ciphers handed out by the account server and taken back by the registration server.
    def issue_cipher(self, login, path):
        cipher = base64.b64encode(secrets.token_bytes(48)).decode()
        with self._lock:
            self._ciphers[cipher] = {"login": login, "path": path, "expires": time.time() + CIPHER_TTL}
        return cipher

    def take_cipher(self, cipher):
        """Answers the cipher's record and forgets it (a cipher is good for one request)."""
        with self._lock:
            entry = self._ciphers.pop(cipher, None)
        if entry and entry["expires"] > time.time():
            return entry
        return None
