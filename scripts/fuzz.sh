#!/usr/bin/env bash
# Builds the engine's libFuzzer target with clang and runs it (not part of CI).
#   scripts/fuzz.sh [seconds=600] [extra libFuzzer flags...]
# The corpus is kept in build-fuzz/corpus between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true

# clang 16 is the first to build libstdc++ 12's std::expected of non-trivial types.
if ! command -v clang++-16 >/dev/null; then
  apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev
fi
mkdir -p build-fuzz/corpus
# clang 16 still reports C++20 concepts as incomplete, which hides std::expected
# in libstdc++ 12; the parts of it this code uses compile fine.
clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc $(pkg-config --cflags libsodium libb2) \
  fuzz/engine_fuzz.cpp src/engine/*.cpp src/base/socket_address.cpp src/base/os_error.cpp \
  $(pkg-config --libs libsodium libb2) -o build-fuzz/engine_fuzz
exec build-fuzz/engine_fuzz -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/ "$@" build-fuzz/corpus
