"""The post-action stage through the real binary: a fake `ssh` on PATH
stands in for the remote run; an exec sink writes a file and a webhook sink
posts to a loopback receiver started here."""

import http.client
import http.server
import json
import os
import threading
import unittest

from gwtest import Gateway, Workdir, base_env, free_port

FAKE_SSH = """\
#!/bin/sh
event=$(cat)
printf 'remote says %s\\n' "$event"
case "$event" in exit-*) exit "${event#exit-}" ;; esac
exit 0
"""

PROFILES = """\
endpoints:
  - path: /hook
    profile: relay
profiles:
  relay:
    target_host: {path: host}
    use_case: {path: use_case}
    stdin_payload: {path: event}
    dedup_key: {path: key}
    ctx_vars:
      team: {const: db}
    output:
      sinks:
        - type: exec
          command: [sh, -c, 'cat > "$0"', "%(sink_file)s"]
          stdin: "${ctx.target_host}|${ctx.use_case}|${ctx.orvik_ops_exit_code}|${ctx.team}|${ctx.orvik_ops_output}"
        - type: webhook
          url: "http://127.0.0.1:%(port)d/${urlenc:in.route}?k=${urlenc:ctx.dedup_key}"
          headers:
            Content-Type: application/json
            X-Token: "${file.%(secret)s}"
          body: '{"out": "${json_escape:ctx.orvik_ops_output}", "exit": "${ctx.orvik_ops_exit_code}"}'
          timeout_seconds: 5
"""


class Receiver(http.server.BaseHTTPRequestHandler):
    """Records each request; answers 201 "created" or, for /fail, 500 "nope"."""
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Receiver.received.append((self.path, dict(self.headers), body))
        status, text = (500, b"nope") if self.path.startswith("/fail") else (201, b"created")
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


def post(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/hook", body=json.dumps(body).encode(),
                     headers={"Authorization": "Bearer sink-token"})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


class SinksTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=cls.receiver.serve_forever, daemon=True).start()
        cls.work = Workdir()
        cls.work.write("token", "sink-token\n")
        cls.work.write("bin/ssh", FAKE_SSH, mode=0o755)
        secret = cls.work.write("secrets/token", "# ticket token\n  t0ken  \n")
        cls.sink_file = os.path.join(cls.work.path, "sink.out")
        cls.work.write("profiles.yaml", PROFILES % {
            "sink_file": cls.sink_file, "port": cls.receiver.server_address[1],
            "secret": secret})
        cls.port = free_port()
        env = base_env(
            cls.work,
            PATH=os.path.join(cls.work.path, "bin") + os.pathsep + os.environ["PATH"],
            ORVIK_OPS_GATEWAY_LISTEN="127.0.0.1:%d" % cls.port,
            ORVIK_OPS_GATEWAY_TARGETS_ALLOW_CIDRS="127.0.0.0/8",
            ORVIK_OPS_GATEWAY_TEMPLATE_FILE_ALLOW_PREFIXES=os.path.join(cls.work.path, "secrets"),
            ORVIK_OPS_GATEWAY_LOG_LEVEL="DEBUG",
            http_proxy=None, HTTP_PROXY=None, no_proxy=None, NO_PROXY=None)
        cls.gw = Gateway(env, cwd=cls.work.path)
        cls.gw.wait_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.gw.proc.stderr.close()
        cls.receiver.shutdown()
        cls.receiver.server_close()
        cls.work.cleanup()

    def summary(self, request_id):
        return self.gw.wait_for(lambda e: e.get("msg") == "gateway_request_done"
                                and e.get("request_id") == request_id)

    def test_sinks_pass_the_result_on(self):
        Receiver.received.clear()
        status, headers, body = post(self.port, {
            "host": "127.0.0.1", "use_case": "disk", "event": "hi", "key": "a b",
            "route": "ok"})
        self.assertEqual((status, body), (200, b"remote says hi\n"))
        self.assertEqual(headers["X-Exit-Code"], "0")
        with open(self.sink_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), "127.0.0.1|disk||db|remote says hi\n")
        self.assertEqual(len(Receiver.received), 1)
        path, got_headers, got_body = Receiver.received[0]
        self.assertEqual(path, "/ok?k=a%20b")
        self.assertEqual(got_headers["X-Token"], "t0ken")
        self.assertEqual(got_headers["Content-Type"], "application/json")
        self.assertEqual(json.loads(got_body), {"out": "remote says hi\n", "exit": ""})
        s = self.summary(headers["X-Request-Id"])
        self.assertEqual((s["level"], s["detail"], s["sinks_total"], s["sinks_failed"]),
                         ("INFO", "ok", 2, 0))
        done = [e for e in self.gw.events() if e.get("msg") == "sink_done"
                and e.get("request_id") == headers["X-Request-Id"]]
        self.assertEqual([e["params"] for e in done], [
            {"argv": ["sh", "-c", 'cat > "$0"', self.sink_file], "stdin_bytes": len("127.0.0.1|disk||db|remote says hi\n")},
            {"url": "http://127.0.0.1:%d/ok?k=a%%20b" % self.receiver.server_address[1],
             "meth": "POST", "body_bytes": len(got_body)}])
        self.assertNotIn("t0ken", "\n".join(self.gw.lines()))

    def test_a_failed_sink_answers_502(self):
        status, headers, body = post(self.port, {
            "host": "127.0.0.1", "use_case": "disk", "event": "exit-3", "key": "k",
            "route": "fail"})
        self.assertEqual(status, 502)
        self.assertEqual(body, b"sink failed: http 500: nope\n")
        self.assertEqual(headers["X-Exit-Code"], "3")
        with open(self.sink_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), "127.0.0.1|disk|3|db|remote says exit-3\n")
        rid = headers["X-Request-Id"]
        s = self.summary(rid)
        self.assertEqual((s["level"], s["status"], s["detail"], s["error"],
                          s["sinks_total"], s["sinks_failed"]),
                         ("ERROR", 502, "sink_failed", "http 500: nope", 2, 1))
        failed = [e for e in self.gw.events() if e.get("msg") == "sink_failed"]
        self.assertEqual([{k: v for k, v in e.items() if k != "ts"} for e in failed
                          if e["request_id"] == rid],
                         [{"level": "ERROR", "logger": "orvik_ops_gateway",
                           "msg": "sink_failed", "request_id": rid, "path": "/hook",
                           "profile": "relay", "target_host": "127.0.0.1",
                           "use_case": "disk", "errors": "http 500: nope"}])


if __name__ == "__main__":
    unittest.main()
