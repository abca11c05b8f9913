"""The `make run` demo, headless: start it, send the sample alert, get the
report back, stop it, and find nothing of it still running."""

import json
import os
import signal
import subprocess
import time
import unittest
import urllib.request

from gwtest import SOURCE_DIR, free_port

BUILD_DIR = os.environ.get("OOG_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def _pids_of(state):
    """Processes whose command line mentions the demo folder."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if state in cmdline and "test_demo" not in cmdline:
            found.append((int(entry), cmdline))
    return found


@unittest.skipUnless(os.path.exists("/usr/sbin/sshd"), "needs openssh-server")
class DemoTest(unittest.TestCase):

    def test_demo_answers_an_alert_and_stops_cleanly(self):
        state = os.path.join(BUILD_DIR, "demo-test")
        ready = os.path.join(BUILD_DIR, "demo-test.ready")
        if os.path.exists(ready):
            os.remove(ready)
        port = free_port()
        env = dict(os.environ, DEMO_STATE=state, DEMO_READY_FILE=ready,
                   DEMO_GATEWAY_PORT=str(port))
        demo = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts", "run-demo"), BUILD_DIR],
                                env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(ready):
                self.assertIsNone(demo.poll(), "the demo ended early")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            with open(ready) as f:
                port_text, token = f.read().split()
            with open(os.path.join(SOURCE_DIR, "examples", "demo", "alert.json"), "rb") as f:
                alert = f.read()
            request = urllib.request.Request(
                "http://127.0.0.1:%s/hooks/alertmanager" % port_text, data=alert,
                method="POST", headers={"Authorization": "Bearer " + token,
                                        "Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=60) as answer:
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers["X-Exit-Code"], "0")
                report = answer.read().decode()
            self.assertIn("orvik-ops demo report", report)
            self.assertIn("use case:  disk/usage", report)
            self.assertIn("event:     %d bytes" % len(json.dumps(json.loads(alert),
                                                                 ensure_ascii=False)),
                          report)
            with open(os.path.join(state, "reports.log")) as f:
                self.assertIn("orvik-ops demo report", f.read())
        finally:
            os.killpg(demo.pid, signal.SIGINT) if demo.poll() is None else None
            try:
                demo.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait()
        deadline = time.monotonic() + 10
        while _pids_of(state) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(_pids_of(state), [])


if __name__ == "__main__":
    unittest.main()
