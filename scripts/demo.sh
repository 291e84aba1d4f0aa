#!/usr/bin/env bash
# Builds vistrel and the test camera, starts the camera on loopback and the
# bridge against it, and prints the address to open. Ctrl+C stops both.
#   scripts/demo.sh [--listen ADDR]   (default :8000)
set -euo pipefail
cd "$(dirname "$0")/.."
listen=":8000"
[[ ${1:-} == --listen ]] && listen=$2
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

clip=build/release/demo/clip.h264
if [[ ! -s $clip ]]; then
  echo "demo: making a 10 s test clip with ffmpeg..."
  tests/support/make_clip.sh "$clip" --size 1280x720 --fps 30 --gop 1 --seconds 10
fi

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup INT TERM EXIT

camlog=build/release/demo/testcam.out
: >"$camlog"
build/release/tools/testcam/vistrel-testcam --clip "$clip" --listen 127.0.0.1:0 --path /demo >"$camlog" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening ' "$camlog" && break
  sleep 0.1
done
url=$(sed -n 's/^listening //p' "$camlog" | head -n1)
[[ -n $url ]] || { echo "demo: the test camera did not start" >&2; exit 1; }
echo "demo: test camera at $url"

port=${listen##*:}
host=${listen%:*}
[[ -z $host || $host == 0.0.0.0 || $host == "[::]" ]] && host=localhost
echo "demo: open http://$host:$port/ in a browser (Ctrl+C stops the demo)"
build/release/app/vistrel/vistrel --rtsp "$url" --listen "$listen" &
pids+=($!)
wait "${pids[1]}" || true
