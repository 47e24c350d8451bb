#!/usr/bin/env bash
# Configures and builds ostrel in build/ (after installing what it needs):
# everything, or only the given targets (scripts/demo.sh builds just the
# program and the test network's control server).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j "$(nproc)" --target "$@"
else
  cmake --build build -j "$(nproc)"
fi
