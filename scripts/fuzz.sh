#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp as a libFuzzer target (clang with the address
# and undefined-behaviour sanitizers) in build-fuzz/, and runs one of them.
# CI runs every target briefly through scripts/fuzz-ci.sh.
#
#   scripts/fuzz.sh                       # build all targets
#   scripts/fuzz.sh api_fuzz 600          # run api_fuzz for 600 seconds
#   scripts/fuzz.sh api_fuzz 600 -jobs=2  # extra arguments go to libFuzzer
#
# New inputs go to build-fuzz/corpus/{target}, crashing ones to
# build-fuzz/{target}-crash-*; fuzz/seeds/{target} (when present) is read as a
# starting corpus and fuzz/{target}.dict as dictionary.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang 14 (Debian's default) and 15 cannot compile libstdc++ 12's
# std::expected; 19 can without help.
packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_WINDOW=OFF -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_WERROR="${OSTREL_WERROR:-OFF}" >/dev/null
# Only the fuzz targets (and the core under them), not the window.
mapfile -t targets < <(cd fuzz && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

target="${1:-}"
[ -n "$target" ] || exit 0
seconds="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))

corpus="build-fuzz/corpus/$target"
mkdir -p "$corpus"
args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/$target-")
[ -f "fuzz/$target.dict" ] && args+=(-dict="fuzz/$target.dict")
dirs=("$corpus")
[ -d "fuzz/seeds/$target" ] && dirs+=("fuzz/seeds/$target")
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)}"
exec "build-fuzz/fuzz/$target" "${args[@]}" "$@" "${dirs[@]}"
