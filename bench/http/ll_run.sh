#!/usr/bin/env bash
# Low-latency fan-out: VIEWERS viewers on loopback, each a blocking
# playlist-reload loop plus requests for the hinted part, as hls.js does,
# against the real server and HLS handler over a low-latency muxer fed in
# real time with a 1280x720 30 fps clip of about 4.6 Mbit/s (parts of
# 200 ms). For each part and each viewer it takes the time from the part
# becoming fetchable to the viewer having its last byte, and prints the
# median and 99th percentile, the share of parts the viewers got, and the
# server's CPU and memory over the window. Then the same through nginx as a
# caching proxy in front (one request per part or playlist goes through, the
# rest are answered from its cache), if nginx is installed.
# Figures only; nothing is asserted. Loopback only.
# Usage: bench/http/ll_run.sh [SECONDS, default 20] [VIEWERS..., default 1 100 1000]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-20}
shift || true
counts=("$@")
((${#counts[@]})) || counts=(1 100 1000)
ulimit -n 65536 2>/dev/null || ulimit -n 8192

build=build/bench-http
cmake -S bench/http -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build $build --target ll_server ll_viewers | grep -E "error|FAILED" >&2 || true
[[ -x $build/ll_server && -x $build/ll_viewers ]] || { echo "bench: build failed" >&2; exit 1; }

work=$(mktemp -d /dev/shm/vistrel-ll.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

tests/support/make_clip.sh "$work/clip.h264" --size 1280x720 --fps 30 --gop 2 --seconds 10 --bitrate 4600k

$build/ll_server 127.0.0.1:0 "$work/clip.h264" 30 >"$work/parts.txt" 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening //p' "$work/server.err")
  [[ -n $port ]] && break; sleep 0.05
done
[[ -n $port ]] || { echo "bench: ll_server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

nginx_port=
if command -v nginx >/dev/null; then
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/tmp" "$work/cache"
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
worker_rlimit_nofile 65536;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  proxy_cache_path $work/cache levels=1:2 keys_zone=ll:32m inactive=60s use_temp_path=off;
  upstream vistrel { server 127.0.0.1:$port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location /hls/ {
      proxy_pass http://vistrel;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_read_timeout 30s;
      proxy_buffering on;
      proxy_cache ll;
      proxy_cache_key \$request_uri;
      proxy_cache_valid 200 10s;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 10s;
      proxy_cache_lock_age 10s;
    }
  }
}
CONF
  nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$nginx_port) 2>/dev/null && break; sleep 0.05; done
fi

# Let the muxer fill its window so that playlists are ready.
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/hls/video1_stream.m3u8" && break; sleep 0.1
done

ticks() {  # utime + stime of every PID given, in clock ticks
  local sum=0 p
  for p in "$@"; do
    sum=$((sum + $(awk '{ s = $0; sub(/.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' /proc/$p/stat)))
  done
  echo $sum
}
hz=$(getconf CLK_TCK)

row() { printf '%-26s %8s %9s %9s %9s %9s %10s %12s\n' "$@"; }
measure() {  # label port viewers pids-to-charge...
  local label=$1 at=$2 n=$3
  shift 3
  local t0 c0 c1 t1 out
  t0=$(date +%s.%N)
  c0=$(ticks "$@")
  $build/ll_viewers 127.0.0.1 "$at" "$n" "$secs" >"$work/got.txt" 2>"$work/viewers.err"
  c1=$(ticks "$@")
  t1=$(date +%s.%N)
  local rss=0 p
  for p in "$@"; do rss=$((rss + $(awk '/^VmRSS:/ {print $2}' /proc/$p/status))); done
  # Join each arrival to its part's publication; parts published in the
  # window times viewers is what could have been received.
  awk -v t0="$t0" -v t1="$t1" -v n="$n" -v share="$work/share.txt" '
    FNR == NR { if ($1 == "part") { pub[$2 " " $3] = $4; if ($4 / 1e9 >= t0 + 2 && $4 / 1e9 <= t1 - 4) made++ } next }
    $1 == "got" && ($2 " " $3) in pub { print ($4 - pub[$2 " " $3]) / 1e6
      if (pub[$2 " " $3] / 1e9 >= t0 + 2 && pub[$2 " " $3] / 1e9 <= t1 - 4) inwin++ }
    END { printf "%.1f\n", (made > 0 ? inwin / (made * n) * 100 : 0) > share }' \
    "$work/parts.txt" "$work/got.txt" | sort -n >"$work/lat.txt"
  out=$(awk -v share="$(cat "$work/share.txt")" '{ l[NR] = $1 } END {
      if (NR == 0) { print "- - - 0"; exit }
      i = int(NR * 0.99); if (i < 1) i = 1
      printf "%.1f %.1f %.1f %s\n", l[int((NR + 1) / 2)], l[i], l[NR], share }' "$work/lat.txt")
  read -r p50 p99 max share <<<"$out"
  local cpu
  cpu=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", c / hz / (b - a) * 100 }')
  row "$label" "$n" "$p50" "$p99" "$max" "$share" "$cpu" "$((rss / 1024))"
  grep -q "failed requests: 0" "$work/viewers.err" || echo "   ($(cat "$work/viewers.err"))"
}

echo "== low-latency fan-out: part published -> viewer has it, ${secs}s per row, 720p30 4.6 Mbit/s, 200 ms parts =="
row "server" viewers "p50 ms" "p99 ms" "max ms" "got %" "CPU %core" "RSS MiB"
for n in "${counts[@]}"; do
  measure vistrel "$port" "$n" "$server_pid"
  if [[ -n $nginx_port ]]; then
    mapfile -t nginx_pids < <(pgrep -f "nginx: worker process" ; cat "$work/nginx.pid")
    measure "nginx cache -> vistrel" "$nginx_port" "$n" "$server_pid" "${nginx_pids[@]}"
  fi
done
echo "got %: parts received of those published in the window times viewers. CPU and RSS: vistrel alone, or nginx and vistrel together behind nginx."
echo "The viewers run in one thread per core of their own, on the same cores as the servers."
