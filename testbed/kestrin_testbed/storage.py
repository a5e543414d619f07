"""The storage server: the storage protocol of storage_libs/PROTOCOL.md over HTTPS with client
certificates. Every path is confined to the account named by the verified client certificate;
data is kept in files, so reads return what was written."""

import json
import os
import secrets
import shutil
import stat
import threading
import time
import urllib.parse

from .config import UNLIMITED
from .httpd import Handler

MAX_IO = 16 * 1024 * 1024
MAX_PATH = 4096
MAX_NAME = 255
MAX_HANDLES = 256
DEFAULT_LIMIT = 1000
MAX_LIMIT = 10000
TEST_FILE = "TESTDATA.DAT"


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


class Account:
    def __init__(self, root):
        self.root = root
        self.lock = threading.RLock()
        self.handles = {}   # id -> Handle
        self.locks = {}     # (dev, ino) -> {"excl": id or None, "shared": set of ids}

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
        return self.locks.setdefault((st.st_dev, st.st_ino), {"excl": None, "shared": set()})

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
        self.lock_kind = 0
        self.last_used = time.monotonic()


class Store:
    """The accounts' storage under one folder of the testbed."""

    def __init__(self, base, settings):
        self.base = base
        self.settings = settings
        self.lock = threading.Lock()
        self.accounts = {}
        self.fail_count = 0
        os.makedirs(base, mode=0o700, exist_ok=True)
        self.apply(settings.snapshot())
        settings.on_change(self.apply)

    def _folder(self, user, subaccount):
        return os.path.join(self.base, urllib.parse.quote(user, safe="@.-_") + "::" +
                            urllib.parse.quote(subaccount, safe=".-_"))

    def account(self, user, subaccount):
        if user != self.settings["account.login"]:
            raise StorageError(403, -403, "no storage account for %r" % user)
        key = (user, subaccount)
        with self.lock:
            if key not in self.accounts:
                root = self._folder(user, subaccount)
                os.makedirs(root, mode=0o700, exist_ok=True)
                self.accounts[key] = Account(root)
            return self.accounts[key]

    def apply(self, changes):
        """Brings the main account's folder "1" and left-over test file in line with the settings."""
        self.fail_count = 0
        if not {"storage.folder_one", "storage.leftover", "account.login"} & set(changes):
            return
        s = self.settings
        account = self.account(s["account.login"], "0")
        with account.lock:
            one = os.path.join(account.root, "1")
            if s["storage.folder_one"]:
                os.makedirs(one, mode=0o700, exist_ok=True)
            elif os.path.isdir(one):
                shutil.rmtree(one)
            leftover = os.path.join(one, TEST_FILE)
            if s["storage.leftover"] and os.path.isdir(one):
                with open(leftover, "wb") as f:
                    f.write(b"left from an earlier run\n" * 100)
            elif not s["storage.leftover"] and os.path.exists(leftover):
                os.unlink(leftover)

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
            self.inject(name)
            getattr(self, "op_" + name)()
        except StorageError as e:
            self.record["rc"] = e.rc
            self.reply_json(e.http_status, {"rc": e.rc, "msg": str(e)})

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
            return handle

    def writable_handle(self):
        handle = self.handle_param()
        if not handle.writable:
            raise StorageError(403, -36, "the file is open for reading only")
        return handle

    def ok(self, value=None):
        self.reply_json(200, {} if value is None else value)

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
        self.record["fh"] = handle_id[:6] + "..."
        self.ok({"fh": handle_id, "size": st.st_size})

    def _expire_handles(self):
        ttl = self.settings["storage.handle_ttl"]
        now = time.monotonic()
        for handle_id in [h for h, v in self.account.handles.items() if now - v.last_used > ttl]:
            self._release(handle_id)

    def _release(self, handle_id):
        account = self.account
        handle = account.handles.pop(handle_id, None)
        if handle is None:
            return
        entry = account.locks.get(handle.key)
        if entry:
            if entry["excl"] == handle_id:
                entry["excl"] = None
            entry["shared"].discard(handle_id)
            if not entry["excl"] and not entry["shared"]:
                del account.locks[handle.key]
        os.close(handle.fd)

    def _check_quota(self, handle, new_end):
        size = os.fstat(handle.fd).st_size
        growth = new_end - size
        quota = self.settings["storage.quota"]
        if growth > 0 and quota != UNLIMITED and \
                self.account.used() + self.settings["storage.used"] + growth > quota:
            raise StorageError(507, -300, "the quota is exceeded")

    def op_read(self):
        handle = self.handle_param()
        offset = self.int_param("off", maximum=2**63 - 1)
        length = self.int_param("len", maximum=MAX_IO)
        self.reply(200, os.pread(handle.fd, length, offset), "application/octet-stream")

    def op_write(self):
        handle = self.writable_handle()
        offset = self.int_param("off", maximum=2**63 - 1)
        with self.account.lock:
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
        size = self.int_param("size", maximum=2**63 - 1)
        with self.account.lock:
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
