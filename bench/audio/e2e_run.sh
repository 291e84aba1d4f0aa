#!/usr/bin/env bash
# The whole program's CPU with a camera's sound, beside ffmpeg doing the same
# job on the same camera. Prints figures, asserts nothing.
#   bench/audio/e2e_run.sh [SECONDS]   (default 60 per measurement)
# Test cameras, 1280x720 25 fps 3 Mbit/s with a beep every second, one
# sending PCMA 8 kHz and the others AAC 48 kHz (mpeg4-generic), stay up
# throughout; each configuration is measured for SECONDS after a warm-up,
# ROUNDS times (default 2) with the configurations interleaved, and the
# lowest CPU of each is kept, since the machine may be shared:
#   vistrel, PCMA camera          sound transcoded to AAC-LC 48 kHz mono
#   ffmpeg -c:v copy -c:a aac -ar 48000 -ac 1, same camera: the same job
#   ffmpeg -c:v copy -c:a aac, same camera: AAC at 8 kHz, a cheaper job
#   vistrel, AAC camera           sound passed through
#   vistrel, AAC camera, --audio=false   picture alone
#   aac-pair: the last two at once, PAIRS of each (default 4), each on a
#             camera of its own, so that both share whatever else the
#             machine is doing (all on one CPU, since the CPUs of a virtual
#             machine can differ in what they lose to the host); the ratio
#             of the two sums in each round is kept and their median
#             printed. On a shared or virtual machine the lowest of separate
#             rounds can flatter either side, so this is the figure to judge
#             passthrough by. One bridge of each is not enough: what a
#             bridge costs depends on where its reads fall between its
#             camera's pictures, which stays as it is for a whole run, and
#             two like bridges differ by a fifth and more. Beside the
#             ratio each round prints the TCP segments a bridge sent a
#             second, nearly all acknowledgements. Linux acknowledges at
#             once a read that empties the socket after two small segments
#             came in unacknowledged, and the sound's frames are small: with
#             sound a bridge's reads send one a picture or more (25 to 36 a
#             second), where with the picture alone the kernel mostly
#             sends one every other picture or so (13 to 16 a second), as
#             the data lands rather than from the bridge's reads. Over
#             loopback the camera's handling of each one also runs on the
#             bridge's CPU. That is most of what passthrough costs over
#             TCP; depacketising, placing and muxing the sound are a few
#             per cent.
#   aac-pair-udp: the same pairs with the media over UDP, the automatic
#             choice's first try, where the sound has sockets of its own.
# CPU is user+system from /proc/PID/stat over the window, as seconds per
# minute of stream; its 10 ms ticks are coarse beside the picture alone
# (about 0.1 s a minute), so the time on a CPU from every thread's schedstat
# (nanoseconds) is printed beside it, and the ratios are given from both.
# Peak RSS is VmHWM.
# BUILD=dir reuses a build tree with vistrel and vistrel-testcam; otherwise
# build/release is built (Release, no tests). SIZE, FPS, BITRATE and ROUNDS
# change the camera and the repetitions; CONFIGS="vistrel-aac vistrel-video"
# measures only the configurations named.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-60}
rounds=${ROUNDS:-2}
warmup=5
size=${SIZE:-1280x720}
fps=${FPS:-25}
bitrate=${BITRATE:-3M}
source bench/lib/bridge.sh
bench_need ffmpeg curl
bench_build build/release -DVISTREL_TESTS=OFF
bench_workdir audio-e2e

# 8 s: the AAC loop is then a whole number of 1024-sample frames at 48 kHz.
echo "making a ${size} ${fps} fps ${bitrate}bit/s clip with PCMA and AAC sound..." >&2
tests/support/make_clip.sh "$work/clip.h264" --size "$size" --fps "$fps" --bitrate "$bitrate" --gop 2 --seconds 8 \
  --audio "$work/sound.alaw" --audio-codec pcma
# The script makes sound beside a picture; this small one is thrown away.
tests/support/make_clip.sh "$work/unused.h264" --size 64x64 --fps "$fps" --seconds 8 \
  --audio "$work/sound.aac" --audio-codec aac
start_camera "$work/clip.h264" --fps "$fps" --audio "$work/sound.alaw" --audio-codec pcma
pcma_url=$cam_url
start_camera "$work/clip.h264" --fps "$fps" --audio "$work/sound.aac" --audio-codec aac
aac_url=$cam_url

pairs=${PAIRS:-4}
pair_cpu=$(($(nproc) - 1))
pair_urls=()
for ((i = 0; i < 2 * pairs; i++)); do
  start_camera "$work/clip.h264" --fps "$fps" --audio "$work/sound.aac" --audio-codec aac
  pair_urls+=("$cam_url")
done

tick=$(getconf CLK_TCK)
# utime + stime of PID in ticks; the name field may hold spaces, so fields are
# counted after its closing parenthesis.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Time on a CPU of every thread of the PIDs, in nanoseconds.
cpu_ns() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat 2>/dev/null; done | awk '{ t += $1 } END { printf "%d", t }'
}
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# TCP segments the PIDs have sent, from ss (0 without it): over TCP these are
# nearly all acknowledgements of the camera's media.
segs_out() {
  command -v ss >/dev/null || { echo 0; return; }
  # A socket's line names its process; the indented line after it holds
  # its counters.
  ss -tinpH 2>/dev/null | awk -v pids=" $* " '
    !/^[ \t]/ {
      mine = match($0, /pid=[0-9]+/) && index(pids, " " substr($0, RSTART + 4, RLENGTH - 4) " ") > 0
      next
    }
    mine && match($0, /segs_out:[0-9]+/) { t += substr($0, RSTART + 9, RLENGTH - 9) }
    END { printf "%d", t }'
}

# Waits until the program has made its first segment (vistrel: its playlist
# answers; ffmpeg: a segment is on disk).
wait_started() {
  local name=$1 pid=$2 log=$3 out=$4
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || return 1
    if [[ $name == vistrel* ]]; then
      local port
      port=$(sed -n 's|.*player available at http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log")
      [[ -n $port ]] && curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:$port/hls/index.m3u8" && return 0
    else
      compgen -G "$out/*.m4s" >/dev/null && return 0
    fi
    sleep 0.1
  done
  return 1
}
# Then the warm-up, so that connecting and opening codecs stay out of the
# window.
wait_ready() {
  wait_started "$@" || return 1
  sleep "$warmup"
}

# Runs one configuration; sets cpu_min and ns_min (CPU s per minute from
# ticks and from schedstat) and rss_mib.
measure() {
  local name=$1 round=$2
  shift 2
  local log=$work/$name-$round.log out=$work/$name-$round
  mkdir -p "$out"
  local -a cmd
  case $name in
    vistrel-pcma) cmd=("$vistrel" --rtsp "$pcma_url") ;;
    vistrel-aac) cmd=("$vistrel" --rtsp "$aac_url") ;;
    vistrel-video) cmd=("$vistrel" --rtsp "$aac_url" --audio=false) ;;
    ffmpeg-48k | ffmpeg-8k)
      local rate=()
      [[ $name == ffmpeg-48k ]] && rate=(-ar 48000)
      cmd=(ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i "$pcma_url" -c:v copy -c:a aac "${rate[@]}" -ac 1
        -f hls -hls_segment_type fmp4 -hls_time 2 -hls_list_size 5 -hls_flags delete_segments
        -hls_segment_filename "$out/seg%d.m4s" "$out/index.m3u8") ;;
  esac
  [[ $name == vistrel* ]] && cmd+=(--transport tcp --listen 127.0.0.1:0 --no-ansi)
  "${cmd[@]}" >/dev/null 2>"$log" &
  local pid=$!
  pids+=("$pid")
  if ! wait_ready "$name" "$pid" "$log" "$out"; then
    echo "bench: $name exited before streaming:" >&2
    cat "$log" >&2
    exit 1
  fi
  local c0 c1 n0 n1
  c0=$(cpu_ticks $pid) n0=$(cpu_ns $pid)
  sleep "$secs"
  c1=$(cpu_ticks $pid) n1=$(cpu_ns $pid)
  rss_mib=$(awk -v k="$(peak_kib $pid)" 'BEGIN { printf "%.1f", k / 1024 }')
  cpu_min=$(awk -v d=$((c1 - c0)) -v t="$tick" -v s="$secs" 'BEGIN { printf "%.3f", d / t / s * 60 }')
  ns_min=$(awk -v d=$((n1 - n0)) -v s="$secs" 'BEGIN { printf "%.3f", d / 1e9 / s * 60 }')
  kill -INT $pid
  wait $pid 2>/dev/null || true
  # Say so when a figure describes something other than the intended job.
  case $name in
    vistrel-pcma) grep -q "Sound: PCMA" "$log" || echo "  ($name: no transcoding in its log)" >&2 ;;
    vistrel-aac) grep -q "Sound: AAC passed through" "$log" || echo "  ($name: no passthrough in its log)" >&2 ;;
    ffmpeg-*) [[ -s $out/index.m3u8 ]] || echo "  ($name wrote no playlist)" >&2 ;;
  esac
  grep -iE "lost|warn|error" "$log" | sort | uniq -c | sed "s/^/  $name: /" >&2 || true
  rm -rf "$out"
}

# PAIRS bridges passing the sound through and as many with the picture
# alone, all at once, each on a camera of its own; sets pair_ratio
# (schedstat, of the sums) and the two CPU figures per bridge.
measure_pair() {
  local round=$1 transport=$2 i
  local -a sound=() picture=()
  for ((i = 0; i < pairs; i++)); do
    taskset -c $pair_cpu "$vistrel" --rtsp "${pair_urls[2 * i]}" --transport "$transport" --listen 127.0.0.1:0 \
      --no-ansi >/dev/null 2>"$work/pair-aac-$round-$i.log" &
    sound+=($!)
    taskset -c $pair_cpu "$vistrel" --rtsp "${pair_urls[2 * i + 1]}" --audio=false --transport "$transport" \
      --listen 127.0.0.1:0 --no-ansi >/dev/null 2>"$work/pair-video-$round-$i.log" &
    picture+=($!)
  done
  pids+=("${sound[@]}" "${picture[@]}")
  for ((i = 0; i < pairs; i++)); do
    wait_started vistrel-aac "${sound[i]}" "$work/pair-aac-$round-$i.log" "" &&
      wait_started vistrel-video "${picture[i]}" "$work/pair-video-$round-$i.log" "" || {
      echo "bench: a bridge of the pairs exited before streaming" >&2
      cat "$work/pair-aac-$round-$i.log" "$work/pair-video-$round-$i.log" >&2
      exit 1
    }
  done
  sleep "$warmup"
  local a0 v0 a1 v1 as0 vs0 as1 vs1
  as0=$(segs_out "${sound[@]}") vs0=$(segs_out "${picture[@]}")
  a0=$(cpu_ns "${sound[@]}") v0=$(cpu_ns "${picture[@]}")
  sleep "$secs"
  a1=$(cpu_ns "${sound[@]}") v1=$(cpu_ns "${picture[@]}")
  as1=$(segs_out "${sound[@]}") vs1=$(segs_out "${picture[@]}")
  kill -INT "${sound[@]}" "${picture[@]}"
  wait "${sound[@]}" "${picture[@]}" 2>/dev/null || true
  for ((i = 0; i < pairs; i++)); do
    grep -q "Sound: AAC passed through" "$work/pair-aac-$round-$i.log" || echo "  (aac-pair: no passthrough in a log)" >&2
  done
  pair_aac=$(awk -v d=$((a1 - a0)) -v s="$secs" -v n="$pairs" 'BEGIN { printf "%.3f", d / 1e9 / s * 60 / n }')
  pair_video=$(awk -v d=$((v1 - v0)) -v s="$secs" -v n="$pairs" 'BEGIN { printf "%.3f", d / 1e9 / s * 60 / n }')
  pair_ratio=$(awk -v a=$((a1 - a0)) -v b=$((v1 - v0)) 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  pair_segs=$(awk -v a=$((as1 - as0)) -v b=$((vs1 - vs0)) -v s="$secs" -v n="$pairs" \
    'BEGIN { printf "%.1f and %.1f", a / s / n, b / s / n }')
}

read -ra configs <<<"${CONFIGS:-vistrel-pcma ffmpeg-48k ffmpeg-8k vistrel-aac vistrel-video aac-pair aac-pair-udp}"
declare -A best_cpu best_ns best_rss all_cpu pair_ratios
# Keeps the lower of a figure and what TABLE holds for NAME.
keep_lower() {
  local -n table=$1
  if [[ -z ${table[$2]:-} ]] || awk -v a="$3" -v b="${table[$2]}" 'BEGIN { exit !(a < b) }'; then table[$2]=$3; fi
}
for round in $(seq "$rounds"); do
  for name in "${configs[@]}"; do
    if [[ $name == aac-pair* ]]; then
      transport=tcp
      [[ $name == aac-pair-udp ]] && transport=udp
      measure_pair "$round" "$transport"
      echo "round $round: $name passthrough ${pair_aac} s/min, picture alone ${pair_video} s/min a bridge (schedstat)," \
        "ratio ${pair_ratio}; TCP segments sent a second a bridge ${pair_segs}" \
        "(load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
      pair_ratios[$name]+="${pair_ratios[$name]:+ }$pair_ratio"
      continue
    fi
    measure "$name" "$round"
    echo "round $round: $name CPU ${cpu_min} s/min (schedstat ${ns_min}), peak RSS ${rss_mib} MiB" \
      "(load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    all_cpu[$name]+="${all_cpu[$name]:+ }$cpu_min/$ns_min"
    keep_lower best_cpu "$name" "$cpu_min"
    keep_lower best_ns "$name" "$ns_min"
    keep_lower best_rss "$name" "$rss_mib"
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "== ${size} ${fps} fps ${bitrate}bit/s camera, over TCP but for aac-pair-udp, ${secs} s per measurement, lowest of ${rounds} =="
printf '%-52s %10s %10s %10s   %s\n' configuration "CPU s/min" "schedstat" "RSS MiB" "every round (stat/schedstat)"
label() {
  case $1 in
    vistrel-pcma) echo "vistrel, PCMA camera (transcoded, 48 kHz mono)" ;;
    ffmpeg-48k) echo "ffmpeg -c:v copy -c:a aac -ar 48000 -ac 1 (same job)" ;;
    ffmpeg-8k) echo "ffmpeg -c:v copy -c:a aac -ac 1 (8 kHz AAC: other job)" ;;
    vistrel-aac) echo "vistrel, AAC camera (passed through)" ;;
    vistrel-video) echo "vistrel, AAC camera, --audio=false (picture alone)" ;;
  esac
}
for name in "${configs[@]}"; do
  [[ $name == aac-pair* ]] && continue
  printf '%-52s %10s %10s %10s   %s\n' "$(label $name)" "${best_cpu[$name]}" "${best_ns[$name]}" "${best_rss[$name]}" \
    "${all_cpu[$name]}"
done
echo "CPU s/min: user+system CPU seconds per minute of stream (60 = one core busy); RSS: peak resident memory."
both() {
  [[ -n ${best_cpu[$1]:-} && -n ${best_cpu[$2]:-} ]] || { echo "-"; return; }
  echo "$(ratio "${best_cpu[$1]}" "${best_cpu[$2]}") (schedstat $(ratio "${best_ns[$1]}" "${best_ns[$2]}"))"
}
echo "vistrel PCMA / ffmpeg same job: $(both vistrel-pcma ffmpeg-48k)"
echo "vistrel PCMA / ffmpeg at 8 kHz: $(both vistrel-pcma ffmpeg-8k)"
echo "AAC passthrough / picture alone: $(both vistrel-aac vistrel-video)"
for name in aac-pair aac-pair-udp; do
  [[ -n ${pair_ratios[$name]:-} ]] || continue
  median=$(tr ' ' '\n' <<<"${pair_ratios[$name]}" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  over=TCP
  [[ $name == aac-pair-udp ]] && over=UDP
  echo "AAC passthrough / picture alone, ${pairs} of each side by side over $over:" \
    "median ${median} of ${pair_ratios[$name]}"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
