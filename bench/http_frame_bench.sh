#!/usr/bin/env bash
# Benchmarks of the server frame on the real binary:
#  1. frame-only answers (404, 401, 413) with ApacheBench: 20,000 requests
#     from 8 concurrent clients, one connection per request, and the
#     service's CPU time per request from /proc/<pid>/stat;
#  2. 1,000 idle connections held open: RSS per connection;
#  3. 10,000 connections that end in random ways (closed at once, cut in
#     the request line or the body, closed or reset before the answer):
#     descriptor and thread counts before and after.
# Usage: bench/http_frame_bench.sh [build dir]   (needs ab and python3)
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD" && pwd)/orvik-ops-gateway
REQUESTS=${REQUESTS:-20000}
CLIENTS=${CLIENTS:-8}
IDLE=${IDLE:-1000}
CHAOS=${CHAOS:-10000}

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'bench-token\n' >"$work/token"
cat >"$work/profiles.yaml" <<'EOF'
endpoints:
  - path: /hook
    profile: p
profiles:
  p: {target_host: {path: host}, stdin_payload: x}
EOF
printf '{"host": "h", "padding": "0123456789"}' >"$work/body"

env -i PATH="$PATH" TZ=UTC ORVIK_OPS_GATEWAY_CFG= \
  ORVIK_OPS_GATEWAY_LISTEN="127.0.0.1:$port" \
  ORVIK_OPS_GATEWAY_MAX_BODY_BYTES=16 \
  ORVIK_OPS_GATEWAY_PROFILES_YAML="$work/profiles.yaml" \
  ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE="$work/token" \
  ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE="$work/id" \
  ORVIK_OPS_GATEWAY_SSH_STRICT_HOST_KEY_CHECKING=no \
  ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT=diagnostics \
  "$BIN" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null; then break; fi
  sleep 0.05
done

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14, $15}' "/proc/$pid/stat"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }

echo "== frame-only answers: $REQUESTS requests, $CLIENTS clients, one connection each"
# "ab busy": the load generator's own CPU time over the run's wall time;
# near 100% it, not the service, bounds the rate (ab is single-threaded).
printf '%-6s %12s %10s %8s %26s %8s\n' answer "requests/s" "mean ms" failed \
  "CPU us/request (user+sys)" "ab busy"
bench_ab() {
  local name=$1
  shift
  local before after out ab_cpu
  before=$(cpu_ticks)
  ab_cpu=$( { TIMEFORMAT='%U %S'; time ab -q -n "$REQUESTS" -c "$CLIENTS" -p "$work/body" \
    -T application/json "$@" >"$work/ab.out" 2>&1; } 2>&1)
  after=$(cpu_ticks)
  out=$(<"$work/ab.out")
  local rps mean failed non2xx
  rps=$(awk '/^Requests per second/ {print $4}' <<<"$out")
  mean=$(awk '/^Time per request/ && /mean\)$/ {print $4}' <<<"$out")
  failed=$(awk '/^Failed requests/ {print $3}' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses/ {print $3}' <<<"$out")
  if [[ ${non2xx:-0} != "$REQUESTS" ]]; then echo "unexpected answers: $out" >&2; fi
  printf '%-6s %12s %10s %8s %s\n' "$name" "$rps" "$mean" "$failed" \
    "$(awk -v b="$before" -v a="$after" -v hz="$hz" -v n="$REQUESTS" -v ab="$ab_cpu" -v rps="$rps" 'BEGIN {
        split(b, x, " "); split(a, y, " "); split(ab, z, " "); k = 1e6 / hz / n
        printf "%26.1f (%.1f+%.1f) %7.0f%%", (y[1] + y[2] - x[1] - x[2]) * k, (y[1] - x[1]) * k,
          (y[2] - x[2]) * k, 100 * (z[1] + z[2]) * rps / n }')"
}
bench_ab 404 "http://127.0.0.1:$port/nope"
bench_ab 401 "http://127.0.0.1:$port/hook"
bench_ab 413 -H "Authorization: Bearer bench-token" "http://127.0.0.1:$port/hook"

echo "== $IDLE idle connections"
python3 - "$port" "$pid" "$IDLE" <<'EOF'
import socket, sys, time
port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def status(key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
time.sleep(2.5)  # threads parked after the last answers have ended
rss0, threads0 = status("VmRSS"), status("Threads")
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
deadline = time.monotonic() + 30
while status("Threads") < threads0 + n and time.monotonic() < deadline:
    time.sleep(0.1)
time.sleep(0.5)
rss1, threads1 = status("VmRSS"), status("Threads")
print("threads %d -> %d; RSS %d KiB -> %d KiB; %.1f KiB per idle connection"
      % (threads0, threads1, rss0, rss1, (rss1 - rss0) / n))
for s in held:
    s.close()
EOF

echo "== $CHAOS connections ending in random ways"
sleep 3  # the idle connections' threads end
fd0=$(fds); th0=$(threads)
python3 - "$port" "$CHAOS" <<'EOF'
import random, socket, struct, sys, threading
port, n = int(sys.argv[1]), int(sys.argv[2])
full = (b"POST /hook HTTP/1.1\r\nAuthorization: Bearer bench-token\r\n"
        b"Content-Length: 10\r\n\r\n{\"a\": 1}  ")
counter = iter(range(n))
lock = threading.Lock()
def one(rng):
    s = socket.create_connection(("127.0.0.1", port))
    way = rng.randrange(6)
    try:
        if way == 1:
            s.sendall(b"POST /ho")
        elif way == 2:
            s.sendall(full[:-4])
        elif way in (3, 4, 5):
            s.sendall(full)
        if way == 4:  # reset instead of a close
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if way == 5:
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
    except OSError:
        pass
    s.close()
def worker(seed):
    rng = random.Random(seed)
    while True:
        with lock:
            if next(counter, None) is None:
                return
        one(rng)
workers = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
for w in workers: w.start()
for w in workers: w.join()
EOF
for _ in $(seq 100); do
  [[ $(threads) -le $th0 && $(fds) -le $fd0 ]] && break
  sleep 0.1
done
echo "descriptors $fd0 -> $(fds); threads $th0 -> $(threads)"
echo "service alive: $(kill -0 "$pid" && echo yes); RSS $(rss_kib) KiB"
# A sanitizer build reports on standard error too: show what is no event.
odd=$(grep -vc '^{' "$work/log" || true)
echo "stderr lines that are not events: $odd"
if [[ $odd != 0 ]]; then grep -v '^{' "$work/log" | head -40; fi
