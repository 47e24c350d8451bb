# Sourced by the scripts that run programs of the sanitized tree
# (scripts/sanitized-tree.sh): the sanitizers' reports name file and line
# through LLVM's symbolizer, which scripts/setup.sh installs with clang 19.
# Without it a report can hang until the test's time-out.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)}"
