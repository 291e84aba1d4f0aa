#!/usr/bin/env bash
# Low-latency soak: hls.js in headless Chromium plays the player page of a
# `--low-latency` bridge for 30 minutes (or SECONDS given) against the test
# camera at 1280x720, 30 fps, about 4.6 Mbit/s, a key frame every 2 s. It
# prints the stalls it saw (the picture standing still for 250 ms or more),
# the longest, the hls.js errors by kind and the camera-to-screen delay.
# Figures only; nothing is asserted. Loopback only.
# Usage: bench/soak/ll_soak.sh [SECONDS, default 1800] [FPS, default 30]
# BUILD=dir reuses an existing build tree with vistrel and vistrel-testcam.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-1800}
fps=${2:-30}
source bench/lib/bridge.sh
bench_need ffmpeg curl node /usr/bin/chromium
bench_build build/release -DVISTREL_TESTS=OFF
bench_workdir ll-soak

tests/support/make_clip.sh "$work/clip.h264" --size 1280x720 --fps "$fps" --gop 2 --seconds 20 --bitrate 4600k
start_camera "$work/clip.h264" --fps "$fps"

log=$work/vistrel.log
"$vistrel" --rtsp "$cam_url" --listen 127.0.0.1:0 --no-ansi --low-latency 2>"$log" &
bridge_pid=$!
pids+=("$bridge_pid")
port=$(bridge_port "$log")
[[ -n $port ]] || { echo "soak: vistrel did not start" >&2; cat "$log" >&2; exit 1; }
echo "soak: camera $cam_url at ${fps} fps, bridge http://127.0.0.1:$port/ --low-latency, ${secs}s" >&2

rss0=$(awk '/^VmRSS:/ {print $2}' /proc/$bridge_pid/status)
result=$(node bench/soak/ll_soak.mjs "http://127.0.0.1:$port/" "$secs")
rss1=$(awk '/^VmRSS:/ {print $2}' /proc/$bridge_pid/status)
warnings=$(grep -c ' WARN\| ERROR' "$log" || true)

echo
echo "== low-latency soak: ${secs}s, 1280x720 ${fps} fps 4.6 Mbit/s, one hls.js viewer =="
node -e '
const r = JSON.parse(process.argv[1]);
const f = (v, d) => (v === null || v === undefined ? "-" : Number(v).toFixed(d));
const rows = [
  ["picture started", r.started ? "yes" : "no"],
  ["stalls (picture still >= 250 ms)", r.stalls],
  ["stalls over 1 s", r.stallsOver1s],
  ["longest stall (s)", f(r.longestStall, 2)],
  ["time stalled (s)", f(r.stalledSeconds, 2)],
  ["delay, median (s)", f(r.delayMedian, 2)],
  ["delay, 90th pct (s)", f(r.delayP90, 2)],
  ["delay, max (s)", f(r.delayMax, 2)],
  ["delay samples", r.samples],
  ["hls.js errors", Object.entries(r.errors).map(([k, v]) => `${k}=${v}`).join(" ") || "none"],
];
for (const [k, v] of rows) console.log(`${k.padEnd(36)} ${v}`);
if (r.stallList.length) console.log("first stalls (s into the page: length):", r.stallList.map((s) => `${s.at.toFixed(1)}:${s.seconds.toFixed(2)}`).join(" "));
' "$result"
printf '%-36s %s\n' "bridge RSS start / end (KiB)" "$rss0 / $rss1"
printf '%-36s %s\n' "bridge warning and error lines" "$warnings"
