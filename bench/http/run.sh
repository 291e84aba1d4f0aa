#!/usr/bin/env bash
# Requests per second and latency of the HTTP service under wrk, with 1, 100
# and 1000 connections: "/api/status" and the media playlist of the real HLS
# muxer (fed with a generated clip), each beside nginx serving a static file
# of the same bytes, and a 2 MB in-memory body beside nginx serving the same
# 2 MB from tmpfs, all in the same run.
# Loopback only; about two minutes in all.
# Usage: bench/http/run.sh [SECONDS per run, default 2] [REPEATS, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-2}
reps=${2:-3}
for tool in wrk nginx; do
  command -v $tool >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
ulimit -n 8192 2>/dev/null || true

build=build/bench-http
cmake -S bench/http -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build $build --target bench_server | grep -E "error|FAILED" >&2 || true
[[ -x $build/bench_server ]] || { echo "bench: build failed" >&2; exit 1; }

work=$(mktemp -d /dev/shm/vistrel-bench.XXXXXX)
# nginx workers drop root and must be able to read the file.
chmod 755 "$work"
ours_pid= nginx_pid=
cleanup() {
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_port=$(free_port)
size=$((2 * 1024 * 1024))

tests/support/make_clip.sh "$work/clip.h264" --gop 1 --fps 25 --seconds 8
$build/bench_server "127.0.0.1:$ours_port" $size "$work/clip.h264" 2>"$work/ours.log" &
ours_pid=$!

head -c $size /dev/zero | tr '\0' 'Z' >"$work/segment"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work;
    location = /hls/segment { alias $work/segment; }
    location = /api/status { default_type application/json; alias $work/status.json; }
    location = /hls/video1_stream.m3u8 { default_type application/vnd.apple.mpegurl; alias $work/playlist.m3u8; }
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!

for port in $ours_port $nginx_port; do
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.05
  done
done

# nginx serves the very bytes that vistrel answers.
curl -sf "http://127.0.0.1:$ours_port/api/status" -o "$work/status.json"
curl -sf "http://127.0.0.1:$ours_port/hls/video1_stream.m3u8" -o "$work/playlist.m3u8"
chmod 644 "$work"/*.json "$work"/*.m3u8
for url in "http://127.0.0.1:$ours_port/hls/segment" "http://127.0.0.1:$nginx_port/hls/segment"; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url" || true)
  if [[ $got != "200 $size" ]]; then
    echo "bench: $url answered \"$got\", not 200 with $size bytes" >&2
    cat "$work"/*.log >&2 || true
    exit 1
  fi
done

# wrk runs two threads (one for a single connection) so that client and
# servers share the cores the same way in every row.
measure() {  # url conns -> "rps p50 p99"
  local out threads=$(($2 < 2 ? $2 : 2))
  out=$(wrk -t$threads -c"$2" -d"${secs}s" --timeout 10s --latency "$1" 2>&1) || true
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "${rps:-0} ${p50:--} ${p99:--}"
}

row() {  # label conns rps p50 p99 ratio
  printf '%-30s %6s %12s %10s %10s %10s\n' "$@"
}
# The machine is often shared: each pair is measured $reps times, the two
# servers taking turns, and the run with the median rate is shown.
median() {  # lines "rps p50 p99" on stdin -> the median line by rps
  sort -n | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'
}
side_by_side() {  # label path nginx-label
  for conns in 1 100 1000; do
    local ours=() theirs=()
    for _ in $(seq "$reps"); do
      ours+=("$(measure "http://127.0.0.1:$ours_port$2" $conns)")
      theirs+=("$(measure "http://127.0.0.1:$nginx_port$2" $conns)")
    done
    read -r orps op50 op99 < <(printf '%s\n' "${ours[@]}" | median)
    read -r nrps np50 np99 < <(printf '%s\n' "${theirs[@]}" | median)
    ratio=$(awk -v a="$orps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }')
    row "vistrel $1" $conns "$orps" "$op50" "$op99" "$ratio"
    row "nginx $3" $conns "$nrps" "$np50" "$np99" ""
  done
}
row target conns req/s p50 p99 "vs nginx"
side_by_side "/api/status" /api/status "static $(stat -c %s "$work/status.json") B" 
side_by_side "media playlist" /hls/video1_stream.m3u8 "static $(stat -c %s "$work/playlist.m3u8") B"
side_by_side "2 MB (memory)" /hls/segment "2 MB (tmpfs)"
rss=$(awk '/VmHWM/ {print $2, $3}' /proc/$ours_pid/status)
echo "vistrel peak resident memory: $rss"
