"""The whole service under load, hostile clients and misbehaving children:
every request that reached the request frame leaves its summary, answers
stay right, and descriptors, threads and children come back to where they
started. A stand-in `ssh` first on the gateway's PATH plays the remote tool;
all traffic stays on the loopback interface."""

import concurrent.futures
import os
import socket
import struct
import threading
import time
import unittest

from gwtest import Gateway, Workdir, base_env, free_port

TOKEN = "fault-token"
AUTH = "Bearer " + TOKEN
MAX_BODY = 1048576
MAX_OUTPUT = 1048576
NOTICE = b"\n[*** output truncated ***]\n"
BIG_OUTPUT = 256 * 1024 * 1024

# The stand-in ssh: the last argument is the remote command line
# "orvik-ops --use-case X --event -"; X chooses the behaviour.
STAND_IN_SSH = """\
#!/bin/sh
for arg; do last=$arg; done
set -- $last
if [ "$1 $2 $4 $5" != "orvik-ops --use-case --event -" ]; then
  echo "unexpected remote command line: $last"; exit 97
fi
case "$3" in
  echo) exec cat ;;
  nap) sleep 0.2; exec cat ;;
  big) exec head -c %d /dev/zero ;;
  forever) exec sleep 3600 ;;
  closein) exec 0<&-; echo closed early ;;
  killed) kill -9 $$ ;;
  *) echo "unknown use case $3"; exit 98 ;;
esac
""" % BIG_OUTPUT

PROFILES = """\
endpoints:
  - {path: /run, profile: run}
  - {path: /sinks, profile: sinks}
profiles:
  run:
    target_host: {path: host}
    use_case: {path: uc}
    stdin_payload: {path: event}
  sinks:
    target_host: {path: host}
    use_case: echo
    stdin_payload: x
    output:
      sinks:
        - type: webhook
          url: "http://127.0.0.1:%(dead)d/dead"
          body: x
          timeout_seconds: 1
        - type: webhook
          url: "http://127.0.0.1:%(silent)d/silent"
          body: x
          timeout_seconds: 1
"""


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def child_count(pid):
    """Processes whose parent is `pid`, zombies included."""
    count = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            count += 1
    return count


def resources(pid):
    return {"fds": fd_count(pid), "threads": thread_count(pid), "children": child_count(pid)}


def request_bytes(path, body, request_id, length=None):
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
            "X-Request-Id: %s\r\nContent-Length: %d\r\n\r\n"
            % (path, AUTH, request_id, len(body) if length is None else length))
    return head.encode() + body


def read_all(sock):
    chunks = []
    while True:
        data = sock.recv(1 << 16)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def exchange(port, raw, timeout=120):
    """Sends `raw`, closes the sending side, returns (code, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may answer and close before all is sent
        answer = read_all(s)
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("iso-8859-1").split("\r\n")
    code = int(lines[0].split()[1]) if lines[0] else 0
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return code, headers, body


def json_body(fields, pad_to=None):
    """A JSON object of text fields, padded with a "pad" field to exactly
    `pad_to` bytes when given."""
    import json
    body = json.dumps(fields, separators=(",", ":")).encode()
    if pad_to is not None:
        fields = dict(fields, pad="")
        base = len(json.dumps(fields, separators=(",", ":")).encode())
        fields["pad"] = "p" * (pad_to - base)
        body = json.dumps(fields, separators=(",", ":")).encode()
        assert len(body) == pad_to
    return body


def run_body(use_case, event=""):
    return json_body({"host": "127.0.0.1", "uc": use_case, "event": event})


class SilentPeer:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        for c in self.held:
            c.close()
        self.sock.close()


class FaultTestBase(unittest.TestCase):
    """One gateway per class; `setUpClass` of a subclass sets `overrides`."""

    overrides = {}

    @classmethod
    def setUpClass(cls):
        cls.work = Workdir()
        cls.work.write("token", TOKEN + "\n")
        cls.work.write("bin/ssh", STAND_IN_SSH, mode=0o755)
        cls.silent = SilentPeer()
        cls.dead_port = free_port()  # nothing listens there
        cls.work.write("profiles.yaml", PROFILES % {"dead": cls.dead_port,
                                                    "silent": cls.silent.port})
        cls.port = free_port()
        env = base_env(cls.work, ORVIK_OPS_GATEWAY_LISTEN="127.0.0.1:%d" % cls.port,
                       ORVIK_OPS_GATEWAY_SSH_STRICT_HOST_KEY_CHECKING="false",
                       PATH=os.path.join(cls.work.path, "bin") + ":" + os.environ["PATH"],
                       **cls.overrides)
        cls.gw = Gateway(env, cwd=cls.work.path)
        cls.gw.wait_port(cls.port)
        cls.pid = cls.gw.proc.pid
        cls.serial = 0
        # Warm-up: one request through the whole path.
        cls.post_run("echo", "warm")
        cls.baseline = cls.settled(None)

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.silent.close()
        cls.work.cleanup()

    def tearDown(self):
        # The service still answers, and holds no more than it did.
        code, _, body = self.post_run("echo", "after")
        self.assertEqual((code, body), (200, b"after"))
        self.settled(self.baseline)

    @classmethod
    def next_id(cls):
        cls.serial += 1
        return "%s-%d" % (cls.__name__, cls.serial)

    @classmethod
    def post_run(cls, use_case, event="", request_id=None):
        rid = request_id or cls.next_id()
        return exchange(cls.port, request_bytes("/run", run_body(use_case, event), rid))

    @classmethod
    def settled(cls, baseline, timeout=30):
        """Waits until descriptors, threads and children are at most
        `baseline` (or, without one, stable); returns the last reading."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            now = resources(cls.pid)
            if baseline is None:
                if now == last and now["children"] == 0:
                    return now
            elif all(now[k] <= baseline[k] for k in baseline):
                return now
            if time.monotonic() > deadline:
                raise AssertionError("resources did not settle: %r, started at %r"
                                     % (now, baseline))
            last = now
            time.sleep(0.5 if baseline is None else 0.2)

    def summaries(self, ids, timeout=60):
        """Waits for the summary event of every id; returns them by id."""
        ids = set(ids)
        deadline = time.monotonic() + timeout
        while True:
            found = {e["request_id"]: e for e in self.gw.events()
                     if e.get("msg") == "gateway_request_done" and e.get("request_id") in ids}
            if len(found) == len(ids):
                return found
            if time.monotonic() > deadline:
                raise AssertionError("summaries missing for %r" % sorted(ids - set(found)))
            time.sleep(0.1)

    def starts(self):
        """Request ids of the "gateway_request_start" events so far."""
        return [e["request_id"] for e in self.gw.events()
                if e.get("msg") == "gateway_request_start"]


class FaultTest(FaultTestBase):

    overrides = {"ORVIK_OPS_GATEWAY_SSH_COMMAND_TIMEOUT_SECONDS": "120"}

    def test_many_concurrent_requests(self):
        # A burst of connections overflows the listen backlog of 5; with SYN
        # cookies the kernel may then reset a connection that the service
        # never accepted. Such an attempt is retried under a new id, and
        # must have left no trace in the service.
        ids = [self.next_id() for _ in range(500)]
        lost = []

        def one(rid):
            for attempt in range(20):
                tried = rid if attempt == 0 else "%s-retry%d" % (rid, attempt)
                try:
                    return tried, self.post_run("nap", "event " + tried, request_id=tried)
                except (ConnectionResetError, ConnectionRefusedError):
                    lost.append(tried)
                    time.sleep(0.1 * (attempt + 1))
            raise AssertionError("%s: every attempt was reset" % rid)

        with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
            results = list(pool.map(one, ids))
        for rid, (code, headers, body) in results:
            self.assertEqual((code, headers.get("X-Exit-Code"), headers.get("X-Request-Id"),
                              body), (200, "0", rid, ("event " + rid).encode()), rid)
        found = self.summaries([rid for rid, _ in results])
        self.assertEqual({s["detail"] for s in found.values()}, {"ok"})
        self.assertEqual(set(lost) & set(self.starts()), set())

    def test_clients_that_vanish(self):
        body = run_body("nap", "x" * 100)
        mid_line = self.next_id()
        mid_headers = self.next_id()
        mid_body = self.next_id()
        before_answer = self.next_id()
        mid_answer = self.next_id()
        started = len(self.starts())
        # Mid-request-line: never reaches the request frame.
        raw = request_bytes("/run", body, mid_line)
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(raw[:10])
        # Mid-headers: the end of input ends the header block, so the
        # request reaches the frame, without Content-Length.
        raw = request_bytes("/run", body, mid_headers)
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(raw[:raw.index(b"Content-Length")])
        # Mid-body: the frame reads what came and parses it.
        raw = request_bytes("/run", body, mid_body)
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(raw[:-50])
        # Gone before the answer: the tool runs, the answer finds no reader.
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(request_bytes("/run", body, before_answer))
        # Mid-answer: reads a little of a large answer, then resets.
        big = request_bytes("/run", run_body("big"), mid_answer)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.port))
        s.settimeout(120)
        s.sendall(big)
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 200 OK"))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

        found = self.summaries([mid_headers, mid_body, before_answer, mid_answer])
        self.assertEqual(found[mid_headers]["status"], 413)
        # Writing the answer may fail once the client is gone.
        self.assertEqual(found[mid_body]["status"], 400)
        self.assertIn(found[mid_body]["detail"], ["invalid_json", "unhandled_exception"])
        self.assertEqual(found[before_answer]["status"], 200)
        self.assertEqual(found[mid_answer]["status"], 200)
        # The client cut off in its request line left no trace.
        self.assertEqual(sorted(self.starts()[started:]),
                         sorted([mid_headers, mid_body, before_answer, mid_answer]))

    def test_tools_that_misbehave(self):
        code, headers, body = self.post_run("big")
        self.assertEqual((code, headers.get("X-Exit-Code"), len(body)), (200, "0", MAX_OUTPUT))
        self.assertTrue(body.endswith(NOTICE))
        self.assertEqual(body[:-len(NOTICE)], b"\0" * (MAX_OUTPUT - len(NOTICE)))

        # Closes its input early while a large event is still being written.
        code, headers, body = self.post_run("closein", "e" * 900000)
        self.assertEqual((code, headers.get("X-Exit-Code"), body), (200, "0", b"closed early\n"))

        code, headers, body = self.post_run("killed", "x")
        self.assertEqual((code, headers.get("X-Exit-Code"), body), (200, "-9", b""))

    def test_sinks_with_dead_and_silent_peers(self):
        rid = self.next_id()
        code, _, body = exchange(self.port, request_bytes("/sinks", b"{\"host\": \"127.0.0.1\"}",
                                                          rid))
        summary = self.summaries([rid])[rid]
        self.assertEqual((code, summary["detail"], summary["sinks_total"],
                          summary["sinks_failed"]), (502, "sink_failed", 2, 2))
        self.assertTrue(body.startswith(b"sink failed: "), body)

    def test_body_at_the_size_limit(self):
        body = json_body({"host": "127.0.0.1", "uc": "echo", "event": "limit"}, pad_to=MAX_BODY)
        code, _, answer = exchange(self.port, request_bytes("/run", body, self.next_id()))
        self.assertEqual((code, answer), (200, b"limit"))
        rid = self.next_id()
        code, _, answer = exchange(self.port, request_bytes("/run", body + b" ", rid))
        self.assertEqual((code, answer), (413, b"request too large\n"))
        self.assertEqual(self.summaries([rid])[rid]["detail"], "request_too_large")


class TimeLimitTest(FaultTestBase):

    # Overall limit of a run: 1 + (-2) + 5 = 4 seconds.
    overrides = {"ORVIK_OPS_GATEWAY_SSH_CONNECT_TIMEOUT_SECONDS": "1",
                 "ORVIK_OPS_GATEWAY_SSH_COMMAND_TIMEOUT_SECONDS": "-2"}

    def test_a_tool_that_never_exits(self):
        ids = [self.next_id() for _ in range(3)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(lambda rid: self.post_run("forever", "x", rid), ids))
        for code, headers, body in results:
            self.assertEqual((code, body, "X-Exit-Code" in headers), (504, b"ssh timeout\n", False))
        found = self.summaries(ids)
        self.assertEqual({s["detail"] for s in found.values()}, {"ssh_timeout"})


if __name__ == "__main__":
    unittest.main()
