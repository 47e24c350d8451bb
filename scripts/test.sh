#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Needs root: the
# system tests create TUN interfaces and network namespaces (always their own,
# never touching this machine's routes or resolver file).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j 2 "$@"
