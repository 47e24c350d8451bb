#!/usr/bin/env bash
# Builds the Debian package build/ostrel_{version}_{arch}.deb: the program and
# its installed files (scripts/build.sh's configuration, only the targets the
# package needs), packed by CPack. Prints the package's path on standard
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh ostrel ostrel-data >&2
rm -f build/ostrel_*.deb
(cd build && cpack -G DEB >&2)
ls "$PWD"/build/ostrel_*.deb
