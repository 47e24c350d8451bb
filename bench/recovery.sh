#!/usr/bin/env bash
# Recovery times, measured by hand (not part of CI): on the local test network
# (through tests/rejoin_sys_test, which runs in namespaces of its own), the
# time from each event to the first ping answered through the tunnel again,
# median of N runs (default 5):
#
#   - the server forgets the client (its peer removed), full tunnel;
#   - the server restarts with a new key pair, split mode;
#   - the uplink changes (full tunnel; split mode; full tunnel offline 8 s,
#     counted from the moment a path is back);
#   - the uplink changes under an IPv6 endpoint (full tunnel onto an uplink
#     with both families and onto one with IPv6 alone; split mode), the test
#     network given IPv6 as Rejoin.UplinkChangesAreFollowedForAnIpv6Endpoint
#     does.
#
#   sudo bench/recovery.sh [build-dir] [runs]
#
# Pings go once a second, so the first two figures are accurate to about a
# second. A resume after suspend is not played here: the engine's clock is
# CLOCK_BOOTTIME, and with an injected clock (tests/engine_timers_test,
# AfterAResumeAStaleSessionStartsAHandshakeAtOnce) the handshake starts at the
# first timer run after the jump, i.e. at once.
set -euo pipefail

build_dir=$(realpath "${1:-build}")
runs=${2:-5}
[ "$(id -u)" -eq 0 ] || { echo "recovery.sh: needs root" >&2; exit 1; }
test_program="$build_dir/tests/rejoin_sys_test"
[ -x "$test_program" ] || { echo "recovery.sh: build $test_program first" >&2; exit 1; }

log=$(mktemp /tmp/ostrel-recovery.XXXXXX)
trap 'rm -f "$log"' EXIT
"$test_program" --gtest_filter='Rejoin.TrafficComesBackWithANewKey:Rejoin.UplinkChangesAreFollowed:Rejoin.UplinkChangesAreFollowedForAnIpv6Endpoint' \
  --gtest_repeat="$runs" >"$log" 2>&1 || { cat "$log" >&2; echo "recovery.sh: the runs failed" >&2; exit 1; }

# "[ figure ] {what}: {event} to traffic back {n} ms" -> median per what.
grep '^\[ figure \] ' "$log" | grep ' to traffic back ' |
  sed -E 's/^\[ figure \] (.*): (.*) to traffic back ([0-9]+) ms$/\1\t\3/' |
  sort -t $'\t' -k1,1 -k2,2n |
  awk -F '\t' '
    { values[$1] = values[$1] " " $2; count[$1]++ }
    END {
      for (what in values) {
        n = split(substr(values[what], 2), v, " ")
        printf "%-72s median %6d ms  (runs: %s)\n", what, v[int((n + 1) / 2)], substr(values[what], 2)
      }
    }' | sort
