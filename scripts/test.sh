#!/usr/bin/env bash
# Builds Velto and runs the whole test suite: first a short run of every fuzz target (clang,
# AddressSanitizer + UBSan), then every test program. Ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz

cmake --preset default -DVELTO_BUILD_TESTS=ON -DVELTO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default
