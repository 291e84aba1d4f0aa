#!/usr/bin/env bash
# Camera-to-screen delay of the player page in headless Chromium, plain HLS
# and --low-latency side by side in one run, printed (never asserted): the
# wall clock minus the programme date of the picture on screen, sampled every
# 100 ms, median over the window, with a camera sending an IDR every second,
# one viewer (page) watching. Then the same bridge is watched by 10 viewers at
# once: their delays, and the bridge's CPU and peak resident memory over the
# window. The goal for --low-latency is at most 1.5 s with one viewer; ten
# Chromium pages decoding video load a small machine, which shows in their
# delays. Loopback only; about two minutes with the default window.
# Usage: bench/latency/run.sh [WINDOW_SECONDS, default 10] [VIEWERS, default 10]
# BUILD=dir reuses an existing build tree with vistrel and vistrel-testcam;
# TRANSPORT=tcp|udp fixes the bridge's transport (default: automatic).
set -euo pipefail
cd "$(dirname "$0")/../.."
window=${1:-10}
viewers=${2:-10}
here=bench/latency
source bench/lib/bridge.sh
bench_need ffmpeg curl node /usr/bin/chromium
bench_build build/release -DVISTREL_TESTS=OFF
bench_workdir latency

tests/support/make_clip.sh "$work/gop1.h264" --gop 1 --seconds 10
start_camera "$work/gop1.h264"

declare -A result
for mode in plain low-latency; do
  extra=()
  [[ $mode == low-latency ]] && extra=(--low-latency)
  [[ -n ${TRANSPORT:-} ]] && extra+=(--transport "$TRANSPORT")
  log=$work/vistrel-$mode.log
  "$vistrel" --rtsp "$cam_url" --listen 127.0.0.1:0 --no-ansi "${extra[@]}" 2>"$log" &
  pid=$!
  pids+=("$pid")
  port=$(bridge_port "$log")
  [[ -n $port ]] || { echo "bench: vistrel did not start" >&2; cat "$log" >&2; exit 1; }
  curl -s -o /dev/null --max-time 30 "http://127.0.0.1:$port/hls/index.m3u8"
  for n in 1 "$viewers"; do
    echo "measuring $mode: $n viewer(s), ${window}s ..." >&2
    result[$mode,$n]=$(CLK_TCK=$(getconf CLK_TCK) node $here/viewers.mjs "http://127.0.0.1:$port/" $pid "$n" "$window")
  done
  kill -INT $pid; wait $pid 2>/dev/null || true
done

field() { node -e 'const r = JSON.parse(process.argv[1]); const v = r[process.argv[2]];
  console.log(v === null ? "-" : Number(v).toFixed(Number(process.argv[3])))' "${result[$1]}" "$2" "$3"; }
row() {  # LABEL VIEWERS FIELD DECIMALS
  printf '%-40s | %14s | %14s\n' "$1" "$(field "plain,$2" "$3" "$4")" "$(field "low-latency,$2" "$3" "$4")"
}

echo
echo "== camera to screen, IDR every 1 s, ${window}s window =="
printf '%-40s | %14s | %14s\n' "" "plain HLS" "--low-latency"
row "1 viewer: delay, median (s)" 1 median 2
row "1 viewer: delay, 10th pct (s)" 1 p10 2
row "1 viewer: delay, 90th pct (s)" 1 p90 2
row "1 viewer: samples" 1 samples 0
row "1 viewer: bridge CPU (% of one core)" 1 cpuPercent 1
row "1 viewer: bridge peak RSS (MiB)" 1 rssMiB 1
row "$viewers viewers: delay, median of all (s)" "$viewers" allMedian 2
row "$viewers viewers: delay, 90th pct of all (s)" "$viewers" allP90 2
row "$viewers viewers: bridge CPU (% of one core)" "$viewers" cpuPercent 1
row "$viewers viewers: bridge peak RSS (MiB)" "$viewers" rssMiB 1
echo "delay: wall clock minus the programme date of the picture on screen (hls.js playingDate); goal for --low-latency: at most 1.5 s."
