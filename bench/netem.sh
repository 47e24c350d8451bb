#!/usr/bin/env bash
# ostrel and Debian's wireguard-go on a path that loses, delays and reorders
# packets, by hand (not part of CI; needs root):
#
#   sudo bench/netem.sh [build-dir] [seconds-per-iperf3-run] [rounds] [profiles]
#
# defaults: build, 10, 3, "clean loss1-30ms reorder5 mobile loss30". Everything
# runs inside the local test network (scripts/testnet.sh run --clients 3):
# private namespaces that vanish at the end, whatever happens.
#
# Two clients of the network's wireguard-go server (10.77.0.1), as in
# bench/sidebyside.sh part (b): the ostrel client in client1 and a
# wireguard-go client in client3. The path between the router and the server
# (both ends of that link: the router's wan0 and the server's eth0) gets a
# netem profile; the delay is split between the two directions, loss and
# reordering apply in each:
#
#   clean        nothing
#   loss1-30ms   1 % loss, 30 ms round trip
#   reorder5     5 % of packets sent at once, ahead of the rest, which are 10 ms late
#   mobile       3 % loss, 100 ms round trip with 20 ms jitter (normal)
#   loss30       30 % loss, 20 ms round trip: only the handshake is timed
#
# For each profile and round (the two clients' order alternating): the time
# from a fresh start of each client to the first ping answered through the
# tunnel (a handshake under that loss), then iperf3 one TCP stream each way
# with its throughput and TCP retransmissions (profile loss30: no iperf3).
# ostrel's replay-window drops are not counted: the program exposes no such
# counter; a reordering that ends in the replay window's drops shows as
# retransmissions and lower throughput against wireguard-go's.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath "${1:-$repo/build}")
seconds=${2:-10}
rounds=${3:-3}
profiles=${4:-clean loss1-30ms reorder5 mobile loss30}

die() { echo "netem.sh: $*" >&2; exit 1; }
now_ms() { date +%s%3N; }

if [ -z "${OSTREL_NETEM_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || die "needs root"
  for tool in wireguard-go wg iperf3 ping tc unshare python3; do
    command -v "$tool" >/dev/null || die "$tool is missing"
  done
  for binary in ostrel testnet/ostrel-testnet-control; do
    [ -x "$build_dir/$binary" ] || die "build $build_dir/$binary first"
  done
  modprobe sch_netem 2>/dev/null || true
  exec env OSTREL_NETEM_INNER=1 OSTREL_BUILD_DIR="$build_dir" \
    OSTREL_TESTNET_CONTROL="$build_dir/testnet/ostrel-testnet-control" \
    bash "$repo/scripts/testnet.sh" run --clients 3 -- \
    bash "$0" "$build_dir" "$seconds" "$rounds" "$profiles"
fi

# ---- inside the test network (TESTNET_* come from testnet.sh) ----

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT  # testnet.sh stops every process and namespace
raw=$work/raw
: >"$raw"
# The ostrel client, the wireguard-go client, the server, the router.
A=$TESTNET_CLIENT1 C=$TESTNET_CLIENT3 S=$TESTNET_SERVER_NS R=$TESTNET_ROUTER_NS


# ---- the path ----
if ! ip netns exec "$R" tc qdisc add dev lo root netem delay 1ms 2>/dev/null; then
  die "the kernel has no netem queueing discipline (sch_netem)"
fi
ip netns exec "$R" tc qdisc del dev lo root
set_profile() {  # profile
  local args=()
  case "$1" in
    clean) args=() ;;
    loss1-30ms) args=(delay 15ms loss 1%) ;;
    reorder5) args=(delay 10ms reorder 5% 50%) ;;
    mobile) args=(delay 50ms 10ms distribution normal loss 3%) ;;
    loss30) args=(delay 10ms loss 30%) ;;
    *) die "unknown profile $1" ;;
  esac
  local where
  for where in "$R wan0" "$S eth0"; do
    read -r ns dev <<<"$where"
    ip netns exec "$ns" tc qdisc del dev "$dev" root 2>/dev/null || true
    if [ "${#args[@]}" -gt 0 ]; then
      ip netns exec "$ns" tc qdisc add dev "$dev" root netem limit 10000 "${args[@]}"
    fi
  done
}

# ---- the two clients, started afresh for each measurement of the handshake ----
umask 077
wg genkey >"$work/wgc.key"
wg pubkey <"$work/wgc.key" >"$work/wgc.pub"
umask 022
ip netns exec "$S" wg set wg0 peer "$(cat "$work/wgc.pub")" allowed-ips 10.77.0.250/32

ostrel_pid=""
start_ostrel() {
  ip netns exec "$A" "$build_dir/ostrel" -s "$TESTNET_SERVER" -t "$TESTNET_TOKEN" -n netem \
    2>"$work/ostrel.err" &
  ostrel_pid=$!
}
stop_ostrel() {
  [ -n "$ostrel_pid" ] || return 0
  kill "$ostrel_pid" 2>/dev/null || true
  wait "$ostrel_pid" 2>/dev/null || true
  ostrel_pid=""
}
wg_pid=""
start_wg() {
  ip netns exec "$C" wireguard-go -f wgc0 >/dev/null 2>&1 &
  wg_pid=$!
  for _ in $(seq 100); do [ -S /run/wireguard/wgc0.sock ] && break; sleep 0.1; done
  ip netns exec "$C" wg set wgc0 private-key "$work/wgc.key" \
    peer "$TESTNET_SERVER_PUBLIC_KEY" endpoint "$TESTNET_ENDPOINT" \
    allowed-ips "$TESTNET_SERVER_TUNNEL/32" persistent-keepalive 25
  ip -n "$C" addr add 10.77.0.250/32 dev wgc0
  ip -n "$C" link set wgc0 mtu 1420 up
  ip -n "$C" route add "$TESTNET_SERVER_TUNNEL/32" dev wgc0
}
stop_wg() {
  [ -n "$wg_pid" ] || return 0
  kill "$wg_pid" 2>/dev/null || true
  wait "$wg_pid" 2>/dev/null || true
  wg_pid=""
}

# Start to the first answered ping (one a second, each waiting 1 s), or "nan"
# after 60 s.
first_answer_ms() {  # namespace start-ms
  local deadline=$(($2 + 60000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    if ip netns exec "$1" ping -n -q -c 1 -W 1 "$TESTNET_SERVER_TUNNEL" >/dev/null 2>&1; then
      echo $(($(now_ms) - $2))
      return
    fi
  done
  echo nan
}

ip netns exec "$S" iperf3 -s -B "$TESTNET_SERVER_TUNNEL" >/dev/null 2>&1 &

measure() {  # name namespace profile round
  local name=$1 ns=$2 profile=$3 round=$4 start took dir reverse
  start=$(now_ms)
  if [ "$name" = ostrel ]; then start_ostrel; else start_wg; fi
  took=$(first_answer_ms "$ns" "$start")
  echo "handshake $profile $name $round $took" >>"$raw"
  if [ "$profile" != loss30 ] && [ "$took" != nan ]; then
    for dir in up down; do
      reverse=""
      [ "$dir" = up ] || reverse=-R
      if ip netns exec "$ns" iperf3 -c "$TESTNET_SERVER_TUNNEL" -t "$seconds" -J $reverse \
        >"$work/iperf.json" 2>/dev/null; then
        python3 - "$work/iperf.json" "$profile" "$name" "$dir" "$round" >>"$raw" <<'EOF'
import json, sys
path, profile, name, direction, rnd = sys.argv[1:]
end = json.load(open(path))["end"]
print("tput %s %s %s %s %.1f %d" % (profile, name, direction, rnd,
      end["sum_received"]["bits_per_second"] / 1e6, end["sum_sent"].get("retransmits", 0)))
EOF
      else
        echo "tput $profile $name $dir $round nan 0" >>"$raw"
      fi
    done
  fi
  if [ "$name" = ostrel ]; then stop_ostrel; else stop_wg; fi
  echo "  $profile round $round $name done" >&2
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >"$work/head"
for profile in $profiles; do
  set_profile "$profile"
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      measure ostrel "$A" "$profile" "$round"
      measure wireguard-go "$C" "$profile" "$round"
    else
      measure wireguard-go "$C" "$profile" "$round"
      measure ostrel "$A" "$profile" "$round"
    fi
  done
done
set_profile clean
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/head"

cat "$work/head"
echo "build: $build_dir; iperf3 ${seconds}s per direction, one TCP stream; $rounds rounds; wireguard-go $(wireguard-go --version 2>/dev/null | head -n 1)"
python3 - "$raw" "$profiles" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
profiles = sys.argv[2].split()
def med(xs):
    xs = [x for x in xs if x == x]
    return statistics.median(xs) if xs else float("nan")
hs, tput = {}, {}
for r in rows:
    if r[0] == "handshake":
        hs.setdefault((r[1], r[2]), []).append(float(r[4]))
    elif r[0] == "tput":
        tput.setdefault((r[1], r[2], r[3]), []).append((float(r[5]), int(r[6])))
def ratio(a, b): return a / b if b else float("nan")
print()
print("%-11s %-13s %12s %12s %12s %10s %10s" % ("profile", "client", "start->ping", "up Mbit/s",
      "down Mbit/s", "up retr", "down retr"))
for p in profiles:
    for name in ("ostrel", "wireguard-go"):
        h = med(hs.get((p, name), []))
        up = tput.get((p, name, "up"), [])
        down = tput.get((p, name, "down"), [])
        print("%-11s %-13s %10.0f ms %12.1f %12.1f %10.0f %10.0f" % (p, name, h,
              med([x[0] for x in up]), med([x[0] for x in down]),
              med([x[1] for x in up]), med([x[1] for x in down])))
    ou = med([x[0] for x in tput.get((p, "ostrel", "up"), [])])
    wu = med([x[0] for x in tput.get((p, "wireguard-go", "up"), [])])
    od = med([x[0] for x in tput.get((p, "ostrel", "down"), [])])
    wd = med([x[0] for x in tput.get((p, "wireguard-go", "down"), [])])
    print("%-11s %-13s %13s %12.2f %12.2f" % (p, "ratio", "", ratio(ou, wu), ratio(od, wd)))
print()
print("raw:")
for r in rows:
    print("  " + " ".join(r))
EOF
