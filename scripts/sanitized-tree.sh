#!/usr/bin/env bash
# Configures and builds the sanitized tree, build-sanitized/: clang 19 with
# AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzer's coverage
# instrumentation over everything (CMake option OSTREL_SANITIZE), which holds
# the tests (scripts/test-sanitized.sh runs them) and the fuzz targets
# (scripts/fuzz.sh, scripts/fuzz-ci.sh). One build serves both.
#
#   scripts/sanitized-tree.sh [TARGET...]   everything, or only these targets
#
# OSTREL_WERROR=ON in the environment makes every warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
# clang 19 comes with scripts/setup.sh (Debian's clang 14 cannot compile
# libstdc++ 12's std::expected).
bash scripts/setup.sh

# One build at a time in the tree (CI runs the tests and the fuzz targets
# side by side, and both scripts build first).
mkdir -p build-sanitized
exec 9>build-sanitized/.build-lock
flock 9
# -O1 with line tables: quick to compile, reports with file and line,
# assertions on.
cmake -S . -B build-sanitized -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DOSTREL_SANITIZE=ON -DOSTREL_WINDOW=ON \
  -DOSTREL_TESTS=ON -DOSTREL_BENCH=OFF -DOSTREL_WERROR="${OSTREL_WERROR:-OFF}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build-sanitized -j "$(nproc)" --target "$@"
else
  cmake --build build-sanitized -j "$(nproc)"
fi
