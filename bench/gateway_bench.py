#!/usr/bin/env python3
"""gateway_bench: the real binary's frame-only answers and its memory.

    python3 bench/gateway_bench.py BUILD_DIR

Starts the gateway from BUILD_DIR on a loopback port and measures, with
ApacheBench (`ab`) and /proc:
  - answers of the request frame that end before execution (404 for a
    path without endpoint): requests per second with 8 clients, and the
    service's CPU time (utime + stime) per answer;
  - resident memory when idle, and per idle connection (connections that
    sent half a request line and wait).
Prints one "name: value unit" line per figure.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time

IDLE_CONNECTIONS = 200
FRAME_REQUESTS = 20000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/%d/status" % (field, pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_port(port, proc):
    for _ in range(500):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("gateway exited")
            time.sleep(0.02)
    raise RuntimeError("port %d never opened" % port)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.join(build, "orvik-ops-gateway")
    work = tempfile.TemporaryDirectory(prefix="oog-bench-")
    d = work.name
    with open(os.path.join(d, "token"), "w") as f:
        f.write("bench-token\n")
    with open(os.path.join(d, "profiles.yaml"), "w") as f:
        f.write("endpoints:\n  - {path: /hook, profile: p}\n"
                "profiles:\n  p: {target_host: {path: host}, stdin_payload: x}\n")
    with open(os.path.join(d, "body.json"), "w") as f:
        f.write('{"host": "10.0.0.1"}')
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIK_OPS_GATEWAY_")}
    env.update({
        "ORVIK_OPS_GATEWAY_CFG": "",
        "ORVIK_OPS_GATEWAY_LISTEN": "127.0.0.1:%d" % port,
        "ORVIK_OPS_GATEWAY_PROFILES_YAML": os.path.join(d, "profiles.yaml"),
        "ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE": os.path.join(d, "token"),
        "ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE": os.path.join(d, "id"),
        "ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS": os.path.join(d, "known_hosts"),
        "ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT": "check",
    })
    with open(os.path.join(d, "gateway.log"), "wb") as log:
        proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=log)
    try:
        wait_port(port, proc)
        url = "http://127.0.0.1:%d/nope" % port
        ab = ["ab", "-q", "-c", "8", "-p", os.path.join(d, "body.json"),
              "-T", "application/json", "-H", "Authorization: Bearer bench-token"]
        subprocess.run(ab + ["-n", "1000", url], check=True, stdout=subprocess.DEVNULL)
        time.sleep(0.5)
        idle = status_kb(proc.pid, "VmRSS")

        before = cpu_seconds(proc.pid)
        out = subprocess.run(ab + ["-n", str(FRAME_REQUESTS), url], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        used = cpu_seconds(proc.pid) - before
        rate = next(float(l.split()[3]) for l in out.splitlines()
                    if l.startswith("Requests per second:"))
        print("frame-only answers: %.0f req/s" % rate)
        print("frame-only service CPU: %.1f us/request" % (1e6 * used / FRAME_REQUESTS))

        time.sleep(2.5)  # threads parked after the last answers have ended
        idle = min(idle, status_kb(proc.pid, "VmRSS"))
        threads = 0
        held = []
        for _ in range(IDLE_CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /hook HTT")
            held.append(s)
        # Every connection has its thread waiting in the frame.
        for _ in range(500):
            with open("/proc/%d/status" % proc.pid) as f:
                threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
            if threads >= IDLE_CONNECTIONS + 1:
                break
            time.sleep(0.02)
        time.sleep(0.5)
        busy = status_kb(proc.pid, "VmRSS")
        print("resident memory idle: %d KiB" % idle)
        print("resident memory per idle connection: %.1f KiB (%d connections, %d threads)"
              % ((busy - idle) / IDLE_CONNECTIONS, IDLE_CONNECTIONS, threads))
        for s in held:
            s.close()
    finally:
        proc.kill()
        proc.wait()
        work.cleanup()


if __name__ == "__main__":
    main()
