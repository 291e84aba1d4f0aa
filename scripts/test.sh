#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# The compiler cache keys on paths relative to the tree, so a fresh clone
# in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build=build/test
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON -DVISTREL_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
cmake --build "$build" -j "$jobs"

# The program as it is packaged: an optimised build with Debian's hardening
# flags, which finds warnings the sanitized build does not (GCC's flow
# analysis at -O3, fortified calls). Its package must satisfy lintian and
# carry the hardening.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_TESTS=OFF -DVISTREL_WERROR=ON \
  >/dev/null
cmake --build build/release -j "$jobs"
version=$(sed -n 's/^project(vistrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
bash tests/e2e/package/package_test.sh build/release "$version" "$PWD" ON

# Where threads share state under locks (context, log, bridge, muxer adapter,
# HLS slot), the thread sanitizer runs the unit tests too.
tsan_tests=(tests/lib_base/base_test tests/src_log/log_logger_test tests/src_bridge/bridge_test
  tests/src_bridge/bridge_reconnect_test tests/lib_hlsmux/hlsmux_test tests/src_hls/hls_muxer_test
  tests/src_server/server_test tests/lib_http/http_server_test)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_TSAN=ON \
  -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
cmake --build build/tsan -j "$jobs" --target $(for t in "${tsan_tests[@]}"; do basename "$t"; done)
for t in "${tsan_tests[@]}"; do
  echo "thread sanitizer: $t"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build/tsan/$t" --gtest_brief=1
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
# Many tests run real peers that take a thread per core each (ffmpeg,
# Chromium) and measure time as they go (lip sync, steady play): more of
# them at once than this starves them on a machine with many cores, where
# every one of them takes that many threads.
test_jobs=$((jobs < 4 ? jobs : 4))
ctest --output-on-failure -j "$test_jobs" --timeout 600
