#!/usr/bin/env bash
# CPU and peak memory of vistrel passing a 4K 25 fps H.265 camera (about
# 15 Mbit/s, B-frames) through to fMP4 HLS, beside ffmpeg copying the same
# camera to fMP4 HLS on tmpfs. Prints figures, asserts nothing.
#
# The camera is ffmpeg publishing a cached libx265 clip in a loop to the
# test relay; the relay's CPU counts for neither side. Each program gets the
# same viewer (a curl loop that fetches the media playlist every second and
# every init segment and media segment it has not fetched yet), served by
# vistrel itself or, for ffmpeg, by python3 -m http.server over its output
# folder; the viewer's and the static server's CPU count for neither side.
# A program's figure is its own user+system time from /proc/PID/stat over
# SECONDS of steady streaming, after its first segment is out.
#
# The machine is shared, so the runs are interleaved (vistrel, ffmpeg,
# ffmpeg, vistrel) and the lower figure of each program is reported.
#   bench/h265/run.sh [SECONDS]   (default 60; about 4 x SECONDS in all)
# BUILD=dir reuses an existing build tree with vistrel and vistrel-testcam.
# The first run also makes the clip, which takes minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-60}
source bench/lib/bridge.sh
bench_need ffmpeg ffprobe curl python3
bench_build build/release
build=$(dirname "$(dirname "$(dirname "$vistrel")")")

# Encoding 4K even at x265's fastest preset is slow here, so the clip is
# made once per build tree and looped by the camera.
clip=$build/bench-h265/clip-2160p25-15M.mp4
if [[ ! -s $clip ]]; then
  mkdir -p "$(dirname "$clip")"
  echo "making a 3840x2160 25 fps 15 Mbit/s H.265 clip of 12 s (once per build tree)..." >&2
  t0=$(date +%s)
  ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=3840x2160:rate=25 -t 12 \
    -c:v libx265 -preset ultrafast -x265-params bframes=3:keyint=50:log-level=error -b:v 15M \
    -pix_fmt yuv420p -tag:v hvc1 -an "$clip.part.mp4"
  mv "$clip.part.mp4" "$clip"
  echo "clip made in $(( $(date +%s) - t0 )) s" >&2
fi
ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,avg_frame_rate,bit_rate,has_b_frames \
  -show_entries format=duration -of compact=p=0:nk=0 "$clip" | paste -sd' ' - | sed 's/^/clip: /'

bench_workdir h265

# -re paces the file as a camera would; the relay prints its URL once
# ffmpeg records.
tests/support/relay_camera.py -- -re -stream_loop -1 -i "$clip" -c copy >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
cam_url=
for _ in $(seq 300); do
  cam_url=$(sed -n 's/^listening //p' "$work/relay.out")
  [[ -n $cam_url ]] && break
  sleep 0.1
done
[[ -n $cam_url ]] || { echo "bench: the camera did not start" >&2; cat "$work/relay.log" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The media playlist behind URL: the first variant of a multivariant
# playlist, else URL itself; empty while URL does not answer.
media_url() {
  local body
  body=$(curl -sf --max-time 5 "$1") || return 0
  if grep -q '^#EXT-X-STREAM-INF' <<<"$body"; then
    echo "${1%/*}/$(awk '!/^#/ && NF { print; exit }' <<<"$body")"
  else
    echo "$1"
  fi
}

# One HLS viewer of a media playlist: reloads it every second and fetches each map and segment
# once, as a player that keeps up would. Counts what it fetched in COUNT.
viewer() {
  local url=$1 count=$2 base body line uri n=0 bytes=0 got
  declare -A seen
  base=${url%/*}
  while :; do
    body=$(curl -sf --max-time 10 "$url") || { sleep 1; continue; }
    while IFS= read -r line; do
      line=${line%$'\r'}
      case $line in
        '#EXT-X-MAP:'*) uri=${line#*URI=\"}; uri=${uri%%\"*} ;;
        '#'* | '') continue ;;
        *) uri=$line ;;
      esac
      [[ -n ${seen[$uri]:-} ]] && continue
      seen[$uri]=1
      got=$(curl -sf --max-time 10 -o /dev/null -w '%{size_download}' "$base/$uri") || continue
      n=$((n + 1)) bytes=$((bytes + got))
      echo "$n $bytes" >"$count"
    done <<<"$body"
    sleep 1
  done
}

# user+system clock ticks of PID, and its peak resident KiB.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

# Waits for URL to list a segment (up to 60 s), runs the viewer on it for
# $secs seconds, and writes "CPU-seconds-per-minute peak-MiB fetched-files
# fetched-MiB" of PID to $work/result.
measure() {
  local pid=$1 url=$2 tag=$3 c0 c1 vpid media=
  for _ in $(seq 600); do
    [[ -z $media ]] && media=$(media_url "$url")
    [[ -n $media ]] && curl -sf --max-time 5 "$media" 2>/dev/null | grep -q '^#EXTINF' && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $media ]] || media=$url
  viewer "$media" "$work/viewer-$tag.count" &
  vpid=$!
  c0=$(cpu_ticks "$pid")
  sleep "$secs"
  c1=$(cpu_ticks "$pid")
  kill "$vpid" 2>/dev/null; wait "$vpid" 2>/dev/null || true
  read -r files bytes <"$work/viewer-$tag.count" 2>/dev/null || files=0 bytes=0
  awk -v d=$((c1 - c0)) -v hz="$hz" -v s="$secs" -v k="$(peak_kib "$pid")" -v f="$files" -v b="$bytes" \
    'BEGIN { printf "%.2f %.1f %d %.1f\n", d / hz / s * 60, k / 1024, f, b / 1048576 }' >"$work/result"
}

stop() { kill -INT "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

run_vistrel() {
  local tag=vistrel-$1 pid port
  "$vistrel" --rtsp "$cam_url" --h265 --listen 127.0.0.1:0 --no-ansi 2>"$work/$tag.log" &
  pid=$!
  pids+=($pid)
  port=$(bridge_port "$work/$tag.log")
  [[ -n $port ]] || { echo "bench: vistrel did not start" >&2; cat "$work/$tag.log" >&2; exit 1; }
  measure $pid "http://127.0.0.1:$port/hls/index.m3u8" $tag
  kill -0 $pid 2>/dev/null || { echo "bench: vistrel exited during the run" >&2; tail -n 5 "$work/$tag.log" >&2; }
  stop $pid
}

run_ffmpeg() {
  local tag=ffmpeg-$1 out pid spid port
  out=$work/$tag
  mkdir -p "$out"
  ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i "$cam_url" -c copy -f hls -hls_segment_type fmp4 \
    -hls_time 2 -hls_list_size 6 -hls_flags delete_segments "$out/index.m3u8" 2>"$work/$tag.log" &
  pid=$!
  pids+=($pid)
  port=$(free_port)
  python3 -m http.server --bind 127.0.0.1 --directory "$out" "$port" >/dev/null 2>&1 &
  spid=$!
  pids+=($spid)
  measure $pid "http://127.0.0.1:$port/index.m3u8" $tag
  kill -0 $pid 2>/dev/null || { echo "bench: ffmpeg exited during the run" >&2; tail -n 5 "$work/$tag.log" >&2; }
  stop $pid
  # A background job starts with SIGINT ignored, and Python keeps it so.
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
}

printf '%-14s %12s %12s %10s %12s\n' "run (${secs} s)" "CPU s/min" "peak RSS MiB" "fetched" "fetched MiB"
declare -A best_cpu best_rss
for step in vistrel:1 ffmpeg:1 ffmpeg:2 vistrel:2; do
  program=${step%:*}
  run_$program ${step#*:}
  read -r cpu rss files mib <"$work/result"
  printf '%-14s %12s %12s %10s %12s\n' "$program ${step#*:}" "$cpu" "$rss" "$files" "$mib"
  if [[ -z ${best_cpu[$program]:-} ]] || awk -v a="$cpu" -v b="${best_cpu[$program]}" 'BEGIN { exit !(a < b) }'; then
    best_cpu[$program]=$cpu best_rss[$program]=$rss
  fi
done

echo
echo "lower of two runs each (CPU s/min: CPU seconds per minute of stream, 60 = one core busy):"
printf '  vistrel --h265:        %s CPU s/min, peak RSS %s MiB\n' "${best_cpu[vistrel]}" "${best_rss[vistrel]}"
printf '  ffmpeg -c copy to HLS: %s CPU s/min, peak RSS %s MiB\n' "${best_cpu[ffmpeg]}" "${best_rss[ffmpeg]}"
printf '  vistrel / ffmpeg:      %s\n' \
  "$(awk -v a="${best_cpu[vistrel]}" -v b="${best_cpu[ffmpeg]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
grep -hE "lost|gap|switching|error" "$work"/vistrel-*.log | sed 's/^/vistrel log: /' | sort | uniq -c | head -5 >&2 || true
