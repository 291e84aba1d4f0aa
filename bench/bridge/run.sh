#!/usr/bin/env bash
# Two figures of the bridge, printed (never asserted):
#  1. time from process start to the first playable playlist, with a camera
#     sending an IDR every second (the floor is two 2 s segments);
#  2. CPU per camera-minute and resident memory while bridging a 1080p 30 fps
#     8 Mbit/s camera to 0, 10 and 200 viewers, side by side in one run with
#     an FFmpeg pipeline doing the same job (RTSP in, fMP4 HLS to tmpfs,
#     served by nginx).
# Viewers are wrk connections running viewer.lua. Loopback only; about four
# minutes with the default window. Usage: bench/bridge/run.sh [WINDOW_SECONDS]
# BUILD=dir reuses an existing build tree with vistrel and vistrel-testcam.
# SIZE, BITRATE and VIEWERS change the camera (default 1920x1080, 8M) and the
# viewer counts measured (default "0 10 200").
set -euo pipefail
cd "$(dirname "$0")/../.."
window=${1:-20}
here=bench/bridge
ulimit -n 8192 2>/dev/null || true

source bench/lib/bridge.sh
bench_need wrk nginx ffmpeg curl
bench_build build/bench-bridge
bench_workdir bridge
# nginx workers drop root and must be able to read the segments.
chmod 755 "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ms_now() { echo $(( $(date +%s%N) / 1000000 )); }

echo "== start-up to first playable playlist (IDR every 1 s, 2 s segments) =="
tests/support/make_clip.sh "$work/gop1.h264" --gop 1 --seconds 10
start_camera "$work/gop1.h264"
times=()
for run in 1 2 3 4 5; do
  log=$work/startup-$run.log
  t0=$(ms_now)
  "$vistrel" --rtsp "$cam_url" --listen 127.0.0.1:0 --no-ansi 2>"$log" &
  pid=$!
  port=$(bridge_port "$log")
  t_listen=$(ms_now)
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "http://127.0.0.1:$port/hls/index.m3u8" || true)
  t1=$(ms_now)
  kill -INT $pid; wait $pid 2>/dev/null || true
  printf 'run %d: HTTP %s, player line after %d ms, playlist after %d ms\n' \
    "$run" "$code" $((t_listen - t0)) $((t1 - t0))
  times+=($((t1 - t0)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
printf 'start-up to playlist: min %d ms, median %d ms, max %d ms\n\n' "${sorted[0]}" "${sorted[2]}" "${sorted[4]}"

size=${SIZE:-1920x1080}
bitrate=${BITRATE:-8M}
viewer_counts=(${VIEWERS:-0 10 200})
echo "== CPU and memory: $size 30 fps $bitrate bit/s camera, ${window}s per measurement =="
tests/support/make_clip.sh "$work/camera.h264" --size "$size" --fps 30 --bitrate "$bitrate" --gop 2 --seconds 10
start_camera "$work/camera.h264"

"$vistrel" --rtsp "$cam_url" --listen 127.0.0.1:0 --no-ansi 2>"$work/vistrel.log" &
vistrel_pid=$!
pids+=($vistrel_pid)
vistrel_http=$(bridge_port "$work/vistrel.log")

mkdir -p "$work/www/hls" "$work/tmp"
chmod -R 755 "$work/www"
ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i "$cam_url" -c copy -f hls \
  -hls_time 2 -hls_list_size 3 -hls_flags delete_segments+independent_segments \
  -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 \
  -hls_segment_filename "$work/www/hls/seg%d.m4s" "$work/www/hls/index.m3u8" 2>"$work/ffmpeg.log" &
ffmpeg_pid=$!
pids+=($ffmpeg_pid)

nginx_http=$(free_port)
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
  types { application/vnd.apple.mpegurl m3u8; video/mp4 mp4 m4s; }
  server {
    listen 127.0.0.1:$nginx_http;
    root $work/www;
    location /hls/ { add_header Cache-Control no-cache; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx-start.log" &
nginx_pid=$!
pids+=($nginx_pid)

# Both pipelines have a playlist before anything is measured.
curl -s -o /dev/null --max-time 30 "http://127.0.0.1:$vistrel_http/hls/index.m3u8"
for _ in $(seq 300); do [[ -s $work/www/hls/index.m3u8 ]] && break; sleep 0.1; done
sleep 4

group() {  # the processes of one pipeline
  if [[ $1 == vistrel ]]; then echo $vistrel_pid; else echo $ffmpeg_pid $nginx_pid $(pgrep -P $nginx_pid); fi
}
# Nanoseconds on a CPU, summed over every thread: clock ticks (10 ms) are too
# coarse for a pipeline that uses a few milliseconds a second.
cpu_ns() { cat $(for p in "$@"; do echo /proc/$p/task/*/schedstat; done) 2>/dev/null | awk '{ t += $1 } END { printf "%d", t }'; }
rss_kib() { local r=0 p; for p in "$@"; do r=$((r + $(awk '/^VmRSS:/ {print $2}' /proc/$p/status))); done; echo $r; }

declare -A cpu rss served
for viewers in "${viewer_counts[@]}"; do
  for pipeline in vistrel ffmpeg; do
    procs=$(group $pipeline)
    if [[ $pipeline == vistrel ]]; then
      url=http://127.0.0.1:$vistrel_http playlist=/hls/video1_stream.m3u8
    else
      url=http://127.0.0.1:$nginx_http playlist=/hls/index.m3u8
    fi
    wrk_pid=
    if (( viewers > 0 )); then
      wrk -t 2 -c $viewers -d "${window}s" --timeout 10s -s $here/viewer.lua "$url" -- "$playlist" \
        >"$work/wrk-$pipeline-$viewers.txt" 2>&1 &
      wrk_pid=$!
      sleep 1
    fi
    c0=$(cpu_ns $procs)
    max=0
    for _ in $(seq $((window - 2))); do
      sleep 1
      r=$(rss_kib $procs)
      (( r > max )) && max=$r
    done
    c1=$(cpu_ns $procs)
    [[ -n $wrk_pid ]] && wait $wrk_pid || true
    secs=$((window - 2))
    cpu[$pipeline,$viewers]=$(awk -v d=$((c1 - c0)) -v s=$secs 'BEGIN { printf "%.3f", d / 1e9 / s * 60 }')
    rss[$pipeline,$viewers]=$(awk -v k=$max 'BEGIN { printf "%.1f", k / 1024 }')
    served[$pipeline,$viewers]=$(awk '/Transfer\/sec/ {print $2}' "$work/wrk-$pipeline-$viewers.txt" 2>/dev/null || true)
  done
done

kill -0 $vistrel_pid 2>/dev/null || echo "bench: vistrel exited during the run" >&2
kill -0 $ffmpeg_pid 2>/dev/null || { echo "bench: ffmpeg exited during the run" >&2; cat "$work/ffmpeg.log" >&2; }

echo
printf '%-8s | %-38s | %-38s\n' "" "vistrel" "ffmpeg + nginx"
printf '%-8s | %12s %10s %14s | %12s %10s %14s\n' viewers "CPU s/min" "RSS MiB" "served/s" "CPU s/min" "RSS MiB" "served/s"
for viewers in "${viewer_counts[@]}"; do
  printf '%-8s | %12s %10s %14s | %12s %10s %14s\n' $viewers \
    "${cpu[vistrel,$viewers]}" "${rss[vistrel,$viewers]}" "${served[vistrel,$viewers]:--}" \
    "${cpu[ffmpeg,$viewers]}" "${rss[ffmpeg,$viewers]}" "${served[ffmpeg,$viewers]:--}"
done
echo "CPU s/min: CPU seconds per minute of camera (60 = one core busy); RSS: peak resident memory of the pipeline's processes."
for viewers in "${viewer_counts[@]}"; do
  printf 'CPU of vistrel / CPU of ffmpeg + nginx, %d viewers: %s\n' $viewers \
    "$(awk -v a="${cpu[vistrel,$viewers]}" -v b="${cpu[ffmpeg,$viewers]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
done
echo "served/s: what the viewers received; a viewer asks for a segment every 2 s, so a shortfall means the load generator or the server fell behind:"
for viewers in "${viewer_counts[@]}"; do
  (( viewers > 0 )) || continue
  for pipeline in vistrel ffmpeg; do
    printf '  %-8s %4d viewers: %s\n' $pipeline $viewers \
      "$(grep -hE 'requests in|Socket errors|Non-2xx' "$work/wrk-$pipeline-$viewers.txt" | tr -s ' ' | paste -sd';' -)"
  done
done
