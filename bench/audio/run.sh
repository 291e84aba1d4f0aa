#!/usr/bin/env bash
# The sound transcoder's CPU cost per second of PCMA input, beside ffmpeg
# doing the same job (A-law 8 kHz to AAC-LC mono 48 kHz; ffmpeg at its usual
# constant 64 kb/s) on the same sound. Prints figures, asserts nothing.
#   bench/audio/run.sh [BUILD_DIR]   (a Release build is advised)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-audio}
seconds=${SECONDS_OF_SOUND:-600}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_TESTS=ON >/dev/null
cmake --build "$build" --target audio_bench >/dev/null
work=$(mktemp -d /dev/shm/audio-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Speech-like input: a tone gliding through the voice band with noise.
ffmpeg -nostdin -loglevel error -f lavfi \
  -i "aevalsrc=0.3*sin(2*PI*(300+200*sin(2*PI*0.5*t))*t)+0.05*(random(0)-0.5):s=8000:d=$seconds" \
  -f alaw -ar 8000 -ac 1 "$work/in.alaw"
echo "== ${seconds} s of PCMA 8 kHz mono to AAC-LC 48 kHz mono"
"$build/bench/audio/audio_bench" pcma 8000 "$work/in.alaw"
/usr/bin/time -o "$work/time" -f "%U %S %e" \
  ffmpeg -nostdin -loglevel error -threads 1 -f alaw -ar 8000 -ac 1 -i "$work/in.alaw" \
  -c:a aac -b:a 64k -ar 48000 -ac 1 -f adts "$work/out.aac"
read -r user sys wall <"$work/time"
awk -v u="$user" -v s="$sys" -v w="$wall" -v n="$seconds" \
  'BEGIN { printf "ffmpeg: CPU %.3f s (%.2f ms per s of input, whole process), wall %.3f s\n", u + s, (u + s) / n * 1000, w }'
