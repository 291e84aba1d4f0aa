#!/usr/bin/env bash
# Sound soak across camera restarts: four bridges, one per sound codec and
# transport, each on its own test camera that is stopped and started again
# every RESTART seconds (default 45), for 20 minutes (or SECONDS given):
#   PCMA over TCP and PCMU over UDP (transcoded to AAC), AAC over TCP
#   (passed through), Opus with the automatic transport (transcoded).
# Each attempt opens a decoder, an encoder and a resampler anew, so memory
# or open files that grow with the attempts show here. Every 10 s it samples
# each bridge's resident memory and open files; at the end it prints, per
# bridge, RSS after the first restart, its largest and its last, the open
# files' range, reconnects, and the sound frames the metrics counted.
# Figures only; nothing is asserted. Loopback only.
# Usage: bench/soak/sound_soak.sh [SECONDS, default 1200]
# BUILD=dir reuses a build tree with vistrel and vistrel-testcam; RESTART
# changes the camera's time between restarts.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-1200}
restart=${RESTART:-45}
step=10
source bench/lib/bridge.sh
bench_need ffmpeg curl
bench_build build/release -DVISTREL_TESTS=OFF
bench_workdir sound-soak

names=(pcma-tcp pcmu-udp aac-tcp opus-auto)
declare -A codec=([pcma-tcp]=pcma [pcmu-udp]=pcmu [aac-tcp]=aac [opus-auto]=opus)
declare -A transport=([pcma-tcp]=tcp [pcmu-udp]=udp [aac-tcp]=tcp [opus-auto]=auto)
declare -A file=([pcma]=sound.alaw [pcmu]=sound.ulaw [aac]=sound.aac [opus]=sound.opus)
# 8 s: a whole number of AAC frames at 48 kHz, so the loop keeps lip sync.
for c in pcma pcmu aac opus; do
  tests/support/make_clip.sh "$work/clip-$c.h264" --size 640x360 --fps 25 --gop 2 --seconds 8 \
    --audio "$work/${file[$c]}" --audio-codec "$c" >/dev/null
done

declare -A cam_pid cam_addr bridge_pid port
# The camera comes back where it was, so that the bridge finds it again:
# below the kernel's ephemeral range, where no outgoing connection (the
# bridges' own retries among them) can take its port while it is away.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
start_cam() {
  local n=$1 c=${codec[$1]} p
  if [[ -z ${cam_addr[$n]:-} ]]; then
    while p=$((10000 + RANDOM % (ephemeral_low - 10000))); (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do :; done
    cam_addr[$n]=127.0.0.1:$p
  fi
  start_camera "$work/clip-$c.h264" --fps 25 --audio "$work/${file[$c]}" --audio-codec "$c" --listen "${cam_addr[$n]}"
  cam_pid[$n]=${pids[-1]}
}
for n in "${names[@]}"; do
  start_cam "$n"
  "$vistrel" --rtsp "rtsp://${cam_addr[$n]}/stream" --transport "${transport[$n]}" --reconnect-max 4s \
    --listen 127.0.0.1:0 --no-ansi 2>"$work/$n.log" &
  bridge_pid[$n]=$!
  pids+=("$!")
  port[$n]=$(bridge_port "$work/$n.log")
  [[ -n ${port[$n]} ]] || { echo "soak: vistrel did not start" >&2; cat "$work/$n.log" >&2; exit 1; }
done
echo "soak: ${#names[@]} bridges, cameras restarted every ${restart}s, ${secs}s in all" >&2

declare -A rss_first rss_max rss_last fds_min fds_max
start=$(date +%s) next_restart=$restart restarts=0
while (( $(date +%s) - start < secs )); do
  sleep $step
  now=$(( $(date +%s) - start ))
  if (( now >= next_restart )); then
    for n in "${names[@]}"; do kill "${cam_pid[$n]}"; wait "${cam_pid[$n]}" 2>/dev/null || true; done
    sleep 3
    for n in "${names[@]}"; do start_cam "$n"; done
    restarts=$((restarts + 1)) next_restart=$((now + restart))
  fi
  for n in "${names[@]}"; do
    local_pid=${bridge_pid[$n]}
    kill -0 "$local_pid" 2>/dev/null || { echo "soak: the $n bridge exited" >&2; tail -20 "$work/$n.log" >&2; exit 1; }
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$local_pid/status")
    fds=$(ls "/proc/$local_pid/fd" | wc -l)
    # The first restart's attempt has made its first segments by now.
    (( restarts >= 1 )) && [[ -z ${rss_first[$n]:-} ]] && rss_first[$n]=$rss
    (( rss > ${rss_max[$n]:-0} )) && rss_max[$n]=$rss
    rss_last[$n]=$rss
    (( fds < ${fds_min[$n]:-1000000} )) && fds_min[$n]=$fds
    (( fds > ${fds_max[$n]:-0} )) && fds_max[$n]=$fds
  done
done

echo
echo "== sound soak: ${secs}s, ${restarts} camera restarts, sampled every ${step}s =="
printf '%-10s %28s %10s %11s %13s %12s\n' bridge "RSS KiB (first/max/last)" "open files" reconnects "sound frames" transcoded
for n in "${names[@]}"; do
  base=http://127.0.0.1:${port[$n]}
  status=$(curl -s --max-time 5 "$base/api/status" || true)
  metrics=$(curl -s --max-time 5 "$base/metrics" || true)
  printf '%-10s %28s %10s %11s %13s %12s\n' "$n" "${rss_first[$n]:--}/${rss_max[$n]}/${rss_last[$n]}" \
    "${fds_min[$n]}-${fds_max[$n]}" "$(sed -n 's/.*"reconnect_count":\([0-9]*\).*/\1/p' <<<"$status")" \
    "$(awk '/^vistrel_audio_frames_total / { print $2 }' <<<"$metrics")" \
    "$(awk '/^vistrel_audio_frames_transcoded_total / { print $2 }' <<<"$metrics")"
done
for n in "${names[@]}"; do
  grep -E "WARN|ERROR" "$work/$n.log" | grep -vE "Connection lost" | sed -E 's/^\[[0-9:]*\] //' | sort | uniq -c |
    sed "s/^/  $n: /" || true
done
