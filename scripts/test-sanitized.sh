#!/usr/bin/env bash
# Runs every test, unit and system tests alike, in the sanitized tree
# (scripts/sanitized-tree.sh builds it: clang 19 with AddressSanitizer and
# UndefinedBehaviorSanitizer). Any sanitizer report fails the test that
# caused it: memory errors and undefined behaviour abort at once, leaks are
# reported when a process ends. Run by .ci/run; arguments go to ctest
# (e.g. -R '^Engine').
#
# Leaks inside libraries the window draws with (Mesa, X, fontconfig, GLFW),
# which keep caches until the process ends, are not ours:
# scripts/lsan-suppressions.txt names them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/sanitized-tree.sh

# Also for the programs the tests start (the client, the test network's
# control server): children inherit these.
source scripts/symbolizer.sh
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
cd build-sanitized
# Four at a time even on two cores: the sanitizers make the tests slower,
# but most of their time is still spent waiting.
ctest --output-on-failure --timeout 900 -j 4 "$@"
