"""The storage server: the storage protocol of storage_libs/PROTOCOL.md over HTTPS with client
certificates. Every path is confined to the account named by the verified client certificate;
data is kept in files, so reads return what was written."""

import collections
import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import stat
import threading
import time
import urllib.parse

from . import config
from .config import UNLIMITED
from .httpd import Handler

MAX_IO = 16 * 1024 * 1024
MAX_PATH = 4096
MAX_NAME = 255
MAX_HANDLES = 256
DEFAULT_LIMIT = 1000
MAX_LIMIT = 10000
TEST_FILE = "TESTDATA.DAT"
MAX_OFFSET = 2**63 - 1
REQUEST_ID = re.compile(r"[0-9a-f]{32}")
REPLAY_KEEP = 4096      # answers of request identifiers kept per account, at least
REPLAY_SECONDS = 600.0  # for at least this long


class StorageError(Exception):
    def __init__(self, http_status, rc, message):
        super().__init__(message)
        self.http_status = http_status
        self.rc = rc


def invalid(message):
    return StorageError(400, -30, message)


def not_found(message):
    return StorageError(404, -8, message)


def split_path(text):
    """The components of an absolute storage path; refuses anything that could leave the root."""
    if not text.startswith("/"):
        raise invalid("path must start with '/'")
    if len(text.encode("utf-8")) > MAX_PATH:
        raise invalid("path is longer than %d bytes" % MAX_PATH)
    if any(ord(c) < 0x20 or c in "\\\x7f" for c in text):
        raise invalid("path holds a control character or a backslash")
    parts = text.split("/")[1:]
    if parts and parts[-1] == "":
        parts.pop()
    for part in parts:
        if part in ("", ".", ".."):
            raise invalid("path component %r is not allowed" % part)
        if len(part.encode("utf-8")) > MAX_NAME:
            raise invalid("a path component is longer than %d bytes" % MAX_NAME)
    return parts


def stat_record(st):
    return {"type": "dir" if stat.S_ISDIR(st.st_mode) else "file",
            "mode": (stat.S_IFDIR | 0o755) if stat.S_ISDIR(st.st_mode) else (stat.S_IFREG | 0o644),
            "size": 0 if stat.S_ISDIR(st.st_mode) else st.st_size,
            "alloc": st.st_blocks * 512, "flags": 0, "mtime10ns": st.st_mtime_ns // 100}


def identity_of(cert):
    """(user, subaccount) named by a verified client certificate, as the storage client reads
    it: CN "<brand>#<user>::<subaccount>", or CN = user with unstructuredName = subaccount."""
    fields = {}
    for rdn in cert.get("subject", ()):
        for name, value in rdn:
            fields.setdefault(name, value)
    common_name = fields.get("commonName", "")
    if not common_name:
        raise StorageError(403, -403, "the certificate has no common name")
    if fields.get("unstructuredName"):
        return common_name, fields["unstructuredName"]
    brand, sep, rest = common_name.partition("#")
    if not sep:
        raise StorageError(403, -403, "the certificate names no account")
    if not brand.isdigit() or not 1 <= int(brand) <= 9999:
        raise StorageError(403, -403, "the certificate's brand %r is not 1 to 9999" % brand)
    user, _sep, subaccount = rest.partition("::")
    return user, subaccount


WRONG_TYPES = {"rc": "-8", "msg": 5, "quota": "1", "reserved": -1, "used": 1.5, "type": 1, "mode": "16877",
               "size": "1", "alloc": None, "flags": [], "mtime10ns": {}, "entries": {}, "next": 5, "fh": 7,
               "written": "5"}


def bad_answer(mode, value, body):
    """A hostile server's version of an answer body (storage.bad_answer)."""
    if mode == "deep":
        return b"[" * 1001 + b"]" * 1001
    if mode == "not-object":
        return b"[]"
    if mode == "wrong-types":
        return json.dumps(WRONG_TYPES).encode()
    if mode == "rc-zero":
        return b'{"rc": 0, "msg": "done"}'
    if mode == "truncated":
        return body[:len(body) // 2]
    if mode == "trailing":
        return body + b" {}"
    if mode.startswith("pad:"):
        size = int(mode[4:])
        padded = json.dumps(dict(value, pad="")).encode()
        return padded[:-2] + b"x" * max(size - len(padded), 0) + padded[-2:]
    raise ValueError("unknown storage.bad_answer %r" % mode)


class Replays:
    """The answers of an account's recent request identifiers: a change is applied once, and a
    repeat of its request (a client's re-send after a lost answer) gets the first answer."""

    class Entry:
        def __init__(self, fingerprint):
            self.fingerprint = fingerprint
            self.answer = None
            self.done = threading.Event()
            self.time = time.monotonic()

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = collections.OrderedDict()  # request id -> Entry, oldest first

    def run(self, request_id, fingerprint, apply):
        """(answer, repeated): apply()'s answer for a new identifier, the first answer for a
        repeat (waiting while the first is still being applied)."""
        with self.lock:
            entry = self.entries.get(request_id)
            if entry is None:
                entry = self.entries[request_id] = Replays.Entry(fingerprint)
                first = True
                self._expire()
            else:
                first = False
        if not first:
            if entry.fingerprint != fingerprint:
                raise invalid("the request identifier was used for another request")
            entry.done.wait()
            return entry.answer, True
        try:
            entry.answer = apply()
        finally:
            if entry.answer is None:
                entry.answer = (500, {"rc": -6, "msg": "the request failed on the server"}, ())
            entry.done.set()
        return entry.answer, False

    def _expire(self):
        now = time.monotonic()
        while len(self.entries) > REPLAY_KEEP:
            _request_id, oldest = next(iter(self.entries.items()))
            if not oldest.done.is_set() or now - oldest.time < REPLAY_SECONDS:
                break
            self.entries.popitem(last=False)


class Account:
    def __init__(self, root):
        self.root = root
        self.lock = threading.RLock()
        self.handles = {}   # id -> Handle
        self.locks = {}     # (dev, ino) -> {"excl": id or None, "shared": set of ids}
        self.replays = Replays()

    def resolve(self, text):
        parts = split_path(text)
        path = self.root
        for part in parts:
            path = os.path.join(path, part)
            try:
                if stat.S_ISLNK(os.lstat(path).st_mode):
                    raise StorageError(403, -37, "links are not followed")
            except FileNotFoundError:
                pass
        return path, parts

    def used(self):
        total = 0
        for folder, _dirs, files in os.walk(self.root):
            for name in files:
                try:
                    total += os.lstat(os.path.join(folder, name)).st_size
                except FileNotFoundError:
                    pass
        return total

    def lock_entry(self, st):
        return self.lock_entry_of((st.st_dev, st.st_ino))

    def lock_entry_of(self, key):
        return self.locks.setdefault(key, {"excl": None, "shared": set()})

    def exclusively_locked(self, path):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return False
        entry = self.locks.get((st.st_dev, st.st_ino))
        return bool(entry and entry["excl"])


class Handle:
    def __init__(self, fd, path, writable, key):
        self.fd = fd
        self.path = path
        self.writable = writable
        self.key = key
        self.lock_kind = 0  # the lock the handle asked for; held unless it lapsed (below)
        self.last_used = time.monotonic()
        # The open connections the handle was used on, and since when none is (None while one is):
        # the lock of a handle none of whose connections is open lapses after storage.lock_grace.
        self.connections = set()
        self.orphaned = None


class Store:
    """The accounts' storage under one folder of the testbed."""

    def __init__(self, base, settings):
        self.base = base
        self.settings = settings
        self.lock = threading.Lock()
        self.accounts = {}
        self.fail_count = 0
        self.dropped = False  # the answer of storage.drop_answer_op was lost already
        self.cut = 0          # connections cut after their handshake
        self.handshakes_cut = 0  # handshakes cut after the client's hello
        self.certificates_cut = 0  # handshakes cut at the client's certificate
        os.makedirs(base, mode=0o700, exist_ok=True)
        self.apply(settings.snapshot())
        settings.on_change(self.apply)

    def _folder(self, user, subaccount):
        return os.path.join(self.base, urllib.parse.quote(user, safe="@.-_") + "::" +
                            urllib.parse.quote(subaccount, safe=".-_"))

    def account(self, user, subaccount):
        if config.account_of(self.settings, login=user) is None:
            raise StorageError(403, -403, "no storage account for %r" % user)
        key = (user, subaccount)
        with self.lock:
            if key not in self.accounts:
                root = self._folder(user, subaccount)
                os.makedirs(root, mode=0o700, exist_ok=True)
                self.accounts[key] = Account(root)
            return self.accounts[key]

    def apply(self, changes):
        """Brings each account's folder "1", and the main account's left-over test file, in line with
        the settings."""
        self.fail_count = 0
        self.dropped = False
        self.cut = 0
        self.handshakes_cut = 0
        self.certificates_cut = 0
        if not {"storage.folder_one", "storage.leftover", "account.login", "account2.login"} & set(changes):
            return
        s = self.settings
        for holder in config.accounts(s):
            account = self.account(holder["login"], "0")
            with account.lock:
                one = os.path.join(account.root, "1")
                if s["storage.folder_one"]:
                    os.makedirs(one, mode=0o700, exist_ok=True)
                elif os.path.isdir(one):
                    shutil.rmtree(one)
                leftover = os.path.join(one, TEST_FILE)
                if s["storage.leftover"] and holder["login"] == s["account.login"] and os.path.isdir(one):
                    with open(leftover, "wb") as f:
                        f.write(b"left from an earlier run\n" * 100)
                elif not s["storage.leftover"] and os.path.exists(leftover):
                    os.unlink(leftover)

    def install_handshake_faults(self, context):
        """storage.reset_handshakes: the next n TLS handshakes end right after the client's hello,
        the connection closed under the handshake without an alert."""
        def on_hello(tls_socket, _server_name, _context):
            with self.lock:
                if self.handshakes_cut >= self.settings["storage.reset_handshakes"]:
                    return None
                self.handshakes_cut += 1
            try:
                socket.socket.shutdown(tls_socket, socket.SHUT_RDWR)
            except OSError:
                pass
            return None
        context.sni_callback = on_hello

        # storage.reset_after_certificate: the next n handshakes are cut when the client's
        # certificate arrives, without an alert (a refusal as a reset, as a server may do it).
        def on_message(tls_socket, direction, _version, _content_type, message_type, _data):
            if direction != "read" or message_type != ssl._TLSMessageType.CERTIFICATE:
                return
            with self.lock:
                if self.certificates_cut >= self.settings["storage.reset_after_certificate"]:
                    return
                self.certificates_cut += 1
            try:
                socket.socket.shutdown(tls_socket, socket.SHUT_RDWR)
            except OSError:
                pass
        # The standard library's hook for following a handshake message by message.
        context._msg_callback = on_message

    def reset(self):
        """Empties every account's storage and makes the main account's start contents again."""
        with self.lock:
            accounts, self.accounts = list(self.accounts.values()), {}
        for account in accounts:
            with account.lock:
                for handle in account.handles.values():
                    os.close(handle.fd)
                account.handles.clear()
                account.locks.clear()
                shutil.rmtree(account.root, ignore_errors=True)
        self.apply({"storage.folder_one": None})

    def close(self):
        with self.lock:
            for account in self.accounts.values():
                for handle in account.handles.values():
                    os.close(handle.fd)
                account.handles.clear()


class StorageHandler(Handler):
    max_body = MAX_IO

    routes = {
        ("GET", "/vxs/1/space"): "space", ("GET", "/vxs/1/stat"): "stat", ("GET", "/vxs/1/list"): "list",
        ("POST", "/vxs/1/mkdir"): "mkdir", ("POST", "/vxs/1/rmdir"): "rmdir", ("POST", "/vxs/1/unlink"): "unlink",
        ("POST", "/vxs/1/rename"): "rename", ("POST", "/vxs/1/open"): "open", ("GET", "/vxs/1/read"): "read",
        ("PUT", "/vxs/1/write"): "write", ("GET", "/vxs/1/fstat"): "fstat", ("POST", "/vxs/1/sync"): "sync",
        ("POST", "/vxs/1/trunc"): "trunc", ("POST", "/vxs/1/punch"): "punch", ("POST", "/vxs/1/lock"): "lock",
        ("POST", "/vxs/1/close"): "close", ("POST", "/vxs/1/op/begin"): "notification",
        ("POST", "/vxs/1/op/succeeded"): "notification", ("POST", "/vxs/1/sysinfo"): "notification",
    }

    def route(self):
        name = self.routes.get((self.command, self.url_path))
        try:
            if name is None:
                if any(path == self.url_path for _m, path in self.routes):
                    self.problem("%s does not take %s" % (self.url_path, self.command))
                    raise StorageError(405, -38, "method not allowed")
                self.problem("no storage endpoint %s %s" % (self.command, self.url_path))
                raise StorageError(404, -38, "no such endpoint")
            self.account = self.authenticate()
            proto = self.headers["X-VXS-Proto"]
            if proto not in ("1", "2"):
                self.problem("X-VXS-Proto is %r, expected 1 or 2" % proto)
                raise invalid("X-VXS-Proto must be 1 or 2")
            try:
                self.params = self.query()
            except (ValueError, UnicodeDecodeError) as e:
                raise invalid("bad query: %s" % e) from None
            request_id = self.request_id()
            if self.cut_connection():
                return
            if request_id is None:
                answer = self.apply(name)
            else:
                answer, repeated = self.account.replays.run(request_id, self.fingerprint(), lambda: self.apply(name))
                if repeated:
                    self.record["repeat"] = True
            if self.drop_answer(name):
                return
        except StorageError as e:
            answer = self.failure(e)
        self.send_answer(name, *answer)

    def handle_one_request(self):
        super().handle_one_request()
        self.answered = getattr(self, "answered", 0) + 1  # requests handled on this connection

    def request_id(self):
        """The request identifier of a request that changes state (POST, PUT); None for GET."""
        value = self.headers["X-VXS-Request"]
        if self.command == "GET":
            if value is not None:
                self.problem("a GET carries X-VXS-Request")
            return None
        if value is None:
            self.problem("%s without X-VXS-Request" % self.command)
            return None
        if not REQUEST_ID.fullmatch(value):
            self.problem("X-VXS-Request %r is not 32 lower-case hexadecimal digits" % value)
            raise invalid("X-VXS-Request must be 32 lower-case hexadecimal digits")
        self.record["request_id"] = value
        return value

    def fingerprint(self):
        return (self.command, self.url_path, self.query_text, hashlib.sha256(self.body).hexdigest())

    def failure(self, e):
        self.record["rc"] = e.rc
        return e.http_status, {"rc": e.rc, "msg": str(e)}, ()

    def apply(self, name):
        """Carries out the operation; answers (status, JSON value or bytes)."""
        self.answer = None
        try:
            self.inject(name)
            getattr(self, "op_" + name)()
        except StorageError as e:
            return self.failure(e)
        except OSError as e:
            if e.errno in (errno.EFBIG, errno.EINVAL, errno.EOVERFLOW):
                return self.failure(invalid("the offset or size is out of range"))
            return self.failure(StorageError(500, -6, "I/O error of the server: %s" % os.strerror(e.errno or 0)))
        if self.answer is None:
            return self.failure(StorageError(500, -6, "the operation gave no answer"))
        return self.answer

    def ok(self, value=None):
        self.answer = (200, {} if value is None else value, ())

    def ok_bytes(self, data, headers):
        self.answer = (200, bytes(data), headers)

    def cut_connection(self):
        """storage.cut_connections: the first request of a new connection is not answered."""
        if getattr(self, "answered", 0) != 0:
            return False
        store = self.service.testbed.store
        with store.lock:
            if store.cut >= self.settings["storage.cut_connections"]:
                return False
            store.cut += 1
        self.record["event"] = "cut-after-handshake"
        self.close_connection = True
        return True

    def drop_answer(self, name):
        store = self.service.testbed.store
        if self.settings["storage.drop_answer_op"] != name:
            return False
        with store.lock:
            if store.dropped:
                return False
            store.dropped = True
        self.record["event"] = "answer-dropped"
        self.close_connection = True
        return True

    def send_answer(self, name, status, value, headers):
        bad = self.settings["storage.bad_answer"]
        if self.settings["storage.bad_answer_op"] not in ("", name):
            bad = ""
        bad_status = self.settings["storage.bad_answer_status"]
        cut = self.settings["storage.cut_answer_op"] == name
        if isinstance(value, bytes):
            if not (bad and bad_status >= 400):  # a read's bytes stay raw unless made a failure
                headers = self.size_headers(headers)
                self.reply_or_cut(cut, status, value, "application/octet-stream", headers)
                return
            value = {}
        body = json.dumps(value).encode()
        if bad:
            body = bad_answer(bad, value, body)
            status = bad_status or status
            self.record["bad_answer"] = bad
        self.reply_or_cut(cut, status, body, "application/json")

    def size_headers(self, headers):
        """The read answer's X-VXS-Size as storage.size_header and storage.interim_size say: the
        value replaced, or moved into an interim answer (102) sent before the final one."""
        interim = self.settings["storage.interim_size"]
        if interim:
            self.send_response_only(102)
            self.send_header("X-VXS-Size", interim)
            self.end_headers()
            self.record["interim_size"] = interim
            return [(n, v) for n, v in headers if n != "X-VXS-Size"]
        replaced = self.settings["storage.size_header"]
        if replaced:
            self.record["size_header"] = replaced
            return [(n, replaced if n == "X-VXS-Size" else v) for n, v in headers]
        return headers

    def reply_or_cut(self, cut, status, body, content_type, headers=()):
        """The answer, or with storage.cut_answer_op its head (the whole length) and half of its
        body, and then the connection closed."""
        if not cut:
            self.reply(status, body, content_type, headers)
            return
        self.record["event"] = "answer-cut"
        self.response_status = status
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for header, value in headers:
            self.send_header(header, value)
        self.end_headers()
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        self.close_connection = True

    def authenticate(self):
        cert = self.connection.getpeercert()
        if not cert:
            self.record["identity"] = None
            raise StorageError(401, -401, "a client certificate is required")
        user, subaccount = identity_of(cert)
        self.record["identity"] = {"user": user, "subaccount": subaccount}
        return self.service.testbed.store.account(user, subaccount)

    def inject(self, name):
        s = self.settings
        store = self.service.testbed.store
        if s["storage.fail_op"] != name:
            return
        with store.lock:
            store.fail_count += 1
            failing = store.fail_count > s["storage.fail_after"]
        if failing:
            raise StorageError(500, s["storage.fail_rc"], "injected failure of %s" % name)

    # Parameters ----------------------------------------------------------------------------

    def param(self, name):
        if name not in self.params:
            raise invalid("parameter %r is missing" % name)
        return self.params[name]

    def int_param(self, name, default=None, minimum=0, maximum=UNLIMITED):
        if name not in self.params and default is not None:
            return default
        text = self.param(name)
        if not text.isdigit():
            raise invalid("parameter %r is not a decimal number" % name)
        value = int(text)
        if not minimum <= value <= maximum:
            raise invalid("parameter %r is out of range" % name)
        return value

    def path_param(self, name="path"):
        return self.account.resolve(self.param(name))

    def handle_param(self):
        account = self.account
        with account.lock:
            handle = account.handles.get(self.param("fh"))
            if handle is None:
                raise StorageError(410, -77, "unknown or expired file handle")
            if time.monotonic() - handle.last_used > self.settings["storage.handle_ttl"]:
                self._release(handle_id=self.params["fh"])
                raise StorageError(410, -77, "the file handle expired")
            handle.last_used = time.monotonic()
            self._expire_handles()  # their locks no longer keep this handle from the file
            self._used_here(self.params["fh"], handle)
            return handle

    def _used_here(self, handle_id, handle):
        """The handle is used on this connection: its lock holds while the connection is open, and
        a lock that lapsed meanwhile is taken again where no other handle's lock conflicts (where
        one does, the handle goes on without it: that lock refuses what it refuses to others)."""
        handle.connections.add(id(self))
        handle.orphaned = None
        self.used_handles = getattr(self, "used_handles", set())
        self.used_handles.add(handle_id)
        if handle.lock_kind == 0:
            return
        entry = self.account.lock_entry_of(handle.key)
        if handle_id == entry["excl"] or handle_id in entry["shared"]:
            return
        if entry["excl"] is not None or handle.lock_kind == 2 and entry["shared"]:
            return
        if handle.lock_kind == 2:
            entry["excl"] = handle_id
        else:
            entry["shared"].add(handle_id)

    def finish(self):
        """The connection ended: the handles used on it and on no other open connection start their
        lock's grace."""
        try:
            super().finish()
        finally:
            account = getattr(self, "account", None)
            if account is not None and getattr(self, "used_handles", None):
                with account.lock:
                    now = time.monotonic()
                    for handle_id in self.used_handles:
                        handle = account.handles.get(handle_id)
                        if handle is None:
                            continue
                        handle.connections.discard(id(self))
                        if not handle.connections:
                            handle.orphaned = now

    def writable_handle(self):
        handle = self.handle_param()
        if not handle.writable:
            raise StorageError(403, -36, "the file is open for reading only")
        return handle


    # Operations ----------------------------------------------------------------------------

    def op_space(self):
        s = self.settings
        used = min(self.account.used() + s["storage.used"], UNLIMITED)
        self.ok({"quota": s["storage.quota"], "reserved": 0, "used": used})

    def _stat(self, path):
        try:
            return os.lstat(path)
        except FileNotFoundError:
            raise not_found("no such file or directory") from None
        except NotADirectoryError:
            raise not_found("a parent is not a directory") from None

    def op_stat(self):
        path, _parts = self.path_param()
        self.ok(stat_record(self._stat(path)))

    def op_list(self):
        path, _parts = self.path_param()
        if not stat.S_ISDIR(self._stat(path).st_mode):
            raise invalid("not a directory")
        cursor = self.params.get("cursor", "")
        limit = self.int_param("limit", DEFAULT_LIMIT, 1, MAX_LIMIT)
        names = sorted((n for n in os.listdir(path) if n.encode() > cursor.encode()), key=lambda n: n.encode())
        entries = []
        for name in names[:limit]:
            try:
                entries.append({"name": name, "stat": stat_record(os.lstat(os.path.join(path, name)))})
            except FileNotFoundError:
                pass
        self.ok({"entries": entries, "next": names[limit - 1] if len(names) > limit else None})

    def _parent_dir(self, parts, path):
        if not parts:
            raise invalid("the root cannot be changed")
        parent = os.path.dirname(path)
        if not os.path.isdir(parent):
            raise not_found("the parent directory does not exist")

    def op_mkdir(self):
        path, parts = self.path_param()
        with self.account.lock:
            self._parent_dir(parts, path)
            try:
                os.mkdir(path, 0o700)
            except FileExistsError:
                raise StorageError(409, -70, "the entry exists") from None
        self.ok()

    def op_rmdir(self):
        path, parts = self.path_param()
        with self.account.lock:
            self._parent_dir(parts, path)
            if not stat.S_ISDIR(self._stat(path).st_mode):
                raise invalid("not a directory")
            try:
                os.rmdir(path)
            except OSError:
                raise StorageError(409, -39, "the directory is not empty") from None
        self.ok()

    def op_unlink(self):
        path, parts = self.path_param()
        with self.account.lock:
            self._expire_handles()
            self._parent_dir(parts, path)
            if stat.S_ISDIR(self._stat(path).st_mode):
                raise invalid("is a directory")
            if self.account.exclusively_locked(path):
                raise StorageError(409, -20, "the file is locked")
            os.unlink(path)
        self.ok()

    def op_rename(self):
        source, source_parts = self.path_param("from")
        target, target_parts = self.path_param("to")
        with self.account.lock:
            self._expire_handles()
            self._parent_dir(source_parts, source)
            self._parent_dir(target_parts, target)
            source_stat = self._stat(source)
            if target_parts[:len(source_parts)] == source_parts:
                raise invalid("cannot move an entry into itself")
            if os.path.lexists(target):
                if stat.S_ISDIR(os.lstat(target).st_mode) or stat.S_ISDIR(source_stat.st_mode):
                    raise StorageError(409, -70, "the target exists")
                if self.account.exclusively_locked(target):
                    raise StorageError(409, -20, "the target is locked")
            if self.account.exclusively_locked(source):
                raise StorageError(409, -20, "the file is locked")
            os.rename(source, target)
        self.ok()

    def op_open(self):
        path, parts = self.path_param()
        flags = self.int_param("flags")
        if flags & ~0x102:
            raise invalid("unknown open flags 0x%x" % flags)
        writable = bool(flags & 0x2)
        account = self.account
        with account.lock:
            self._expire_handles()
            if len(account.handles) >= MAX_HANDLES:
                raise StorageError(429, -24, "too many open files")
            os_flags = (os.O_RDWR if writable else os.O_RDONLY) | os.O_NOFOLLOW | os.O_CLOEXEC
            if flags & 0x100:
                self._parent_dir(parts, path)
                os_flags |= os.O_CREAT
            elif not parts:
                raise invalid("is a directory")
            try:
                fd = os.open(path, os_flags, 0o600)
            except FileNotFoundError:
                raise not_found("no such file") from None
            except IsADirectoryError:
                raise invalid("is a directory") from None
            st = os.fstat(fd)
            if stat.S_ISDIR(st.st_mode):
                os.close(fd)
                raise invalid("is a directory")
            handle_id = secrets.token_hex(12)
            account.handles[handle_id] = Handle(fd, "/" + "/".join(parts), writable, (st.st_dev, st.st_ino))
            self._used_here(handle_id, account.handles[handle_id])
        self.record["fh"] = handle_id[:6] + "..."
        self.ok({"fh": handle_id, "size": st.st_size})

    def _expire_handles(self):
        """Releases the handles idle past storage.handle_ttl, with their locks, and lets the locks
        lapse of the handles none of whose connections has been open for storage.lock_grace (a
        client that died); under the account's lock, before any lock is looked at."""
        ttl = self.settings["storage.handle_ttl"]
        grace = self.settings["storage.lock_grace"]
        now = time.monotonic()
        for handle_id in [h for h, v in self.account.handles.items() if now - v.last_used > ttl]:
            self._release(handle_id)
        for handle_id, handle in self.account.handles.items():
            if handle.orphaned is not None and now - handle.orphaned > grace:
                self._drop_lock(handle_id, handle.key)

    def _release(self, handle_id):
        account = self.account
        handle = account.handles.pop(handle_id, None)
        if handle is None:
            return
        self._drop_lock(handle_id, handle.key)
        os.close(handle.fd)

    def _drop_lock(self, handle_id, key):
        """The file's lock entry without this handle's lock."""
        account = self.account
        entry = account.locks.get(key)
        if entry:
            if entry["excl"] == handle_id:
                entry["excl"] = None
            entry["shared"].discard(handle_id)
            if not entry["excl"] and not entry["shared"]:
                del account.locks[key]

    def _check_quota(self, handle, new_end):
        size = os.fstat(handle.fd).st_size
        growth = new_end - size
        quota = self.settings["storage.quota"]
        if growth > 0 and quota != UNLIMITED and \
                self.account.used() + self.settings["storage.used"] + growth > quota:
            raise StorageError(507, -300, "the quota is exceeded")

    def _not_locked_by_another(self, handle):
        """An exclusive lock keeps every other handle from reading and changing the file."""
        entry = self.account.locks.get(handle.key)
        if entry and entry["excl"] not in (None, self.params["fh"]):
            raise StorageError(409, -20, "the file is locked by another handle")

    def _check_end(self, end):
        if end > self.settings["storage.max_file_size"]:
            raise invalid("the file would be larger than the %d bytes the server keeps" %
                          self.settings["storage.max_file_size"])

    def op_read(self):
        handle = self.handle_param()
        offset = self.int_param("off", maximum=MAX_OFFSET)
        length = self.int_param("len", maximum=MAX_IO)
        if offset + length > MAX_OFFSET:
            raise invalid("the range ends past 2^63-1")
        with self.account.lock:
            self._not_locked_by_another(handle)
            size = os.fstat(handle.fd).st_size
            short = self.settings["storage.short_read"]
            if short >= 0:
                length = min(length, short)
            data = os.pread(handle.fd, min(length, size - offset), offset) if offset < size else b""
        self.ok_bytes(data, [("X-VXS-Size", str(size))])

    def op_write(self):
        handle = self.writable_handle()
        offset = self.int_param("off", maximum=MAX_OFFSET)
        with self.account.lock:
            self._not_locked_by_another(handle)
            if self.body:
                self._check_end(offset + len(self.body))
            self._check_quota(handle, offset + len(self.body))
            written = os.pwrite(handle.fd, self.body, offset)
        self.record["bytes"] = written
        self.ok({"written": written})

    def op_fstat(self):
        self.ok(stat_record(os.fstat(self.handle_param().fd)))

    def op_sync(self):
        os.fsync(self.handle_param().fd)
        self.ok()

    def op_trunc(self):
        handle = self.writable_handle()
        size = self.int_param("size", maximum=MAX_OFFSET)
        with self.account.lock:
            self._not_locked_by_another(handle)
            self._check_end(size)
            self._check_quota(handle, size)
            os.ftruncate(handle.fd, size)
        self.ok()

    def op_punch(self):
        handle = self.writable_handle()
        try:
            ranges = json.loads(self.body)
            if not isinstance(ranges, list) or not all(
                    isinstance(r, list) and len(r) == 2 and all(isinstance(v, int) and v >= 0 for v in r)
                    for r in ranges):
                raise ValueError
        except ValueError:
            raise invalid("body must be a JSON array of [offset, length] pairs") from None
        with self.account.lock:
            self._not_locked_by_another(handle)
            size = os.fstat(handle.fd).st_size
            for offset, length in ranges:
                end = min(offset + length, size)
                while offset < end:
                    chunk = min(end - offset, 1024 * 1024)
                    os.pwrite(handle.fd, bytes(chunk), offset)
                    offset += chunk
        self.ok()

    def op_lock(self):
        handle = self.handle_param()
        kind = self.int_param("kind", maximum=2)
        account = self.account
        handle_id = self.params["fh"]
        with account.lock:
            entry = account.locks.setdefault(handle.key, {"excl": None, "shared": set()})
            others_shared = entry["shared"] - {handle_id}
            other_excl = entry["excl"] not in (None, handle_id)
            if kind == 2 and (other_excl or others_shared) or kind == 1 and other_excl:
                raise StorageError(409, -20, "the file is locked by another handle")
            entry["shared"].discard(handle_id)
            if entry["excl"] == handle_id:
                entry["excl"] = None
            if kind == 1:
                entry["shared"].add(handle_id)
            elif kind == 2:
                entry["excl"] = handle_id
            handle.lock_kind = kind
        self.ok()

    def op_close(self):
        self.handle_param()
        with self.account.lock:
            self._release(self.params["fh"])
        self.ok()

    def op_notification(self):
        if self.url_path.endswith("/op/begin"):
            self.record["op"] = self.int_param("op", maximum=2**32 - 1)
        if self.url_path.endswith("/sysinfo"):
            try:
                json.loads(self.body)  # an empty body is no JSON value
            except ValueError:
                raise invalid("the system information is not JSON") from None
            self.record["bytes"] = len(self.body)
        self.ok()
