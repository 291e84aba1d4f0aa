#!/usr/bin/env bash
# Held requests against the real program, figures printed (never asserted):
#  1. how fast "/api/status" and "/metrics" answer, p50 and p99 over REQUESTS
#     of each, on an empty server and with the connection cap kept full of
#     requests held for a hinted part that cannot come yet;
#  2. how fast the connection of a held request is freed once its client
#     hangs up, as the program's own connection gauge shows it.
# The camera stops sending after 10 s but keeps its session, and the program
# runs under an open-file limit of FILES (default 128: a cap of 64), so its
# hint stays unfulfilled while the figures are taken. Loopback only; about
# half a minute. Usage: bench/http/held_run.sh [REQUESTS, default 200]
# BUILD=dir reuses an existing build tree with vistrel and vistrel-testcam.
set -euo pipefail
cd "$(dirname "$0")/../.."
requests=${1:-200}
files=${FILES:-128}
source bench/lib/bridge.sh
bench_need ffmpeg curl python3 prlimit
bench_build build/release
bench_workdir held

tests/support/make_clip.sh "$work/clip.h264" --gop 1 --seconds 10
"$testcam" --clip "$work/clip.h264" --stop-after 10 >"$work/cam.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening ' "$work/cam.out" && break; sleep 0.1; done
cam_url=$(sed -n 's/^listening //p' "$work/cam.out")
[[ -n $cam_url ]] || { echo "bench: camera did not start" >&2; exit 1; }

# 3 s segments: each request for the hint is held three target durations,
# 9 s, unless it ends sooner.
touch "$work/vistrel.log"
prlimit --nofile="$files:$files" "$vistrel" --rtsp "$cam_url" --listen 127.0.0.1:0 --no-ansi --low-latency \
  --segment-duration 3s --timeout 600s 2>"$work/vistrel.log" &
pids+=($!)
port=$(bridge_port "$work/vistrel.log")
[[ -n $port ]] || { echo "bench: vistrel did not start" >&2; cat "$work/vistrel.log" >&2; exit 1; }

python3 - "$port" "$requests" "$files" <<'PY'
import re, select, socket, sys, time

port, requests, files = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def get(path, limit=30.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return (int(head[9:12]) if head.startswith(b"HTTP/1.") else 0), body.decode(errors="replace")

def gauge():
    _, body = get("/metrics")
    m = re.search(r"^vistrel_http_connections (\d+)$", body, re.M)
    return int(m.group(1)) if m else -1

# The hint, once it has stayed the same for longer than several parts.
hint, since, deadline = "", time.monotonic(), time.monotonic() + 60
while time.monotonic() < deadline:
    status, body = get("/hls/video1_stream.m3u8")
    m = re.search(r'#EXT-X-PRELOAD-HINT:.*URI="([^"]+)"', body) if status == 200 else None
    now = m.group(1) if m else ""
    if not now or now != hint:
        hint, since = now, time.monotonic()
    elif time.monotonic() - since > 1.5:
        break
    time.sleep(0.1)
else:
    sys.exit("bench: the camera never stalled")
hint = "/hls/" + hint

held = []
answered503 = [0]
def hold(n):
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        held.append([s, False])

def tend():
    """Sends the requests of newly accepted connections; closes the answered."""
    if not held:
        return
    _, writable, _ = select.select([], [h[0] for h in held if not h[1]], [], 0)
    for h in held:
        if h[0] in writable:
            try:
                h[0].send(f"GET {hint} HTTP/1.1\r\nHost: b\r\n\r\n".encode())
                h[1] = True
            except OSError:
                pass
    readable, _, _ = select.select([h[0] for h in held if h[1]], [], [], 0)
    for s in readable:
        try:
            if s.recv(64).startswith(b"HTTP/1.1 503"):
                answered503[0] += 1
        except OSError:
            pass
        s.close()
    held[:] = [h for h in held if h[0] not in readable]

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))]

def measure(label, path, keep_full, cap):
    times = []
    failed = 0
    for _ in range(requests):
        if keep_full:
            # More than the cap is waiting: each measured request has to
            # make its room.
            tend()
            hold(max(0, cap + 4 - len(held)))
            tend()
        t0 = time.monotonic()
        try:
            status, _ = get(path)
        except OSError:
            status = 0
        times.append((time.monotonic() - t0) * 1000)
        failed += status != 200
    print(f"{label:<34} {path:<12} p50 {pct(times, 50):8.2f} ms  p99 {pct(times, 99):8.2f} ms  "
          f"max {max(times):8.2f} ms  not 200: {failed}")

reserve = min(max(files // 8, 64), 1024)
cap = files // 2 if files <= 2 * reserve else files - reserve
print(f"open-file limit {files}: connection cap {cap}; hint {hint}")
for path in ("/api/status", "/metrics"):
    measure("empty server", path, False, cap)
hold(cap)
for _ in range(50):
    tend()
    time.sleep(0.01)
print(f"connections open before the full-cap runs: {gauge()} (the gauge's own included)")
answered503[0] = 0
for path in ("/api/status", "/metrics"):
    measure(f"cap full of held requests", path, True, cap)
tend()
print(f"held requests answered 503 to make room meanwhile: {answered503[0]}")
for h in held:
    h[0].close()
held.clear()
time.sleep(0.5)

# A held request's client hangs up: the time until the gauge has it gone.
base = -1
for _ in range(100):
    base = gauge()
    if base <= 1:
        break
    time.sleep(0.1)
freed = []
for _ in range(20):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {hint} HTTP/1.1\r\nHost: b\r\n\r\n".encode())
    end = time.monotonic() + 5
    while gauge() <= base and time.monotonic() < end:
        pass
    s.close()
    t0 = time.monotonic()
    while gauge() > base and time.monotonic() < t0 + 10:
        pass
    freed.append((time.monotonic() - t0) * 1000)
print(f"{'held client hangs up, slot freed':<34} {'':<12} p50 {pct(freed, 50):8.2f} ms  "
      f"p99 {pct(freed, 99):8.2f} ms  max {max(freed):8.2f} ms  (gauge polled back to back, 20 runs)")
PY
