#!/usr/bin/env bash
# Builds Velto (if needed) and runs the velto command line with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build --preset default --target velto >/dev/null
exec ./build/default/Sources/velto/velto "$@"
