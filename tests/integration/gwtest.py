"""Shared helpers for the black-box tests: run the gateway binary with a
prepared environment in a temporary directory and read its JSON log lines."""

import json
import os
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("OOG_BINARY", "")
SOURCE_DIR = os.environ.get(
    "OOG_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Workdir:
    """A temporary directory with the files a gateway needs."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="oog-it-")
        self.path = self._tmp.name

    def write(self, name, content, mode=None):
        full = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(full, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(full, mode)
        return full

    def cleanup(self):
        self._tmp.cleanup()


def base_env(work, **overrides):
    """A minimal environment for the gateway: no environment file, the
    required settings pointing into `work`. Keyword arguments override or,
    with None, remove variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ORVIK_OPS_GATEWAY_")}
    env.update({
        "ORVIK_OPS_GATEWAY_CFG": "",
        "ORVIK_OPS_GATEWAY_PROFILES_YAML": os.path.join(work.path, "profiles.yaml"),
        "ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE": os.path.join(work.path, "token"),
        "ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE": os.path.join(work.path, "id_ed25519"),
        "ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS": os.path.join(work.path, "known_hosts"),
        "ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT": "diagnostics",
        "TZ": "UTC",
    })
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_to_exit(env, timeout=30, cwd=None):
    """Runs the gateway until it exits; returns (status, stderr text)."""
    proc = subprocess.run([BINARY], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def json_lines(text):
    """Every stderr line parsed as JSON (a line that is not JSON fails)."""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def without_ts(event):
    """The event with `ts` checked for shape and then removed."""
    ts = event.pop("ts")
    assert len(ts) == 24 and ts[10] == "T" and ts[19] in "+-", ts
    return event


class Gateway:
    """A running gateway process; stderr is collected in the background."""

    def __init__(self, env, cwd=None):
        self.proc = subprocess.Popen([BINARY], env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self._lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def lines(self):
        return list(self._lines)

    def events(self):
        return [json.loads(l) for l in self.lines() if l.strip()]

    def wait_for(self, predicate, timeout=10):
        """Waits until some event satisfies `predicate`; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in self.events():
                if predicate(e):
                    return e
            if self.proc.poll() is not None:
                self._reader.join(timeout=2)
                for e in self.events():
                    if predicate(e):
                        return e
                raise AssertionError("gateway exited: %r" % self._lines)
            time.sleep(0.02)
        raise AssertionError("no matching event: %r" % self._lines)

    def wait_port(self, port, timeout=10):
        """Waits until the gateway accepts connections on `port`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("gateway exited: %r" % self._lines)
                time.sleep(0.02)
        raise AssertionError("port %d never opened" % port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self._reader.join(timeout=5)
