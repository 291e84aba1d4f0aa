#!/usr/bin/env bash
# HLS output benchmarks; prints figures, asserts nothing. Loopback only.
#   bench/hls/run.sh [BUILD_DIR]   (a Release build is advised)
# 1. muxing throughput of a 1080p clip, without and with sound, and the CPU
#    time of remuxing it next to ffmpeg's own fMP4 HLS muxer writing to tmpfs;
# 2. 1000 concurrent viewers fetching one segment with wrk, against the
#    muxer behind the HTTP server and against nginx serving the same bytes;
# 3. the 48-hour soak (resident size stays bounded by the segment count).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
seconds=${SECONDS_OF_CLIP:-20}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target hls_bench >/dev/null
bench=$build/bench/hls/hls_bench
work=$(mktemp -d /dev/shm/hls-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

clip=$work/clip1080.h264
bash "$root/tests/support/make_clip.sh" "$clip" --size 1920x1080 --seconds "$seconds" --gop 2 --bitrate 6M
echo "== clip: 1920x1080, ${seconds} s, IDR every 2 s, $(stat -c %s "$clip") bytes"

echo "== muxing"
"$bench" mux "$clip" 20 2>/dev/null
echo "== muxing with AAC-LC 48 kHz sound beside the pictures"
"$bench" mux "$clip" 20 aac 2>/dev/null

echo "== remux CPU time, same stream, side by side"
"$bench" mux "$clip" 1 2>/dev/null | sed 's/^mux:/vistrel:/'
mkdir -p "$work/ffmpeg"
/usr/bin/time -f "ffmpeg -re -c copy fmp4 HLS: CPU %U s user + %S s system, wall %e s" \
  ffmpeg -nostdin -loglevel error -re -i "$clip" -c copy -f hls -hls_segment_type fmp4 \
  -hls_time 2 -hls_list_size 7 -hls_flags delete_segments "$work/ffmpeg/index.m3u8"

echo "== serving 1000 concurrent viewers (wrk -c1000, 10 s)"
"$bench" serve "$clip" 40 >"$work/serve.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q '^port' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^port/ {print $2}' "$work/serve.out")
base=http://127.0.0.1:$port/hls
seg=$(curl -s "$base/video1_stream.m3u8" | grep -m1 '_seg.*\.mp4$')
curl -s -o "$work/$seg" "$base/$seg"
echo "segment $seg: $(stat -c %s "$work/$seg") bytes"
echo "-- vistrel"
wrk -t2 -c1000 -d10s "$base/$seg" | grep -E 'Requests/sec|Transfer/sec|Socket errors|Latency'

mkdir -p "$work/nginx/logs" "$work/www/hls"
cp "$work/$seg" "$work/www/hls/"
chmod -R a+rX "$work"  # nginx workers may run as another user
nport=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 0.5
echo "-- nginx (same bytes from tmpfs; status $(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$nport/hls/$seg"))"
wrk -t2 -c1000 -d10s "http://127.0.0.1:$nport/hls/$seg" | grep -E 'Requests/sec|Transfer/sec|Socket errors|Latency'
wait "${pids[0]}" || true
cat "$work/serve.out" | grep '^serve:' || true

echo "== 48 hours of 30 fps video, as fast as possible"
"$bench" soak 48 2>/dev/null
