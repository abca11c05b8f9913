"""The HTTP side of the real binary: the server frame's own answers, the
intake of the request frame, request ids, the summary event and the
listener's start-up failures."""

import re
import socket
import time
import unittest

from gwtest import Gateway, Workdir, base_env, free_port, json_lines, run_to_exit, without_ts

TOKEN = "s3cret token"
PROFILES = """\
endpoints:
  - path: /hook
    profile: first
  - path: /other
    profile: first
  - path: /hook
    profile: second
profiles:
  first: {target_host: {path: host}, stdin_payload: x}
  second: {target_host: {path: host}, stdin_payload: x}
"""
DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                  r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                  r"\d\d:\d\d:\d\d GMT")
SUMMARY_KEYS = ["ts", "level", "logger", "msg", "request_id", "path", "status", "detail",
                "error", "profile", "target_host", "use_case", "dedup_key", "ssh_exit_code",
                "ssh_duration_ms", "output_bytes", "sinks_total", "sinks_failed",
                "duration_ms"]
AUTH = "Bearer " + TOKEN


def exchange(port, raw):
    """Sends `raw` bytes, closes the sending side, returns all that comes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                return b"".join(chunks)
            chunks.append(data)


def parse(raw):
    """(status line, [(name, value)], body) of an answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("iso-8859-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return lines[0], headers, body


def post(port, path, headers=(), body=b""):
    lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1"]
    lines += ["%s: %s" % h for h in headers]
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("iso-8859-1") + body
    return parse(exchange(port, raw))


class HttpFrameTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = Workdir()
        cls.work.write("token", "# the token\n  %s  \n" % TOKEN)
        cls.work.write("profiles.yaml", PROFILES)
        cls.port = free_port()
        env = base_env(cls.work, ORVIK_OPS_GATEWAY_LISTEN="127.0.0.1:%d" % cls.port,
                       ORVIK_OPS_GATEWAY_MAX_BODY_BYTES="64")
        cls.gw = Gateway(env, cwd=cls.work.path)
        cls.gw.wait_port(cls.port)
        cls.ids = 0

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.work.cleanup()

    def next_id(self):
        type(self).ids += 1
        return "req-%d" % self.ids

    def summary(self, request_id):
        return self.gw.wait_for(lambda e: e.get("msg") == "gateway_request_done"
                                and e.get("request_id") == request_id)

    def events_of(self, request_id):
        return [e for e in self.gw.events() if e.get("request_id") == request_id]

    def test_start_up_events(self):
        self.gw.wait_for(lambda e: e.get("msg") == "profiles loaded")
        events = [without_ts(e) for e in self.gw.events()[:2]]
        base = {"level": "INFO", "logger": "orvik_ops_gateway"}
        self.assertEqual(events, [
            dict(base, msg="listening", listen="127.0.0.1:%d" % self.port),
            dict(base, msg="profiles loaded", endpoints=2,
                 profiles_yaml=self.work.path + "/profiles.yaml"),
        ])

    def test_frame_answers_by_itself_without_a_log_line(self):
        cases = [
            (b"GET /hook HTTP/1.1\r\n\r\n", 501, True),
            (b"PUT /hook HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 501, True),
            (b"HEAD /hook HTTP/1.1\r\n\r\n", 501, False),
            (b"POST /hook HTTP/2.0\r\n\r\n", 505, True),
            (b"POST /hook HTTP/1.x\r\n\r\n", 400, True),
            (b"POST /hook\r\n\r\n", 400, True),
            (b"POST /" + b"a" * 65536 + b" HTTP/1.1\r\n\r\n", 414, True),
            (b"POST /hook HTTP/1.1\r\nX: " + b"v" * 65536 + b"\r\n\r\n", 431, True),
            (b"POST /hook HTTP/1.1\r\n" + b"A: b\r\n" * 101 + b"\r\n", 431, True),
        ]
        reasons = {400: "Bad Request", 414: "Request-URI Too Long",
                   431: "Request Header Fields Too Large", 501: "Not Implemented",
                   505: "HTTP Version Not Supported"}
        before = len(self.gw.lines())
        for raw, code, with_body in cases:
            with self.subTest(request=raw[:30]):
                status, headers, body = parse(exchange(self.port, raw))
                self.assertEqual(status, "HTTP/1.0 %d %s" % (code, reasons[code]))
                names = [h[0] for h in headers]
                self.assertEqual(names, ["Server", "Date", "Connection", "Content-Type",
                                         "Content-Length"])
                h = dict(headers)
                self.assertTrue(h["Server"].startswith("orvik-gateway "), h["Server"])
                self.assertRegex(h["Date"], DATE)
                self.assertEqual(h["Connection"], "close")
                self.assertTrue(h["Content-Type"].startswith("text/html"))
                if with_body:
                    self.assertEqual(int(h["Content-Length"]), len(body))
                    self.assertIn(str(code).encode(), body)
                else:
                    self.assertEqual(body, b"")
        # A POST afterwards: its two events are the only new lines.
        rid = self.next_id()
        post(self.port, "/nope", [("X-Request-Id", rid)])
        self.summary(rid)
        new = [e["msg"] for e in json_lines("\n".join(self.gw.lines()[before:]))]
        self.assertEqual(new, ["gateway_request_start", "gateway_request_done"])

    def test_intake(self):
        cases = [
            # path, headers, body, status, answer body (None: no body), detail, profile
            ("/nope", [], b"", 404, None, "not_found", ""),
            ("/hook?x=1", [("Authorization", AUTH)], b"", 404, None, "not_found", ""),
            ("/hook", [], b"{}", 401, b"unauthorized\n", "unauthorized", "second"),
            ("/hook", [("Authorization", "Basic " + TOKEN)], b"", 401, b"unauthorized\n",
             "unauthorized", "second"),
            ("/hook", [("Authorization", AUTH)], b"{}", 413, b"request too large\n",
             "request_too_large", "second"),
            ("/hook", [("Authorization", AUTH), ("Content-Length", "-1")], b"", 413,
             b"request too large\n", "request_too_large", "second"),
            ("/hook", [("Authorization", AUTH), ("Content-Length", "x")], b"", 413,
             b"request too large\n", "request_too_large", "second"),
            ("/hook", [("Authorization", AUTH), ("Content-Length", "65")], b"x" * 65, 413,
             b"request too large\n", "request_too_large", "second"),
            ("/other", [("Authorization", AUTH), ("Content-Length", "2")], b"[]", 400,
             b"invalid json\n", "invalid_json", "first"),
            ("/hook", [("Authorization", AUTH), ("Content-Length", "5")],
             b"\xef\xbb\xbf{}", 400, b"invalid json\n", "invalid_json", "second"),
            ("/hook", [("Authorization", AUTH), ("Content-Length", "3")], b"{,}", 400,
             b"invalid json\n", "invalid_json", "second"),
        ]
        for path, headers, body, code, answer, detail, profile in cases:
            with self.subTest(path=path, headers=headers, body=body):
                rid = self.next_id()
                status, got_headers, got_body = post(
                    self.port, path, headers + [("X-Request-Id", rid)], body)
                self.assertTrue(status.startswith("HTTP/1.0 %d " % code), status)
                names = [h[0] for h in got_headers]
                expected = ["Server", "Date", "X-Request-Id"]
                if answer is not None:
                    expected.append("Content-Type")
                self.assertEqual(names, expected)
                h = dict(got_headers)
                self.assertEqual(h["X-Request-Id"], rid)
                if answer is not None:
                    self.assertEqual(h["Content-Type"], "text/plain; charset=utf-8")
                self.assertEqual(got_body, answer or b"")
                s = self.summary(rid)
                self.assertEqual(list(s), SUMMARY_KEYS)
                self.assertEqual((s["level"], s["path"], s["status"], s["detail"], s["error"],
                                  s["profile"]),
                                 ("WARNING", path, code, detail, "", profile))
                self.assertEqual((s["ssh_exit_code"], s["ssh_duration_ms"], s["output_bytes"],
                                  s["sinks_total"], s["sinks_failed"]), (None, None, 0, 0, 0))
                self.assertEqual([e["msg"] for e in self.events_of(rid)],
                                 ["gateway_request_start", "gateway_request_done"])

    def test_a_valid_body_passes_intake(self):
        # Everything after intake belongs to request execution; here only
        # that the frame handed the request over.
        for length, body in [("64", b"{}" + b" " * 62), ("+2", b"{}"), ("10", b"{}")]:
            with self.subTest(length=length):
                rid = self.next_id()
                post(self.port, "/hook", [("Authorization", AUTH), ("Content-Length", length),
                                          ("X-Request-Id", rid)], body)
                s = self.summary(rid)
                self.assertNotIn(s["detail"], ["init", "not_found", "unauthorized",
                                               "request_too_large", "invalid_json"])
                self.assertEqual(s["profile"], "second")

    def test_request_ids(self):
        cases = [("  spaced id\t ", "spaced id"), ("caf\xe9", "caf\xe9")]
        for given, expected in cases:
            with self.subTest(given=given):
                status, headers, _ = post(self.port, "/nope", [("X-Request-Id", given)])
                self.assertEqual(dict(headers)["X-Request-Id"], expected)
                self.summary(expected)
        for headers in [[], [("X-Request-Id", "   ")]]:
            with self.subTest(headers=headers):
                _, got, _ = post(self.port, "/nope", headers)
                rid = dict(got)["X-Request-Id"]
                self.assertRegex(rid, r"^[0-9a-f]{32}$")
                self.summary(rid)
                self.assertEqual([e["msg"] for e in self.events_of(rid)],
                                 ["gateway_request_start", "gateway_request_done"])

    def test_token_header_cases(self):
        cases = [
            ("Bearer " + TOKEN, True),
            ("bearer " + TOKEN, True),
            ("BEARER  " + TOKEN, True),
            (" \tBearer \t" + TOKEN + "  ", True),
            ("Bearer\t" + TOKEN, False),
            ("Bearer " + TOKEN.upper(), False),
            ("Bearer s3cret\ttoken", False),
            ("Bearer", False),
            (TOKEN, False),
        ]
        for value, accepted in cases:
            with self.subTest(value=value):
                rid = self.next_id()
                status, _, _ = post(self.port, "/hook",
                                    [("Authorization", value), ("X-Request-Id", rid)])
                # Accepted requests go on to the length check (413).
                self.assertTrue(status.startswith("HTTP/1.0 %d" % (413 if accepted else 401)),
                                status)
        # Only the first Authorization header counts.
        status, _, _ = post(self.port, "/hook", [("Authorization", "Basic x"),
                                                 ("authorization", AUTH)])
        self.assertTrue(status.startswith("HTTP/1.0 401"), status)

    def test_leading_slashes_collapse(self):
        rid = self.next_id()
        status, _, _ = post(self.port, "//hook", [("Authorization", AUTH),
                                                  ("X-Request-Id", rid)])
        self.assertTrue(status.startswith("HTTP/1.0 413"), status)
        s = self.summary(rid)
        self.assertEqual((s["path"], s["profile"]), ("/hook", "second"))


class ListenFailureTest(unittest.TestCase):

    def setUp(self):
        self.work = Workdir()
        self.work.write("token", TOKEN + "\n")
        self.work.write("profiles.yaml", PROFILES)

    def tearDown(self):
        self.work.cleanup()

    def expect_status_1(self, listen):
        status, err = run_to_exit(base_env(self.work, ORVIK_OPS_GATEWAY_LISTEN=listen),
                                  cwd=self.work.path)
        self.assertEqual(status, 1, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 3, err)
        events = [without_ts(e) for e in json_lines("\n".join(lines[:2]))]
        self.assertEqual([e["msg"] for e in events], ["listening", "profiles loaded"])
        self.assertEqual(events[0]["listen"], listen)
        self.assertTrue(lines[2].startswith("orvik-gateway: "), lines[2])
        return lines[2]

    def test_bad_listen_settings(self):
        for listen in ["localhost:", "[::1:8443", "127.0.0.1:70000"]:
            with self.subTest(listen=listen):
                self.expect_status_1(listen)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            line = self.expect_status_1("127.0.0.1:%d" % taken.getsockname()[1])
            self.assertIn("Address already in use", line)

    def test_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        port = free_port()
        gw = Gateway(base_env(self.work, ORVIK_OPS_GATEWAY_LISTEN="[::1]:%d" % port),
                     cwd=self.work.path)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    with socket.create_connection(("::1", port), timeout=5) as s:
                        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                        self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 501 "))
                        break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
        finally:
            gw.stop()


if __name__ == "__main__":
    unittest.main()
