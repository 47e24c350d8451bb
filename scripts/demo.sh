#!/usr/bin/env bash
# Sets up, builds and shows ostrel at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/ostrel --help
