#!/usr/bin/env bash
# CPU time and peak resident memory of vistrel bridging a 1080p 30 fps
# 8 Mbit/s camera over TCP and over UDP, beside ffmpeg remuxing the same
# camera into fMP4 HLS on tmpfs with the same transports. Loopback only;
# the four runs take about 4 x SECONDS. Usage: bench/transport/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-60}
command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is missing (scripts/setup.sh installs it)" >&2; exit 1; }

build=build/release
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build $build --target vistrel vistrel-testcam -j2 | grep -E "error|FAILED" >&2 || true
vistrel=$build/app/vistrel/vistrel
testcam=$build/tools/testcam/vistrel-testcam
[[ -x $vistrel && -x $testcam ]] || { echo "bench: build failed" >&2; exit 1; }

work=$(mktemp -d /dev/shm/vistrel-bench-transport.XXXXXX)
cam_pid=
cleanup() {
  [[ -n $cam_pid ]] && kill "$cam_pid" 2>/dev/null && wait "$cam_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a 1920x1080 30 fps 8 Mbit/s clip..." >&2
tests/support/make_clip.sh "$work/clip.h264" --size 1920x1080 --fps 30 --seconds 10 --gop 2 --bitrate 8M >/dev/null 2>&1

# The camera stays up for all runs, so each program meets the same stream.
$testcam --clip "$work/clip.h264" --fps 30 >"$work/cam.out" 2>"$work/cam.log" &
cam_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening //p' "$work/cam.out")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { echo "bench: the camera did not start" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Runs a command for $secs seconds with its standard error in LOG, ends it
# with SIGINT, and prints its user+system seconds and peak RSS in KiB.
measure() {
  python3 - "$secs" "$@" <<'PY'
import resource, signal, subprocess, sys, time
secs = float(sys.argv[1])
p = subprocess.Popen(sys.argv[3:], stdout=subprocess.DEVNULL, stderr=open(sys.argv[2], "w"))
time.sleep(secs)
p.send_signal(signal.SIGINT)
try:
    p.wait(timeout=10)
except subprocess.TimeoutExpired:
    p.kill(); p.wait()
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{ru.ru_utime + ru.ru_stime:.2f} {ru.ru_maxrss}")
PY
}

printf '%-34s %10s %8s %10s\n' "program (${secs} s)" "CPU s" "CPU %" "max RSS MB"
for transport in tcp udp; do
  port=$(free_port)
  log="$work/vistrel-$transport.log"
  read -r cpu rss < <(measure "$log" "$vistrel" --rtsp "$url" --transport $transport --listen "127.0.0.1:$port")
  printf '%-34s %10s %8.1f %10.1f\n' "vistrel --transport $transport" "$cpu" \
    "$(echo "$cpu * 100 / $secs" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
  grep -q "Streaming started" "$log" || { echo "  (vistrel never streamed: its figures mean nothing)" >&2; cat "$log" >&2; }
  # Loss lines would mean the figures describe a damaged stream.
  grep -E "lost|switching" "$log" | sort | uniq -c | sed 's/^/  /' >&2 || true
done
for transport in tcp udp; do
  out="$work/ffmpeg-$transport"
  mkdir -p "$out"
  read -r cpu rss < <(measure "$work/ffmpeg-$transport.log" ffmpeg -nostdin -loglevel error -rtsp_transport $transport -i "$url" -c copy \
    -f hls -hls_segment_type fmp4 -hls_time 2 -hls_list_size 5 -hls_flags delete_segments "$out/index.m3u8")
  segs=$(ls "$out" | grep -c '\.m4s$' || true)
  printf '%-34s %10s %8.1f %10.1f\n' "ffmpeg -rtsp_transport $transport" "$cpu" \
    "$(echo "$cpu * 100 / $secs" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
  [[ $segs -gt 0 ]] || echo "  (ffmpeg wrote no segments: its figures mean nothing)" >&2
done
