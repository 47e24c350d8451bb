#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp as a libFuzzer target in the sanitized tree
# (scripts/sanitized-tree.sh: clang 19 with the address and
# undefined-behaviour sanitizers, in build-sanitized/), and runs one of them.
# CI runs every target briefly through scripts/fuzz-ci.sh.
#
#   scripts/fuzz.sh                       # build all targets
#   scripts/fuzz.sh api_fuzz 600          # run api_fuzz for 600 seconds
#   scripts/fuzz.sh api_fuzz 600 -jobs=2  # extra arguments go to libFuzzer
#
# New inputs go to build-sanitized/corpus/{target}, crashing ones to
# build-sanitized/{target}-crash-*; fuzz/seeds/{target} (when present) is read as a
# starting corpus and fuzz/{target}.dict as dictionary.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the fuzz targets (and the libraries under them).
mapfile -t targets < <(cd fuzz && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
bash scripts/sanitized-tree.sh "${targets[@]}"

target="${1:-}"
[ -n "$target" ] || exit 0
seconds="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))

corpus="build-sanitized/corpus/$target"
mkdir -p "$corpus"
args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-sanitized/$target-")
[ -f "fuzz/$target.dict" ] && args+=(-dict="fuzz/$target.dict")
dirs=("$corpus")
[ -d "fuzz/seeds/$target" ] && dirs+=("fuzz/seeds/$target")
source scripts/symbolizer.sh
exec "build-sanitized/fuzz/$target" "${args[@]}" "$@" "${dirs[@]}"
