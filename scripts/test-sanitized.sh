#!/usr/bin/env bash
# Builds the program and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, the compiler of the release build) in
# build-asan/ and runs every test there, unit and system tests alike. Any
# sanitizer report fails the test that caused it: memory errors and
# undefined behaviour abort at once, leaks are reported when a process ends.
# Run by .ci/run; arguments go to ctest (e.g. -R engine_).
#
# Leaks inside libraries the window draws with (Mesa, X, fontconfig, GLFW),
# which keep caches until the process ends, are not ours:
# scripts/lsan-suppressions.txt names them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# -O1 with line tables only: quicker to compile than the release
# build's flags, reports still with file and line; assertions stay on.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF -DOSTREL_WERROR="${OSTREL_WERROR:-OFF}" >/dev/null
cmake --build build-asan -j "$(nproc)"

# Also for the programs the tests start (the client, the test network's
# control server): children inherit these.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
cd build-asan
ctest --output-on-failure --timeout 900 -j 2 "$@"
