"""End to end: the gateway runs the real OpenSSH client against a real sshd
on 127.0.0.1, whose forced command is a stand-in orvik-ops (sshd_fixture)."""

import http.client
import json
import os
import unittest

import sshd_fixture
from gwtest import Gateway, Workdir, base_env, free_port

PROFILES = """\
endpoints:
  - path: /hook
    profile: remote
profiles:
  remote:
    target_host: {path: host}
    use_case: {path: use_case}
    stdin_payload: {path: event}
"""


def post(port, body, path="/hook", token="e2e-token"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        data = json.dumps(body).encode()
        conn.request("POST", path, body=data,
                     headers={"Authorization": "Bearer " + token,
                              "Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


@unittest.skipUnless(sshd_fixture.available(), "OpenSSH server or client missing")
class SshEndToEndTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sshd = sshd_fixture.Sshd().start()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()

    def setUp(self):
        self.work = Workdir()
        self.work.write("profiles.yaml", PROFILES)
        self.work.write("token", "e2e-token\n")
        self.gateways = []

    def tearDown(self):
        for g in self.gateways:
            g.stop()
            g.proc.stderr.close()
        self.work.cleanup()

    def start_gateway(self, known_hosts, connect="20", command="60"):
        port = free_port()
        env = base_env(
            self.work,
            ORVIK_OPS_GATEWAY_LISTEN="127.0.0.1:%d" % port,
            ORVIK_OPS_GATEWAY_SSH_USER=self.sshd.user,
            ORVIK_OPS_GATEWAY_SSH_PORT=str(self.sshd.port),
            ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE=self.sshd.client_key,
            ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS=known_hosts,
            ORVIK_OPS_GATEWAY_SSH_CONNECT_TIMEOUT_SECONDS=connect,
            ORVIK_OPS_GATEWAY_SSH_COMMAND_TIMEOUT_SECONDS=command,
            ORVIK_OPS_GATEWAY_TARGETS_ALLOW_CIDRS="127.0.0.0/8")
        gateway = Gateway(env)
        self.gateways.append(gateway)
        gateway.wait_port(port)
        return gateway, port

    def summary(self, gateway, count):
        """The `count`-th summary event (1-based), once it is written."""
        gateway.wait_for(lambda e: len([x for x in gateway.events()
                                        if x.get("msg") == "gateway_request_done"]) >= count)
        return [e for e in gateway.events() if e.get("msg") == "gateway_request_done"][count - 1]

    def test_output_and_exit_status_come_back(self):
        gateway, port = self.start_gateway(self.sshd.known_hosts)
        cases = [
            ("reports/daily.yml", "disk full\n", 200, "0",
             b"use_case=reports/daily.yml\n"
             b"args=orvik-ops --use-case reports/daily.yml --event -\n"
             b"disk full\n"),
            ("it's here", "", 200, "0",
             "use_case=it's here\n"
             "args=orvik-ops --use-case 'it'\"'\"'s here' --event -\n".encode()),
            ("exit-3", "caf\u00e9 event", 200, "3", "caf\u00e9 event".encode()),
        ]
        for n, (use_case, event, status, exit_code, body) in enumerate(cases, 1):
            with self.subTest(use_case=use_case):
                got_status, headers, got_body = post(
                    port, {"host": "127.0.0.1.", "use_case": use_case, "event": event})
                self.assertEqual(got_status, status, got_body)
                self.assertEqual(headers.get("X-Exit-Code"), exit_code)
                self.assertEqual(got_body, body)
                s = self.summary(gateway, n)
                self.assertEqual(s["detail"], "ok")
                self.assertEqual(s["target_host"], "127.0.0.1")
                self.assertEqual(s["use_case"], use_case)
                self.assertEqual(s["ssh_exit_code"], int(exit_code))
                self.assertEqual(s["output_bytes"], len(body))
                self.assertEqual(s["level"], "INFO" if exit_code == "0" else "WARNING")

    def test_host_key_that_does_not_match_gives_the_client_status(self):
        gateway, port = self.start_gateway(self.sshd.wrong_known_hosts)
        status, headers, body = post(
            port, {"host": "127.0.0.1", "use_case": "check", "event": "x"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("X-Exit-Code"), "255")
        self.assertIn(b"Host key verification failed.", body)
        s = self.summary(gateway, 1)
        self.assertEqual(s["ssh_exit_code"], 255)
        self.assertTrue(s["error"].startswith("orvik-ops exit=255: "), s["error"])

    def test_run_over_its_time_limit_is_answered_504(self):
        # 1 + 0 + 5 seconds overall; the tool sleeps far longer.
        gateway, port = self.start_gateway(self.sshd.known_hosts, connect="1", command="0")
        status, headers, body = post(
            port, {"host": "127.0.0.1", "use_case": "sleep-20", "event": ""})
        self.assertEqual(status, 504)
        self.assertNotIn("X-Exit-Code", headers)
        self.assertEqual(body, b"ssh timeout\n")
        s = self.summary(gateway, 1)
        self.assertEqual((s["level"], s["detail"], s["error"]),
                         ("ERROR", "ssh_timeout", "ssh timeout"))
        self.assertIsNone(s["ssh_exit_code"])
        self.assertIsNone(s["ssh_duration_ms"])
        self.assertEqual(s["output_bytes"], 0)


if __name__ == "__main__":
    unittest.main()
