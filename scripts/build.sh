#!/usr/bin/env bash
# Configures and builds ostrel in build/ (after installing what it needs):
# everything, or only the given targets (scripts/demo.sh builds just the
# program and the test network's control server). OSTREL_WERROR=ON (as CI
# sets it) makes every warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR="${OSTREL_WERROR:-OFF}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j "$(nproc)" --target "$@"
else
  cmake --build build -j "$(nproc)"
fi
