#!/usr/bin/env bash
# Configures and builds ostrel in build/ (after installing what it needs):
# everything, or only the given targets.
#
#   scripts/build.sh [TARGET...]
#   scripts/build.sh --demo TARGET...   only the packages of setup.sh --demo,
#                                       configured without the window, tests
#                                       and benchmarks (scripts/demo.sh)
#
# OSTREL_WERROR=ON in the environment (as CI sets it) makes every compiler
# warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --demo ]; then
  shift
  bash scripts/setup.sh --demo
  parts=(-DOSTREL_WINDOW=OFF -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF)
else
  bash scripts/setup.sh
  parts=(-DOSTREL_WINDOW=ON -DOSTREL_TESTS=ON -DOSTREL_BENCH=ON)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${parts[@]}" \
  -DOSTREL_WERROR="${OSTREL_WERROR:-OFF}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j "$(nproc)" --target "$@"
else
  cmake --build build -j "$(nproc)"
fi
