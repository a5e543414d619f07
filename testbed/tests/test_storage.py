"""The storage server: mutual TLS, the storage protocol, confinement, quota and locks."""

import http.client
import json
import os
import secrets
import shutil
import socket
import ssl
import tempfile
import time
import unittest
import urllib.parse

from support import CurlError, TestbedCase, curl, openssl

PROTO = "X-VXS-Proto: 1"


class StorageCase(TestbedCase):
    """Requests to the storage server with the account's certificate."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cert = cls.info["account_cert"]
        cls.tmp = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        super().setUp()
        # curl makes a connection of its own for each request, closed right after it: a lock
        # would lapse a grace after each request, while the case goes on using its handle.
        self.tb.set({"storage.lock_grace": 600})

    def call(self, method, operation, params=None, data=None, cert=None, headers=(PROTO,), request_id=None):
        """One request; a change (POST, PUT) carries a new request identifier unless one is given."""
        query = ("?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)) if params else ""
        if method != "GET":
            headers = tuple(headers) + ("X-VXS-Request: " + (request_id or secrets.token_hex(16)),)
        return curl(self.url("storage", "/vxs/1/" + operation + query), method=method, data=data,
                    cert=cert or self.cert, headers=headers, origin=None)

    def ok(self, method, operation, params=None, data=None):
        response = self.call(method, operation, params, data)
        self.assertEqual(response.status, 200, response.body)
        return response

    def rc(self, method, operation, params=None, data=None):
        response = self.call(method, operation, params, data)
        self.assertNotEqual(response.status, 200)
        return response.json()["rc"]

    def listing(self, path):
        return [(e["name"], e["stat"]["type"]) for e in self.ok("GET", "list", {"path": path}).json()["entries"]]

    def open(self, path, flags):
        return self.ok("POST", "open", {"path": path, "flags": flags}).json()["fh"]


class StorageTest(StorageCase):
    def test_a_reader_that_takes_a_long_answer_slowly_gets_all_of_it(self):
        # The server's idle time (1 s here) holds for each piece of an answer that waits to go out,
        # not for the whole answer: 16 MiB taken at 2 MiB a second (some 8 s, past what the
        # sockets' buffers hold) come whole.
        data = os.urandom(16 * 1024 * 1024)
        fh = self.open("/1/slow-reader", 0x102)
        for offset in range(0, len(data), 1024 * 1024):
            self.ok("PUT", "write", {"fh": fh, "off": offset}, data=data[offset:offset + 1024 * 1024])
        self.tb.set({"storage.idle_timeout": 1})
        query = urllib.parse.urlencode({"fh": fh, "off": 0, "len": len(data)})
        response = curl(self.url("storage", "/vxs/1/read?" + query), cert=self.cert, headers=[PROTO], origin=None,
                        extra=["--limit-rate", "2M"])
        self.assertEqual(response.status, 200)
        self.assertEqual(len(response.body), len(data))
        self.assertEqual(response.body, data)
        self.tb.set({"storage.idle_timeout": 60})
        self.ok("POST", "close", {"fh": fh})

    def test_refuses_clients_without_a_good_certificate(self):
        response = curl(self.url("storage", "/vxs/1/space"), headers=[PROTO], origin=None)
        self.assertEqual(response.status, 401)
        self.assertEqual(response.json()["rc"], -401)
        # A certificate of another CA does not get through the handshake.
        foreign_key = os.path.join(self.tmp, "foreign.key")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", foreign_key, "-subj",
                "/CN=1#user@kestrin.example::0", "-days", "1", "-out", os.path.join(self.tmp, "foreign.crt"))
        with open(os.path.join(self.tmp, "foreign.pem"), "wb") as f:
            for part in ("foreign.crt", "foreign.key"):
                with open(os.path.join(self.tmp, part), "rb") as g:
                    f.write(g.read())
        with self.assertRaises(CurlError):
            self.call("GET", "space", cert=os.path.join(self.tmp, "foreign.pem"))
        self.assertTrue(any(r.get("event") == "tls-failed" for r in self.requests("storage")))

    def test_root_holds_folder_one_and_space_is_reported(self):
        self.assertEqual(self.listing("/"), [("1", "dir")])
        self.assertEqual(self.ok("GET", "space").json(), {"quota": 2 * 1024**3, "reserved": 0, "used": 0})
        self.tb.set({"storage.quota": "unlimited", "storage.used": 1000})
        self.assertEqual(self.ok("GET", "space").json(), {"quota": 2**64 - 1, "reserved": 0, "used": 1000})
        record = self.requests("storage", path="/vxs/1/space")[0]
        self.assertEqual(record["identity"], {"user": "user@kestrin.example", "subaccount": "0"})
        self.assertNoProblems()

    def test_written_data_is_read_back(self):
        data = os.urandom(3 * 1024 * 1024 + 17)
        fh = self.open("/1/TESTDATA.DAT", 0x102)
        self.ok("POST", "lock", {"fh": fh, "kind": 2})
        for offset in range(0, len(data), 1024 * 1024):
            chunk = data[offset:offset + 1024 * 1024]
            written = self.ok("PUT", "write", {"fh": fh, "off": offset}, data=chunk).json()["written"]
            self.assertEqual(written, len(chunk))
        self.ok("POST", "sync", {"fh": fh})
        self.assertEqual(self.ok("GET", "fstat", {"fh": fh}).json()["size"], len(data))
        back = b""
        while len(back) < len(data) + 1:
            piece = self.ok("GET", "read", {"fh": fh, "off": len(back), "len": 4 * 1024 * 1024}).body
            if not piece:
                break
            back += piece
        self.assertEqual(back, data)
        self.ok("POST", "close", {"fh": fh})
        self.assertEqual(self.ok("GET", "stat", {"path": "/1/TESTDATA.DAT"}).json()["size"], len(data))
        self.assertEqual(self.ok("GET", "space").json()["used"], len(data))
        # A closed handle is gone.
        self.assertEqual(self.rc("GET", "read", {"fh": fh, "off": 0, "len": 1}), -77)

    def test_entry_operations(self):
        self.ok("POST", "mkdir", {"path": "/a"})
        self.assertEqual(self.rc("POST", "mkdir", {"path": "/a"}), -70)
        fh = self.open("/a/x", 0x102)
        self.ok("PUT", "write", {"fh": fh, "off": 0}, data=b"12345")
        self.ok("POST", "trunc", {"fh": fh, "size": 2})
        self.ok("POST", "close", {"fh": fh})
        self.assertEqual(self.rc("POST", "rmdir", {"path": "/a"}), -39)
        self.ok("POST", "rename", {"from": "/a/x", "to": "/a/y"})
        self.assertEqual(self.listing("/a"), [("y", "file")])
        self.assertEqual(self.ok("GET", "stat", {"path": "/a/y"}).json()["size"], 2)
        self.assertEqual(self.rc("GET", "stat", {"path": "/a/x"}), -8)
        self.assertEqual(self.rc("POST", "open", {"path": "/a/missing", "flags": 0}), -8)
        self.assertEqual(self.rc("POST", "unlink", {"path": "/a"}), -30)
        self.ok("POST", "unlink", {"path": "/a/y"})
        self.ok("POST", "rmdir", {"path": "/a"})

    def test_listing_pages_with_a_cursor(self):
        for name in ("c", "a", "b"):
            self.ok("POST", "close", {"fh": self.open("/1/" + name, 0x102)})
        first = self.ok("GET", "list", {"path": "/1", "limit": 2}).json()
        self.assertEqual([e["name"] for e in first["entries"]], ["a", "b"])
        self.assertEqual(first["next"], "b")
        rest = self.ok("GET", "list", {"path": "/1/", "limit": 2, "cursor": first["next"]}).json()
        self.assertEqual(([e["name"] for e in rest["entries"]], rest["next"]), (["c"], None))
        self.assertEqual(rest["entries"][0]["stat"]["mode"], 0o100644)

    def test_paths_never_leave_the_account(self):
        for path in ("/../x", "/1/../../x", "relative", "/a//b", "/./a", "/a\\b", "/a\x01", "/" + "n" * 256):
            with self.subTest(path=path):
                self.assertEqual(self.rc("GET", "stat", {"path": path}), -30)
        self.assertEqual(self.rc("POST", "rename", {"from": "/1", "to": "/../1"}), -30)
        self.assertEqual(self.rc("POST", "rmdir", {"path": "/"}), -30)

    def test_locks(self):
        first = self.open("/1/f", 0x102)
        second = self.open("/1/f", 2)
        self.ok("POST", "lock", {"fh": first, "kind": 2})
        self.assertEqual(self.rc("POST", "lock", {"fh": second, "kind": 1}), -20)
        self.assertEqual(self.rc("POST", "unlink", {"path": "/1/f"}), -20)
        self.ok("POST", "lock", {"fh": first, "kind": 1})
        self.ok("POST", "lock", {"fh": second, "kind": 1})
        self.assertEqual(self.rc("POST", "lock", {"fh": first, "kind": 2}), -20)
        self.ok("POST", "close", {"fh": second})
        self.ok("POST", "lock", {"fh": first, "kind": 2})
        self.ok("POST", "close", {"fh": first})
        self.ok("POST", "unlink", {"path": "/1/f"})

    def test_quota_and_read_only_handles(self):
        self.tb.set({"storage.quota": 10})
        fh = self.open("/1/q", 0x102)
        self.ok("PUT", "write", {"fh": fh, "off": 0}, data=b"0123456789")
        self.assertEqual(self.rc("PUT", "write", {"fh": fh, "off": 10}, data=b"x"), -300)
        self.ok("PUT", "write", {"fh": fh, "off": 0}, data=b"abc")  # rewriting needs no space
        self.ok("POST", "close", {"fh": fh})
        reader = self.open("/1/q", 0)
        self.assertEqual(self.rc("PUT", "write", {"fh": reader, "off": 0}, data=b"x"), -36)
        self.assertEqual(self.ok("GET", "read", {"fh": reader, "off": 0, "len": 100}).body, b"abc3456789")
        self.ok("POST", "close", {"fh": reader})

    def test_protocol_header_is_required_and_logged(self):
        response = self.call("GET", "space", headers=())
        self.assertEqual(response.json()["rc"], -30)
        self.assertProblem("X-VXS-Proto")
        self.call("GET", "space", headers=("X-VXS-Proto: 2",))
        self.assertEqual(self.requests("storage", count=2)[-1]["headers"]["X-VXS-Proto"], "2")

    def test_folder_one_leftover_and_failure_switches(self):
        self.tb.set({"storage.folder_one": False})
        self.assertEqual(self.listing("/"), [])
        self.tb.set({"storage.folder_one": True, "storage.leftover": True})
        self.assertEqual(self.listing("/1"), [("TESTDATA.DAT", "file")])
        self.tb.set({"storage.fail_op": "write", "storage.fail_rc": -5, "storage.fail_after": 1})
        fh = self.open("/1/w", 0x102)
        self.ok("PUT", "write", {"fh": fh, "off": 0}, data=b"a")
        response = self.call("PUT", "write", {"fh": fh, "off": 1}, data=b"b")
        self.assertEqual((response.status, response.json()["rc"]), (500, -5))
        self.ok("POST", "close", {"fh": fh})

    def test_notifications(self):
        self.ok("POST", "op/begin", {"op": 1}, data=b"")
        self.ok("POST", "sysinfo", data=json.dumps({"os": "linux"}))
        for data in (b"{", b""):
            self.assertEqual(self.rc("POST", "sysinfo", data=data), -30)
        self.assertEqual(self.rc("POST", "op/begin", data=b""), -30)  # the operation is required
        self.assertEqual([r.get("op") for r in self.requests("storage", count=2, path="/vxs/1/op/begin")], [1, None])

    def test_a_repeated_request_identifier_gets_the_first_answer_and_changes_nothing(self):
        request_id = secrets.token_hex(16)
        self.assertEqual(self.call("POST", "mkdir", {"path": "/1/once"}, request_id=request_id).status, 200)
        # The repeat is not applied again (a second mkdir would answer -70): the first answer.
        again = self.call("POST", "mkdir", {"path": "/1/once"}, request_id=request_id)
        self.assertEqual((again.status, again.json()), (200, {}))
        # Each record comes just after its answer: wait for both, the repeat's among them.
        self.assertEqual([bool(r.get("repeat")) for r in self.requests("storage", count=2)][:2].count(True), 1)
        self.assertEqual(self.rc("POST", "mkdir", {"path": "/1/once"}), -70)  # a new identifier
        # A write repeated: the same answer, the bytes written once; the identifier of another
        # request is refused.
        fh = self.open("/1/w", 0x102)
        write_id = secrets.token_hex(16)
        for _ in range(2):
            response = self.call("PUT", "write", {"fh": fh, "off": 0}, data=b"abc", request_id=write_id)
            self.assertEqual(response.json(), {"written": 3})
        reused = self.call("PUT", "write", {"fh": fh, "off": 3}, data=b"abc", request_id=write_id)
        self.assertEqual(reused.json()["rc"], -30)
        self.assertEqual(self.ok("GET", "fstat", {"fh": fh}).json()["size"], 3)
        # A failure is kept as well: a repeated close of a closed handle answers like the first.
        close_id = secrets.token_hex(16)
        self.assertEqual(self.call("POST", "close", {"fh": fh}, request_id=close_id).status, 200)
        self.assertEqual(self.call("POST", "close", {"fh": fh}, request_id=close_id).status, 200)
        self.assertEqual(self.rc("POST", "close", {"fh": fh}), -77)
        self.assertNoProblems()

    def test_request_identifiers_are_required_on_changes_only(self):
        response = self.call("POST", "mkdir", {"path": "/1/x"}, request_id="ABC")
        self.assertEqual(response.json()["rc"], -30)
        self.assertProblem("X-VXS-Request")
        self.assertEqual(self.rc("GET", "stat", {"path": "/1/x"}), -8)  # nothing was made
        curl(self.url("storage", "/vxs/1/mkdir?path=%2F1%2Fy"), method="POST", cert=self.cert,
             headers=(PROTO,), origin=None)
        self.assertProblem("POST without X-VXS-Request")

    def test_an_expired_handle_leaves_no_lock_behind(self):
        owner = self.open("/1/x", 0x102)
        self.ok("POST", "lock", {"fh": owner, "kind": 2})
        self.assertEqual(self.rc("POST", "rename", {"from": "/1/x", "to": "/1/z"}), -20)
        self.tb.set({"storage.handle_ttl": 0})  # every handle is idle past it from now on
        # No open comes first: the rename itself finds the expired handle's lock released.
        self.ok("POST", "rename", {"from": "/1/x", "to": "/1/z"})
        self.ok("POST", "unlink", {"path": "/1/z"})
        self.assertEqual(self.rc("POST", "lock", {"fh": owner, "kind": 0}), -77)

    def test_a_lock_lapses_a_grace_after_the_last_connection_its_handle_was_used_on_closed(self):
        # The owner's handle is opened and locked on a connection of its own, kept open as a client
        # that lives keeps it: its lock holds past the grace. Once that connection closed (as a
        # killed client's system closes it) the lock holds for the grace, then lapses: the file can
        # be removed.
        self.tb.set({"storage.lock_grace": 2})
        context = ssl.create_default_context(cafile=os.environ["KESTRIN_TESTBED_CA"])
        context.load_cert_chain(self.cert)
        owner_connection = http.client.HTTPSConnection(self.info["services"]["storage"]["host"], 443,
                                                       context=context)

        def owner_call(operation, params):
            query = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
            owner_connection.request("POST", "/vxs/1/%s?%s" % (operation, query),
                                     headers={"X-VXS-Proto": "1", "X-VXS-Request": secrets.token_hex(16),
                                              "Content-Length": "0"})
            response = owner_connection.getresponse()
            body = json.loads(response.read())
            self.assertEqual(response.status, 200, body)
            return body

        try:
            owner = owner_call("open", {"path": "/1/held", "flags": 0x102})["fh"]
            owner_call("lock", {"fh": owner, "kind": 2})
            time.sleep(3)  # past the grace, the connection open
            self.assertEqual(self.rc("POST", "unlink", {"path": "/1/held"}), -20)
        finally:
            owner_connection.close()
        closed = time.monotonic()
        while self.call("POST", "unlink", {"path": "/1/held"}).status != 200:
            self.assertLess(time.monotonic() - closed, 60)
            time.sleep(0.1)
        self.assertGreaterEqual(time.monotonic() - closed, 2)
        self.ok("POST", "close", {"fh": owner})  # the handle itself lives on

    def test_a_lapsed_lock_is_taken_back_by_its_handle_unless_another_holds_the_file(self):
        self.tb.set({"storage.lock_grace": 0})  # a lock lapses once its request's connection closed
        owner = self.open("/1/x", 0x102)
        other = self.open("/1/x", 2)
        self.ok("POST", "lock", {"fh": owner, "kind": 2})
        # Lapsed (once the server has seen the owner's connection close): another handle may lock
        # the file, and the owner's data calls meet that lock.
        started = time.monotonic()
        while self.call("POST", "lock", {"fh": other, "kind": 2}).status != 200:
            self.assertLess(time.monotonic() - started, 30)
            time.sleep(0.05)
        self.tb.set({"storage.lock_grace": 600})  # from here on the locks hold
        self.assertEqual(self.rc("PUT", "write", {"fh": owner, "off": 0}, data=b"lost"), -20)
        self.ok("POST", "lock", {"fh": other, "kind": 0})
        # Nothing conflicts any more: the owner's next call takes its lock back, which keeps the other
        # handle from the data.
        self.ok("PUT", "write", {"fh": owner, "off": 0}, data=b"keep")
        self.assertEqual(self.rc("PUT", "write", {"fh": other, "off": 0}, data=b"lost"), -20)
        self.assertEqual(self.ok("GET", "read", {"fh": owner, "off": 0, "len": 4}).body, b"keep")

    def test_an_exclusive_lock_keeps_other_handles_from_the_data(self):
        owner = self.open("/1/x", 0x102)
        other = self.open("/1/x", 2)
        self.ok("PUT", "write", {"fh": owner, "off": 0}, data=b"keep")
        self.ok("POST", "lock", {"fh": owner, "kind": 2})
        self.assertEqual(self.rc("PUT", "write", {"fh": other, "off": 0}, data=b"lost"), -20)
        self.assertEqual(self.rc("GET", "read", {"fh": other, "off": 0, "len": 4}), -20)
        self.assertEqual(self.rc("POST", "trunc", {"fh": other, "size": 0}), -20)
        self.assertEqual(self.rc("POST", "punch", {"fh": other}, data=b"[[0, 4]]"), -20)
        self.assertEqual(self.ok("GET", "read", {"fh": owner, "off": 0, "len": 4}).body, b"keep")
        self.ok("POST", "lock", {"fh": owner, "kind": 0})
        self.ok("PUT", "write", {"fh": other, "off": 0}, data=b"next")
        self.assertEqual(self.ok("GET", "read", {"fh": owner, "off": 0, "len": 4}).body, b"next")

    def test_offsets_out_of_range_are_refused_with_a_result_code(self):
        self.tb.set({"storage.quota": "unlimited"})
        fh = self.open("/1/far", 0x102)
        self.ok("PUT", "write", {"fh": fh, "off": 0}, data=b"ab")
        for method, operation, params, data in (
                ("POST", "trunc", {"size": 2**62}, None),
                ("PUT", "write", {"off": 2**63 - 2}, b"xy"),
                ("PUT", "write", {"off": 2**63 - 1}, b"x"),
                ("GET", "read", {"off": 2**63 - 1, "len": 1}, None),
                ("GET", "read", {"off": 2**63, "len": 0}, None),
                ("POST", "trunc", {"size": 2**63}, None)):
            with self.subTest(operation=operation, params=params):
                response = self.call(method, operation, dict(params, fh=fh), data=data)
                self.assertEqual((response.status, response.json()["rc"]), (400, -30))
        self.assertEqual(self.ok("GET", "fstat", {"fh": fh}).json()["size"], 2)
        # At 2^63-1 nothing is left to read; the largest file size is a bound of its own.
        self.assertEqual(self.ok("GET", "read", {"fh": fh, "off": 2**63 - 1, "len": 0}).body, b"")
        self.tb.set({"storage.max_file_size": 1024})
        self.ok("POST", "trunc", {"fh": fh, "size": 1024})
        self.assertEqual(self.rc("POST", "trunc", {"fh": fh, "size": 1025}), -30)
        self.ok("PUT", "write", {"fh": fh, "off": 1023}, data=b"z")
        self.assertEqual(self.rc("PUT", "write", {"fh": fh, "off": 1024}, data=b"z"), -30)
        self.assertEqual(self.ok("GET", "fstat", {"fh": fh}).json()["size"], 1024)

    def test_read_answers_give_the_file_size_and_may_be_made_short(self):
        fh = self.open("/1/r", 0x102)
        self.ok("PUT", "write", {"fh": fh, "off": 0}, data=b"0123456789")
        response = self.ok("GET", "read", {"fh": fh, "off": 4, "len": 100})
        self.assertEqual((response.body, response.header("X-VXS-Size")), (b"456789", "10"))
        self.tb.set({"storage.short_read": 3})
        response = self.ok("GET", "read", {"fh": fh, "off": 2, "len": 5})
        self.assertEqual((response.body, response.header("X-VXS-Size")), (b"234", "10"))

    def test_hostile_answers(self):
        for mode, expected in (("deep", b"[" * 1001 + b"]" * 1001), ("not-object", b"[]"),
                               ("rc-zero", b'{"rc": 0, "msg": "done"}'), ("truncated", b'{"quota": 2147')):
            with self.subTest(mode=mode):
                self.tb.set({"storage.bad_answer": mode, "storage.bad_answer_status": 500})
                response = self.call("GET", "space")
                self.assertEqual(response.status, 500)
                self.assertEqual(response.body[:len(expected)], expected)
        self.tb.set({"storage.bad_answer": "wrong-types", "storage.bad_answer_status": 0})
        self.assertEqual(self.call("GET", "space").json()["quota"], "1")
        self.tb.set({"storage.bad_answer_op": "stat"})  # the other operations answer as they should
        self.assertEqual(self.call("GET", "space").json()["quota"], 2 * 1024**3)
        self.assertEqual(self.call("GET", "stat", {"path": "/1"}).json()["mode"], "16877")
        self.tb.set({"storage.bad_answer": "pad:1000", "storage.bad_answer_op": ""})
        response = self.call("GET", "space")
        self.assertEqual((response.status, len(response.body)), (200, 1000))
        self.assertEqual(response.json()["quota"], 2 * 1024**3)

    def test_lost_answers_and_cut_connections(self):
        # The answer of the first mkdir is lost, the directory made; its repeat is answered.
        self.tb.set({"storage.drop_answer_op": "mkdir"})
        request_id = secrets.token_hex(16)
        with self.assertRaises(CurlError):
            self.call("POST", "mkdir", {"path": "/1/lost"}, request_id=request_id)
        self.assertEqual(self.ok("GET", "stat", {"path": "/1/lost"}).json()["type"], "dir")
        self.assertEqual(self.call("POST", "mkdir", {"path": "/1/lost"}, request_id=request_id).status, 200)
        self.assertEqual(self.rc("POST", "mkdir", {"path": "/1/lost"}), -70)  # lost once only
        # Two connections are cut before their first request is applied; the third gets through.
        self.tb.set({"storage.drop_answer_op": "", "storage.cut_connections": 2})
        for _ in range(2):
            with self.assertRaises(CurlError):
                self.call("POST", "mkdir", {"path": "/1/cut"})
        self.assertEqual(self.rc("GET", "stat", {"path": "/1/cut"}), -8)
        self.ok("POST", "mkdir", {"path": "/1/cut"})
        # A handshake cut after the client's hello: no alert, no answer; the next one completes.
        self.tb.set({"storage.cut_connections": 0, "storage.reset_handshakes": 1})
        with self.assertRaises(CurlError) as cut:
            self.call("GET", "space")
        self.assertIn(cut.exception.code, (35, 56))  # the TLS connection failed, or its reading
        self.ok("GET", "space")
        # Cut when the client's certificate arrives: no alert either, and no answer.
        self.tb.set({"storage.reset_handshakes": 0, "storage.reset_after_certificate": 1})
        with self.assertRaises(CurlError) as cut:
            self.call("GET", "space")
        self.assertIn(cut.exception.code, (35, 52, 56))
        self.assertEqual(self.requests("storage", path="/vxs/1/space", count=2)[-1].get("status"), 200)
        self.ok("GET", "space")

    def test_speaks_tls_1_2_at_most_when_asked(self):
        def space(minimum):
            return curl(self.url("storage", "/vxs/1/space"), cert=self.cert, headers=(PROTO,), origin=None,
                        extra=(minimum,))
        self.assertEqual(space("--tlsv1.3").status, 200)
        self.tb.set({"storage.tls_max": "1.2"})
        with self.assertRaises(CurlError) as refused:
            space("--tlsv1.3")  # a client that wants 1.3 at least finds no common version
        self.assertEqual(refused.exception.code, 35)
        self.assertEqual(space("--tlsv1.2").status, 200)  # same certificate, same answers
        self.tb.set({"storage.tls_max": ""})
        self.assertEqual(space("--tlsv1.3").status, 200)

    def test_answers_cut_in_mid_body_sizes_and_trailing_bytes(self):
        fh = self.open("/1/s", 0x102)
        self.ok("PUT", "write", {"fh": fh, "off": 0}, data=b"abcd")
        # A read answer's size replaced, or moved into an interim answer before the final one.
        self.tb.set({"storage.size_header": "12abc"})
        response = self.ok("GET", "read", {"fh": fh, "off": 0, "len": 10})
        self.assertEqual((response.body, response.header("X-VXS-Size")), (b"abcd", "12abc"))
        self.tb.set({"storage.size_header": "", "storage.interim_size": "12"})
        response = curl(self.url("storage", "/vxs/1/read?fh=%s&off=0&len=10" % fh), cert=self.cert, headers=[PROTO],
                        origin=None, extra=["-i"])
        self.assertEqual(response.status, 200)
        self.assertIsNone(response.header("X-VXS-Size"))  # not in the final answer
        self.assertTrue(response.body.startswith(b"HTTP/1.1 102 Processing\r\nX-VXS-Size: 12\r\n\r\n"),
                        response.body[:60])
        self.assertTrue(response.body.endswith(b"\r\n\r\nabcd"), response.body)
        self.tb.set({"storage.interim_size": ""})
        # A JSON answer with bytes after the object.
        self.tb.set({"storage.bad_answer": "trailing", "storage.bad_answer_op": "space"})
        self.assertEqual(self.call("GET", "space").body[-3:], b" {}")
        self.tb.set({"storage.bad_answer": ""})
        # Answers of one operation cut off in mid-body: the whole length announced, half sent.
        self.tb.set({"storage.cut_answer_op": "read"})
        with self.assertRaises(CurlError) as cut:
            self.call("GET", "read", {"fh": fh, "off": 0, "len": 10})
        self.assertEqual(cut.exception.code, 18)  # transfer closed with bytes remaining
        self.assertEqual(self.requests("storage", path="/vxs/1/read", event="answer-cut")[-1]["status"], 200)
        self.ok("GET", "space")  # the other operations are answered whole
        self.tb.set({"storage.cut_answer_op": ""})
        self.assertEqual(self.ok("GET", "read", {"fh": fh, "off": 0, "len": 10}).body, b"abcd")


class FaultProxyTest(StorageCase):
    """The storage fault proxy relays to the storage server (TLS end to end, under its own name)
    and cuts, stalls or slows the connections as its settings say."""

    def faulty(self, operation, data=None, timeout=None):
        url = "https://%s/vxs/1/%s" % (self.info["services"]["faults"]["host"], operation)
        headers = (PROTO,) if data is None else (PROTO, "X-VXS-Request: " + secrets.token_hex(16))
        return curl(url, method="GET" if data is None else "PUT", data=data, cert=self.cert, headers=headers,
                    origin=None, **({"timeout": timeout} if timeout else {}))

    def test_relays_to_the_storage_server(self):
        response = self.faulty("space")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.json()["quota"], 2 * 1024**3)
        relayed = self.requests("faults")[-1]
        self.assertNotIn("event", relayed)
        self.assertGreater(relayed["up"], 1000)

    def test_cuts_a_connection_at_a_byte_count_up_the_given_times(self):
        self.tb.set({"faults.cut_up_at": 300, "faults.cut_times": 2})
        for _ in range(2):
            with self.assertRaises(CurlError) as cut:
                self.faulty("space")
            self.assertIn(cut.exception.code, (35, 52, 56))  # no TLS alert: a failed handshake or read
        self.assertEqual(self.faulty("space").status, 200)  # the third passes
        cuts = [r for r in self.requests("faults", count=3) if r.get("event") == "cut"]
        self.assertEqual([r["up"] for r in cuts], [300, 300])

    def test_stalls_a_connection_after_a_byte_count_up(self):
        fh = self.open("/1/stall", 0x102)
        self.tb.set({"faults.stall_up_after": 100000, "faults.stall_hold": 4})
        with self.assertRaises(CurlError) as stalled:
            self.faulty("write?fh=%s&off=0" % fh, data=b"x" * 1000000, timeout=2)
        self.assertEqual(stalled.exception.code, 28)  # curl's own time-out: nothing moved
        record = self.requests("faults", event="stalled")[-1]
        self.assertEqual(record["up"], 100000)
        self.assertEqual(self.requests("faults", event="stall-ended")[-1]["up"], 100000)  # held 4 s, then reset
        self.assertEqual(self.ok("GET", "fstat", {"fh": fh}).json()["size"], 0)  # the write never arrived
        # Once only: the next connection passes.
        self.assertEqual(self.faulty("write?fh=%s&off=0" % fh, data=b"y" * 1000).status, 200)

    def test_replaces_the_servers_bytes_with_junk_after_a_byte_count_up(self):
        self.tb.set({"faults.junk_down_after_up": 300, "faults.junk_times": 1})
        with self.assertRaises(CurlError) as junk:
            self.faulty("space")
        # The server's hello replaced by a record the client cannot read: the handshake fails.
        self.assertIn(junk.exception.code, (35, 56))
        record = self.requests("faults", event="junk")[-1]
        self.assertGreaterEqual(record["up"], 300)  # the client's hello went up whole first
        self.assertEqual(self.faulty("space").status, 200)  # once only: the next connection passes

    def test_resets_every_open_connection_on_demand(self):
        # Two connections kept open after their answers, idle: both reset at once, the next one
        # relayed as before.
        service = self.info["services"]["faults"]
        context = ssl.create_default_context()
        context.load_cert_chain(self.cert)
        kept = []
        for _ in range(2):
            connection = http.client.HTTPSConnection(service["host"], context=context, timeout=10)
            self.addCleanup(connection.close)
            connection.request("GET", "/vxs/1/space", headers={"X-VXS-Proto": "1"})
            self.assertEqual(connection.getresponse().read()[:1], b"{")
            kept.append(connection)
        self.assertEqual(self.tb.cut_faults(), 2)
        for connection in kept:
            # Reset, not closed: the kernel's state of the connection is TCP_CLOSE (7), not
            # CLOSE_WAIT as after the peer's FIN.
            self.assertEqual(connection.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0], 7)
        self.assertEqual([r["event"] for r in self.requests("faults", count=2)], ["cut-now", "cut-now"])
        self.assertEqual(self.tb.cut_faults(), 0)  # none open now
        self.assertEqual(self.faulty("space").status, 200)

    def test_a_slow_link_still_carries_everything(self):
        fh = self.open("/1/slow", 0x102)
        self.tb.set({"faults.up_rate": 65536})
        self.assertEqual(self.faulty("write?fh=%s&off=0" % fh, data=b"z" * 100000).json()["written"], 100000)
        self.assertEqual(self.ok("GET", "fstat", {"fh": fh}).json()["size"], 100000)


if __name__ == "__main__":
    unittest.main()
