#!/usr/bin/env bash
# Long fuzzing runs, apart from the test suite: builds the libFuzzer targets
# with clang and runs each for SECONDS (default 300), growing a working
# corpus in build/fuzz/corpus/<name> from the committed seeds. Crashes land
# in build/fuzz/artifacts; copy a fixed one into tests/fuzz/corpus/<name> so
# that it replays in every test run.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# RUNS=N stops each target after N executions instead (SECONDS then only
# bounds it), for the long runs whose counts are reported.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(rtsp_message sdp h264_depacketizer rtcp sps url http_request rtsp_headers hls_reload hls_muxer
  aac_rfc3640 aac_latm h265_depacketizer h265_sps)

build=build/fuzz
# clang 14 cannot emit UBSan's function-type check in coroutine frames
# ("Cannot represent a difference across sections"), and the HTTP and muxer
# libraries are coroutines throughout; that one check is left out.
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISTREL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzzer}" -j "$(nproc)"

# A muxer input of a few hundred operations already reaches every path
# (periods, cuts, windows sliding); longer ones only slow the search down.
declare -A options=([hls_muxer]="-max_len=512")

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  limit=(-max_total_time="$seconds")
  [[ -n ${RUNS:-} ]] && limit+=(-runs="$RUNS")
  echo "fuzz: $t for ${seconds}s${RUNS:+ or $RUNS executions}"
  # shellcheck disable=SC2086
  "$build/tests/fuzz/${t}_fuzzer" "${limit[@]}" ${options[$t]:-} -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$work" "tests/fuzz/corpus/$t"
done
