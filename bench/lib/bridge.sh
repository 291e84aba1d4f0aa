# Shared by the benchmarks that run the built program against the test
# camera; sourced from the tree's root after `set -euo pipefail`.

# Stops the benchmark unless every tool named is on the PATH.
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

# Builds vistrel and vistrel-testcam in DIR unless BUILD names a tree that
# has them already; sets vistrel and testcam. Extra arguments go to cmake.
bench_build() {
  local build=${BUILD:-$1}
  shift
  if [[ -z ${BUILD:-} ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$build" --target vistrel vistrel-testcam | grep -E "error|FAILED" >&2 || true
  fi
  vistrel=$build/app/vistrel/vistrel
  testcam=$build/tools/testcam/vistrel-testcam
  [[ -x $vistrel && -x $testcam ]] || { echo "bench: build failed" >&2; exit 1; }
}

# A scratch folder in memory, removed on exit with every process whose pid
# was added to `pids`; sets work.
bench_workdir() {
  work=$(mktemp -d "/dev/shm/vistrel-bench-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Starts the test camera on CLIP with any further options; sets cam_url.
start_camera() {
  local out=$work/cam-$RANDOM.out
  "$testcam" --clip "$1" "${@:2}" >"$out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening ' "$out" && break; sleep 0.1; done
  cam_url=$(sed -n 's/^listening //p' "$out")
  [[ -n $cam_url ]] || { echo "bench: camera did not start" >&2; exit 1; }
}

# Waits for the bridge's start-up line in LOG; prints the port.
bridge_port() {
  local port=
  for _ in $(seq 1000); do
    port=$(sed -n 's|.*player available at http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$1")
    [[ -n $port ]] && break; sleep 0.01
  done
  echo "$port"
}
