#!/usr/bin/env bash
# Builds vistrel and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
./build/release/app/vistrel/vistrel --help
