#!/usr/bin/env bash
# Configures and builds ostrel in build/ (after installing what it needs):
# everything, or only the given targets.
#
#   scripts/build.sh [TARGET...]
#   scripts/build.sh --demo TARGET...   only the packages of setup.sh --demo;
#                                       in build-demo/, without the window,
#                                       tests and benchmarks, and quick to
#                                       compile: -O1, no debug information
#                                       (scripts/demo.sh)
#
# OSTREL_WERROR=ON in the environment (as CI sets it) makes every compiler
# warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --demo ]; then
  shift
  bash scripts/setup.sh --demo
  # A build of its own, so that the full build's objects in build/ keep
  # their flags. -O1 without debug information compiles in about two thirds
  # of the processor time and is plenty for a ping through the tunnel.
  dir=build-demo
  parts=(-DOSTREL_WINDOW=OFF -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG")
else
  bash scripts/setup.sh
  dir=build
  parts=(-DOSTREL_WINDOW=ON -DOSTREL_TESTS=ON -DOSTREL_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake -S . -B "$dir" "${parts[@]}" -DOSTREL_WERROR="${OSTREL_WERROR:-OFF}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$(nproc)" --target "$@"
else
  cmake --build "$dir" -j "$(nproc)"
fi
