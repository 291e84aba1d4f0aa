#!/usr/bin/env bash
# Soak run across the 32-bit RTP timestamp wrap: the test camera starts its
# timestamps one minute below 2^32 and the bridge streams it for 30 minutes
# (or SECONDS given). Every 10 s it samples the bridge's resident memory,
# the newest segment name and the status, then prints the figures: RSS over
# time, segments made before and after the wrap, restarts and stalls.
# Loopback only. Usage: bench/soak/wrap_soak.sh [SECONDS]
# BUILD=dir reuses an existing build tree with vistrel and vistrel-testcam.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-1800}
step=10
lead_seconds=60

build=${BUILD:-build/bench-bridge}
if [[ -z ${BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vistrel vistrel-testcam | grep -E "error|FAILED" >&2 || true
fi
vistrel=$build/app/vistrel/vistrel
testcam=$build/tools/testcam/vistrel-testcam
[[ -x $vistrel && -x $testcam ]] || { echo "soak: build failed" >&2; exit 1; }

work=$(mktemp -d)
cam_pid= bridge_pid=
cleanup() {
  for p in $bridge_pid $cam_pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

tests/support/make_clip.sh "$work/clip.h264" --gop 1 --seconds 10
ts_start=$(( (1 << 32) - lead_seconds * 90000 ))
"$testcam" --clip "$work/clip.h264" --ts-start "$ts_start" >"$work/cam.out" 2>"$work/cam.err" &
cam_pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$work/cam.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening //p' "$work/cam.out")
[[ -n $url ]] || { echo "soak: camera did not start" >&2; cat "$work/cam.err" >&2; exit 1; }

"$vistrel" --rtsp "$url" --listen 127.0.0.1:0 --no-ansi 2>"$work/bridge.log" &
bridge_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*player available at http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/bridge.log")
  [[ -n $port ]] && break; sleep 0.1
done
[[ -n $port ]] || { echo "soak: bridge did not start" >&2; cat "$work/bridge.log" >&2; exit 1; }
base=http://127.0.0.1:$port

echo "soak: camera $url, bridge $base, RTP timestamps wrap about ${lead_seconds}s into the stream, ${secs}s in all"
printf '%8s %10s %-32s %-14s %s\n' elapsed rss_kib newest_segment state reconnects
start=$(date +%s)
first_rss= max_rss=0 last_rss=0 rss_at_wrap=
prefixes="" newest="" seg_at_wrap= stalls=0 last_seg_num=-1 samples=0
while (( $(date +%s) - start < secs )); do
  sleep $step
  now=$(( $(date +%s) - start ))
  kill -0 "$bridge_pid" 2>/dev/null || { echo "soak: the bridge exited" >&2; tail -20 "$work/bridge.log" >&2; exit 1; }
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$bridge_pid/status)
  playlist=$(curl -s --max-time 20 "$base/hls/video1_stream.m3u8" || true)
  newest=$(grep -o '[0-9a-f]\{12\}_video1_seg[0-9]*\.mp4' <<<"$playlist" | tail -1 || true)
  status=$(curl -s --max-time 5 "$base/api/status" || true)
  state=$(sed -n 's/.*"state":"\([a-z]*\)".*/\1/p' <<<"$status")
  reconnects=$(sed -n 's/.*"reconnect_count":\([0-9]*\).*/\1/p' <<<"$status")
  printf '%7ss %10s %-32s %-14s %s\n' "$now" "$rss" "${newest:-none}" "${state:-?}" "${reconnects:-?}"
  samples=$((samples + 1))
  [[ -z $first_rss ]] && first_rss=$rss
  (( rss > max_rss )) && max_rss=$rss
  last_rss=$rss
  if [[ -n $newest ]]; then
    prefix=${newest%%_*}
    [[ " $prefixes " == *" $prefix "* ]] || prefixes="$prefixes $prefix"
    num=${newest##*_seg}; num=${num%.mp4}
    (( num <= last_seg_num )) && stalls=$((stalls + 1))
    last_seg_num=$num
  else
    stalls=$((stalls + 1))
  fi
  if [[ -z $seg_at_wrap ]] && (( now >= lead_seconds )); then seg_at_wrap=$last_seg_num; rss_at_wrap=$rss; fi
done

echo
echo "== wrap soak: ${secs}s, sampled every ${step}s =="
printf '%-36s %s\n' "muxer instances (segment prefixes)" "$(wc -w <<<"$prefixes")"
printf '%-36s %s\n' "newest segment at the wrap" "${seg_at_wrap:--}"
printf '%-36s %s\n' "newest segment at the end" "$last_seg_num"
printf '%-36s %s\n' "segments made after the wrap" "$(( last_seg_num - ${seg_at_wrap:-0} ))"
printf '%-36s %s\n' "samples without a new segment" "$stalls of $samples"
printf '%-36s %s\n' "RSS first / at wrap / max / last KiB" "$first_rss / ${rss_at_wrap:--} / $max_rss / $last_rss"
printf '%-36s %s\n' "\"Connection lost\" lines" "$(grep -c 'Connection lost' "$work/bridge.log" || true)"
