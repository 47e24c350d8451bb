#!/usr/bin/env bash
# The C++ layout of the tree, as .clang-format describes it (clang-format 14,
# Debian's clang-format-14).
#
#   scripts/format.sh                    # format every C++ file in place
#   scripts/format.sh --check            # list what differs; status 1 if anything
#   scripts/format.sh --check --advisory # the same, but status 0 (a report
#                                        # that fails nothing)
#   scripts/format.sh [--check] FILE...  # only these files
set -euo pipefail
cd "$(dirname "$0")/.."
check=no
advisory=no
files=()
for arg in "$@"; do
  case $arg in
    --check) check=yes ;;
    --advisory) advisory=yes ;;
    *) files+=("$arg") ;;
  esac
done
formatter=$(command -v clang-format-14 || true)
[ -n "$formatter" ] || {
  echo "format: clang-format-14 is missing (run scripts/setup.sh)" >&2
  exit 1
}
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h')
fi

if [ $check = no ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 16 "$formatter" -i --style=file
  exit 0
fi

differing=0
lines=0
for file in "${files[@]}"; do
  changed=$("$formatter" --style=file "$file" | diff "$file" - | grep -c '^<' || true)
  if [ "$changed" -gt 0 ]; then
    echo "format: $file: $changed line(s) differ" >&2
    differing=$((differing + 1))
    lines=$((lines + changed))
  fi
done
if [ $differing -eq 0 ]; then
  echo "format: all ${#files[@]} files are formatted" >&2
  exit 0
fi
echo "format: $differing of ${#files[@]} files differ ($lines lines); scripts/format.sh formats them" >&2
[ $advisory = yes ] && exit 0
exit 1
