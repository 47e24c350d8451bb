#!/usr/bin/env bash
# CI's fuzz stage: builds every fuzz/*_fuzz.cpp with clang (scripts/fuzz.sh)
# and runs each for a short while (30 s unless OSTREL_FUZZ_SECONDS says
# otherwise), two at a time, on its committed seeds (fuzz/seeds/{target})
# and dictionary. New inputs go to a temporary folder, so the tree is not
# changed; a crash, leak or sanitizer report fails the stage and leaves the
# input in build-sanitized/artifacts/. So does an input that runs longer than
# 60 s: a hang, not merely slow, since CI runs this beside the sanitized tests
# at low priority and the limit counts wall-clock time.
# Longer runs: scripts/fuzz.sh TARGET SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${OSTREL_FUZZ_SECONDS:-30}
parallel=${OSTREL_FUZZ_PARALLEL:-2}

bash scripts/fuzz.sh >/dev/null
targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
work=$(mktemp -d /tmp/ostrel-fuzz-ci.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p build-sanitized/artifacts
source scripts/symbolizer.sh

run_one() {
  local target=$1 status=0
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=60 -rss_limit_mb=2048
    -artifact_prefix="build-sanitized/artifacts/$target-")
  [ -f "fuzz/$target.dict" ] && args+=(-dict="fuzz/$target.dict")
  mkdir -p "$work/$target"
  local dirs=("$work/$target")
  [ -d "fuzz/seeds/$target" ] && dirs+=("fuzz/seeds/$target")
  "build-sanitized/fuzz/$target" "${args[@]}" "${dirs[@]}" >"$work/$target.log" 2>&1 || status=$?
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$work/$target.log" | tail -n 1)
  if [ $status -eq 0 ]; then
    echo "fuzz-ci: ok: $target: ${runs:-?} runs in ${seconds} s, $cov"
  else
    echo "fuzz-ci: FAILED: $target (status $status); its log:" >&2
    tail -n 60 "$work/$target.log" >&2
    return 1
  fi
}

failures=0
running=0
for target in $targets; do
  if [ $running -ge "$parallel" ]; then
    wait -n || failures=$((failures + 1))
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || failures=$((failures + 1))
  running=$((running - 1))
done
if [ $failures -gt 0 ]; then
  echo "fuzz-ci: $failures target(s) failed; inputs in build-sanitized/artifacts/" >&2
  exit 1
fi
