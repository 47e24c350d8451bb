#!/usr/bin/env bash
# Handshake-initiation floods at a connected client, measured by hand (not
# part of CI): on the local test network (scripts/testnet.sh, mesh mode on),
# client 1 runs ostrel in split mode and pings the server's tunnel address 100
# times a second while client 2 sends initiations with a valid mac1 for
# client 1's key at one of its two sockets (the tunnel socket, then the mesh
# socket). Reported per program and socket: the client's CPU time during the
# flood (user + system, all threads, in cores) and the ping loss. Programs
# given as several binaries (an earlier build first, say) run in alternating
# rounds in the same network, so their figures compare.
#
#   sudo bench/flood.sh [--rate 100000] [--seconds 10] [--rounds 2] OSTREL [OSTREL...]
#   sudo bench/flood.sh /work/main/build/ostrel build/ostrel
set -euo pipefail
cd "$(dirname "$0")/.."

rate=100000 seconds=10 rounds=2
programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) rate=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) programs+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=("$PWD/build/ostrel")
flood_tool=$PWD/build/testnet/ostrel-testnet-flood
[ -x "$flood_tool" ] || { echo "flood.sh: build ostrel-testnet-flood first" >&2; exit 1; }

if [ -z "${TESTNET_CLIENT1:-}" ]; then
  exec bash scripts/testnet.sh run --clients 2 --mesh -- \
    env FLOOD_RATE="$rate" FLOOD_SECONDS="$seconds" FLOOD_ROUNDS="$rounds" "$0" "${programs[@]}"
fi
rate=${FLOOD_RATE:-$rate} seconds=${FLOOD_SECONDS:-$seconds} rounds=${FLOOD_ROUNDS:-$rounds}

ns=$TESTNET_CLIENT1
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One measurement: program, socket ("tunnel" or "mesh", "none" for no flood).
measure() {
  local program=$1 socket=$2 log pid key port
  log=$(mktemp)
  ip netns exec "$ns" "$program" -s "$TESTNET_SERVER" -t "$TESTNET_TOKEN" -n flood 2>"$log" &
  pid=$!
  for _ in $(seq 50); do
    ip netns exec "$ns" ping -n -c1 -W1 "$TESTNET_SERVER_TUNNEL" >/dev/null 2>&1 && break
    sleep 0.2
  done
  key=$(sed -n 's/^\[ostrel\] public key: //p' "$log")
  # The tunnel socket is the one bound to a kernel-chosen port; the mesh
  # socket is bound to port 1 (the default listen port 0, plus one).
  if [ "$socket" = mesh ]; then
    port=1
  else
    port=$(ip netns exec "$ns" ss -Huanp | awk -v p="pid=$pid," '$0 ~ p {split($4, a, ":"); if (a[2] != 1) print a[2]}' | head -1)
  fi
  local before after flood_pid= started ended
  before=$(cpu_ticks "$pid")
  started=$(date +%s.%N)
  if [ "$socket" != none ]; then
    ip netns exec "$TESTNET_CLIENT2" "$flood_tool" --to "$TESTNET_CLIENT1_ADDRESS:$port" --key "$key" \
      --rate "$rate" --seconds "$seconds" >"$log.flood" &
    flood_pid=$!
  fi
  local count=$((seconds * 100))
  local loss
  loss=$(ip netns exec "$ns" ping -n -q -i 0.01 -W 1 -c "$count" "$TESTNET_SERVER_TUNNEL" 2>/dev/null |
         sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p')
  [ -z "$flood_pid" ] || wait "$flood_pid"
  after=$(cpu_ticks "$pid")
  ended=$(date +%s.%N)
  kill -INT "$pid"; wait "$pid" || true
  local sent="-"
  [ ! -s "$log.flood" ] || sent=$(sed -n 's/.*rate=\([0-9]*\).*/\1/p' "$log.flood")
  awk -v p="$program" -v s="$socket" -v t=$((after - before)) -v hz="$hz"  -v secs="$(awk -v a="$started" -v b="$ended" 'BEGIN{print b-a}')" -v loss="$loss" -v sent="$sent" \
    'BEGIN { printf "%-40s %-7s flood=%8s/s  client cpu=%5.2f cores  ping loss=%s%%\n", p, s, sent, t / hz / secs, loss }'
  rm -f "$log" "$log.flood"
}

for round in $(seq "$rounds"); do
  for socket in tunnel mesh; do
    for program in "${programs[@]}"; do measure "$program" "$socket"; done
  done
done
