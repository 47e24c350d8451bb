#!/usr/bin/env bash
# ostrel and Debian's wireguard-go measured side by side in one run, by hand
# (not part of CI; needs root):
#
#   sudo bench/sidebyside.sh [build-dir] [seconds-per-iperf3-run] [rounds] [idle-seconds]
#
# defaults: build, 10, 3, 60. Everything runs inside the local test network
# (scripts/testnet.sh run --mesh --clients 3): private mount, network and PID
# namespaces that vanish at the end, whatever happens; traffic stays inside.
#
#   (a) two peers talking directly over the LAN:
#       mesh-ostrel  two ostrel clients in mesh mode (client1 10.77.0.2 ->
#                    client2 10.77.0.3), the server's forwarding switched off so
#                    that their packets can only go directly;
#       mesh-wg      two wireguard-go peers in the same two namespaces
#                    (10.88.0.1 -> 10.88.0.2), keepalive 25 s like ostrel's.
#   (b) a client against the wireguard-go server (10.77.0.1):
#       server-ostrel  the ostrel client of client1 (the same process as above);
#       server-wg      a wireguard-go client in client3 (10.77.0.250).
#
# Each round runs every case (their order alternating between rounds): ping
# round trips (100 pings, 10 ms apart), then iperf3 one TCP stream each way.
# CPU time is user + system of each end's whole process (all threads), per GB
# (10^9 bytes) that iperf3 received. After the rounds: idle CPU and wake-ups
# (context switches) of every process over idle-seconds with no traffic, and
# peak RSS (VmHWM). The report gives medians over the rounds and ostrel's
# figures as ratios to wireguard-go's; the raw figures follow it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath "${1:-$repo/build}")
seconds=${2:-10}
rounds=${3:-3}
idle_seconds=${4:-60}

if [ -z "${OSTREL_SIDEBYSIDE_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "sidebyside.sh: needs root" >&2; exit 1; }
  for tool in wireguard-go wg iperf3 ping unshare python3; do
    command -v "$tool" >/dev/null || { echo "sidebyside.sh: $tool is missing" >&2; exit 1; }
  done
  for binary in ostrel testnet/ostrel-testnet-control; do
    [ -x "$build_dir/$binary" ] || { echo "sidebyside.sh: build $build_dir/$binary first" >&2; exit 1; }
  done
  exec env OSTREL_SIDEBYSIDE_INNER=1 OSTREL_BUILD_DIR="$build_dir" \
    OSTREL_TESTNET_CONTROL="$build_dir/testnet/ostrel-testnet-control" \
    bash "$repo/scripts/testnet.sh" run --mesh --clients 3 -- \
    bash "$0" "$build_dir" "$seconds" "$rounds" "$idle_seconds"
fi

# ---- inside the test network (TESTNET_* come from testnet.sh) ----

A=$TESTNET_CLIENT1
B=$TESTNET_CLIENT2
C=$TESTNET_CLIENT3
S=$TESTNET_SERVER_NS
work=$(mktemp -d)
raw=$work/raw
: >"$raw"
trap 'rm -rf "$work"' EXIT  # testnet.sh stops every process and namespace

die() { echo "sidebyside.sh: $*" >&2; exit 1; }

wait_until() {  # tries, command...
  local tries=$1
  shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

answered() { ip netns exec "$1" ping -n -q -c 1 -W 1 "$2"; }

# Client-to-client packets can only travel directly.
ip netns exec "$S" sysctl -qw net.ipv4.ip_forward=0

# ---- ostrel: two mesh clients ----
start_ostrel() {  # namespace name -> pid in $started_pid, tunnel address in $started_address
  local ns=$1 name=$2
  ip netns exec "$ns" "$build_dir/ostrel" -s "$TESTNET_SERVER" -t "$TESTNET_TOKEN" -n "$name" \
    --listen-port 51900 2>"$work/$name.err" &
  started_pid=$!
  wait_until 200 grep -q 'udp=' "$work/$name.err" || { cat "$work/$name.err" >&2; die "$name did not start"; }
  started_address=$(sed -n 's/.*tun=[^,]*, addr=\([0-9.]*\)\/.*/\1/p' "$work/$name.err" | head -n 1)
  [ -n "$started_address" ] || { cat "$work/$name.err" >&2; die "no address for $name"; }
  wait_until 150 answered "$ns" "$TESTNET_SERVER_TUNNEL" || die "$name cannot reach the server"
}
start_ostrel "$A" ostrel-a
ostrel_a=$started_pid
ostrel_a_address=$started_address
start_ostrel "$B" ostrel-b
ostrel_b=$started_pid
ostrel_b_address=$started_address
# A hears of B with its first refresh, 30 s after it started.
echo "waiting for the mesh clients to find each other (up to 60 s)" >&2
wait_until 600 answered "$A" "$ostrel_b_address" || { cat "$work"/ostrel-*.err >&2; die "mesh link did not come up"; }

# ---- wireguard-go ----
umask 077
for who in wga wgb wgc; do
  wg genkey >"$work/$who.key"
  wg pubkey <"$work/$who.key" >"$work/$who.pub"
done
umask 022
start_wg() {  # namespace interface -> pid in $started_pid
  ip netns exec "$1" wireguard-go -f "$2" >/dev/null 2>&1 &
  started_pid=$!
  wait_until 100 test -S "/run/wireguard/$2.sock" || die "wireguard-go $2 did not start"
}
start_wg "$A" wga0
wg_a=$started_pid
start_wg "$B" wgb0
wg_b=$started_pid
ip netns exec "$A" wg set wga0 private-key "$work/wga.key" listen-port 51820 \
  peer "$(cat "$work/wgb.pub")" endpoint "$TESTNET_CLIENT2_ADDRESS:51820" allowed-ips 10.88.0.2/32 \
  persistent-keepalive 25
ip netns exec "$B" wg set wgb0 private-key "$work/wgb.key" listen-port 51820 \
  peer "$(cat "$work/wga.pub")" endpoint "$TESTNET_CLIENT1_ADDRESS:51820" allowed-ips 10.88.0.1/32 \
  persistent-keepalive 25
ip -n "$A" addr add 10.88.0.1/24 dev wga0 && ip -n "$A" link set wga0 mtu 1420 up
ip -n "$B" addr add 10.88.0.2/24 dev wgb0 && ip -n "$B" link set wgb0 mtu 1420 up

start_wg "$C" wgc0
wg_c=$started_pid
ip netns exec "$S" wg set wg0 peer "$(cat "$work/wgc.pub")" allowed-ips 10.77.0.250/32
ip netns exec "$C" wg set wgc0 private-key "$work/wgc.key" \
  peer "$TESTNET_SERVER_PUBLIC_KEY" endpoint "$TESTNET_ENDPOINT" allowed-ips "$TESTNET_SERVER_TUNNEL/32" \
  persistent-keepalive 25
ip -n "$C" addr add 10.77.0.250/32 dev wgc0 && ip -n "$C" link set wgc0 mtu 1420 up
ip -n "$C" route add "$TESTNET_SERVER_TUNNEL/32" dev wgc0

wg_server=""
for pid in $(ip netns pids "$S"); do
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wireguard-go ]; then wg_server=$pid; fi
done
[ -n "$wg_server" ] || die "the server's wireguard-go was not found"

wait_until 100 answered "$A" 10.88.0.2 || die "the wireguard-go pair does not talk"
wait_until 100 answered "$C" "$TESTNET_SERVER_TUNNEL" || die "the wireguard-go client cannot reach the server"

ip netns exec "$B" iperf3 -s >/dev/null 2>&1 &
ip netns exec "$S" iperf3 -s -B "$TESTNET_SERVER_TUNNEL" >/dev/null 2>&1 &
sleep 1

# ---- measuring ----
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
clock_ticks=$(getconf CLK_TCK)

# case namespace target end1-pid end2-pid round
run_case() {
  local name=$1 ns=$2 target=$3 p1=$4 p2=$5 round=$6 dir reverse a1 a2 b1 b2 rtt
  rtt=$(ip netns exec "$ns" ping -n -q -c 100 -i 0.01 "$target" | sed -n 's/^rtt[^=]*= [0-9.]*\/\([0-9.]*\)\/.*/\1/p')
  echo "rtt $name $round ${rtt:-nan}" >>"$raw"
  for dir in up down; do
    reverse=""
    [ "$dir" = up ] || reverse=-R
    a1=$(cpu_ticks "$p1"); a2=$(cpu_ticks "$p2")
    ip netns exec "$ns" iperf3 -c "$target" -t "$seconds" -J $reverse >"$work/iperf.json" || die "iperf3 $name $dir failed"
    b1=$(cpu_ticks "$p1"); b2=$(cpu_ticks "$p2")
    python3 - "$work/iperf.json" "$name" "$dir" "$round" $((b1 - a1)) $((b2 - a2)) "$clock_ticks" >>"$raw" <<'EOF'
import json, sys
path, name, direction, rnd, t1, t2, hz = sys.argv[1:]
moved = json.load(open(path))["end"]["sum_received"]
print("tput %s %s %s %.1f %d %.3f %.3f" % (name, direction, rnd, moved["bits_per_second"] / 1e6,
      moved["bytes"], int(t1) / int(hz), int(t2) / int(hz)))
EOF
  done
  echo "  round $round $name done" >&2
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >"$work/head"
for round in $(seq "$rounds"); do
  cases=(
    "mesh-ostrel $A $ostrel_b_address $ostrel_a $ostrel_b"
    "mesh-wg $A 10.88.0.2 $wg_a $wg_b"
    "server-ostrel $A $TESTNET_SERVER_TUNNEL $ostrel_a $wg_server"
    "server-wg $C $TESTNET_SERVER_TUNNEL $wg_c $wg_server"
  )
  if [ $((round % 2)) -eq 0 ]; then cases=("${cases[1]}" "${cases[0]}" "${cases[3]}" "${cases[2]}"); fi
  for c in "${cases[@]}"; do
    # shellcheck disable=SC2086
    run_case $c "$round"
  done
done

# Idle: on-CPU time (scheduler statistics, every thread) and context switches.
task_stats() {  # pid -> "nanoseconds switches"
  local ns=0 sw=0 t v n
  for t in /proc/"$1"/task/*; do
    read -r v _ <"$t/schedstat" || continue
    ns=$((ns + v))
    n=$(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$t/status" 2>/dev/null || echo 0)
    sw=$((sw + n))
  done
  echo "$ns $sw"
}
echo "idle for ${idle_seconds}s" >&2
sleep 5
declare -A before
idle_names=(ostrel-a ostrel-b wg-a wg-b wg-client wg-server)
idle_pids=("$ostrel_a" "$ostrel_b" "$wg_a" "$wg_b" "$wg_c" "$wg_server")
for i in "${!idle_pids[@]}"; do before[$i]=$(task_stats "${idle_pids[$i]}"); done
sleep "$idle_seconds"
for i in "${!idle_pids[@]}"; do
  read -r ns0 sw0 <<<"${before[$i]}"
  read -r ns1 sw1 <<<"$(task_stats "${idle_pids[$i]}")"
  echo "idle ${idle_names[$i]} $(((ns1 - ns0) / 1000)) $((sw1 - sw0)) $idle_seconds" >>"$raw"
  echo "rss ${idle_names[$i]} $(awk '/^(VmHWM|RssAnon|RssFile)/ { printf "%s ", $2 }' "/proc/${idle_pids[$i]}/status")" >>"$raw"
done
# Where ostrel's memory sits, mapping by mapping, when asked for.
if [ -n "${OSTREL_SIDEBYSIDE_SMAPS:-}" ]; then
  cat "/proc/$ostrel_a/smaps" >"$OSTREL_SIDEBYSIDE_SMAPS"
  cat "/proc/$ostrel_a/status" >"$OSTREL_SIDEBYSIDE_SMAPS.status"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/head"
alive() { kill -0 "$1" 2>/dev/null; }
for p in "$ostrel_a" "$ostrel_b"; do alive "$p" || die "an ostrel client ended during the run"; done

cat "$work/head"
echo "build: $build_dir; iperf3 ${seconds}s per direction, one TCP stream; $rounds rounds"
python3 - "$raw" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
def med(xs): return statistics.median(xs) if xs else float("nan")
tput, rtt, idle, rss = {}, {}, {}, {}
for r in rows:
    if r[0] == "tput":
        _, name, d, rnd, mbit, moved, c1, c2 = r
        gb = int(moved) / 1e9
        tput.setdefault((name, d), []).append((float(mbit), float(c1) / gb, float(c2) / gb))
    elif r[0] == "rtt":
        rtt.setdefault(r[1], []).append(float(r[3]))
    elif r[0] == "idle":
        idle[r[1]] = (int(r[2]) / 1000, int(r[3]) / int(r[4]))
    elif r[0] == "rss":
        rss[r[1]] = [int(x) / 1024 for x in r[2:5]]
def figures(name, d):
    runs = tput.get((name, d), [])
    return tuple(med([x[i] for x in runs]) for i in range(3))
def ratio(a, b): return a / b if b else float("nan")
print()
for part, ours, theirs, ends in (("(a) two peers directly", "mesh-ostrel", "mesh-wg", ("A", "B")),
                                 ("(b) client and wireguard-go server", "server-ostrel", "server-wg", ("client", "server"))):
    print(part)
    print("  %-14s %-5s %10s %14s %14s" % ("", "dir", "Mbit/s", ends[0] + " CPU s/GB", ends[1] + " CPU s/GB"))
    for d, label in (("up", ends[0] + "->" + ends[1]), ("down", ends[1] + "->" + ends[0])):
        o, w = figures(ours, d), figures(theirs, d)
        print("  %-14s %-5s %10.0f %14.2f %14.2f" % (ours, d, *o))
        print("  %-14s %-5s %10.0f %14.2f %14.2f" % (theirs, d, *w))
        print("  %-14s %-5s %10.2f %14.2f %14.2f   (%s)" % ("ratio", d, ratio(o[0], w[0]), ratio(o[1], w[1]),
                                                          ratio(o[2], w[2]), label))
    ro, rw = med(rtt.get(ours, [])), med(rtt.get(theirs, []))
    print("  ping rtt avg: %s %.3f ms, %s %.3f ms, ratio %.2f" % (ours, ro, theirs, rw, ratio(ro, rw)))
print()
print("idle over %s s; peak RSS (VmHWM), and at the end anonymous and file-backed RSS:" %
      next((r[4] for r in rows if r[0] == "idle"), "?"))
for name in ("ostrel-a", "ostrel-b", "wg-a", "wg-b", "wg-client", "wg-server"):
    if name in idle:
        peak, anon, files = (rss.get(name, []) + [float("nan")] * 3)[:3]
        print("  %-10s %9.1f ms CPU %8.1f wake-ups/s %6.1f MB peak RSS (%.1f MB anon, %.1f MB file)" % (
            name, idle[name][0], idle[name][1], peak, anon, files))
oi, wi = idle.get("ostrel-a"), idle.get("wg-a")
if oi and wi:
    print("  idle CPU ratio ostrel-a / wg-a: %.2f" % ratio(oi[0], wi[0]))
print()
print("raw:")
for r in rows:
    print("  " + " ".join(r))
EOF
