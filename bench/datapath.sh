#!/usr/bin/env bash
# The whole client data path, measured by hand (not part of CI): iperf3 through
# the tunnel with ostrel's pump and engine as the client, and in the same run
# wireguard-go as the client, both against one wireguard-go server.
#
#   sudo bench/datapath.sh [build-dir] [seconds-per-iperf3-run]
#   sudo OSTREL_PUMP_ARGS="--offloads off" bench/datapath.sh   # the plain path
#
# Everything happens inside a private network and mount namespace made here
# (with three named namespaces inside it), so nothing of this machine's
# routes, interfaces or files is touched, and all of it vanishes at the end.
#
#   c1: ostrel pump_tool, tun 10.77.0.1 --veth 10.99.1.1/.2--+
#                                                            srv: wireguard-go wgs0 10.77.0.2 :51820
#   c2: wireguard-go wgc0 10.77.0.3      --veth 10.99.2.1/.2--+      iperf3 server on 10.77.0.2
#
# Reported per client: throughput client->server and server->client, ping
# round-trip times (idle), and the client's CPU time (user + system, all its
# threads) per GB (10^9 bytes) moved.
set -euo pipefail

build_dir=$(realpath "${1:-build}")
seconds=${2:-10}

if [ -z "${OSTREL_DATAPATH_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "datapath.sh: needs root" >&2; exit 1; }
  for tool in wireguard-go wg iperf3 ping unshare python3; do
    command -v "$tool" >/dev/null || { echo "datapath.sh: $tool is missing" >&2; exit 1; }
  done
  [ -x "$build_dir/bench/pump_tool" ] || { echo "datapath.sh: build $build_dir/bench/pump_tool first" >&2; exit 1; }
  exec unshare --mount --net --propagation private \
    env OSTREL_DATAPATH_INNER=1 "$0" "$build_dir" "$seconds"
fi

mount -t tmpfs tmpfs /run/netns 2>/dev/null || { mkdir -p /run/netns; mount -t tmpfs tmpfs /run/netns; }
made_uapi_dir=
[ -d /run/wireguard ] || { mkdir /run/wireguard; made_uapi_dir=1; }
mount -t tmpfs -o mode=0700 tmpfs /run/wireguard
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in c1 c2 srv; do ip netns del "$ns" 2>/dev/null || true; done
  umount /run/wireguard
  [ -z "$made_uapi_dir" ] || rmdir /run/wireguard
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
for ns in srv c1 c2; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add c1-up netns c1 type veth peer name srv-c1 netns srv
ip link add c2-up netns c2 type veth peer name srv-c2 netns srv
ip -n c1 addr add 10.99.1.1/24 dev c1-up && ip -n c1 link set c1-up up
ip -n c2 addr add 10.99.2.1/24 dev c2-up && ip -n c2 link set c2-up up
ip -n srv addr add 10.99.1.2/24 dev srv-c1 && ip -n srv link set srv-c1 up
ip -n srv addr add 10.99.2.2/24 dev srv-c2 && ip -n srv link set srv-c2 up

umask 077
for who in srv c1 c2; do
  wg genkey > "$work/$who.key"
  wg pubkey < "$work/$who.key" > "$work/$who.pub"
done

wait_for_socket() {
  for _ in $(seq 100); do [ -S "/run/wireguard/$1.sock" ] && return 0; sleep 0.05; done
  echo "datapath.sh: wireguard-go $1 did not start" >&2; exit 1
}

# The server: one wireguard-go, both clients as peers.
ip netns exec srv wireguard-go -f wgs0 >/dev/null 2>&1 &
pids+=($!)
wait_for_socket wgs0
ip netns exec srv wg set wgs0 private-key "$work/srv.key" listen-port 51820 \
  peer "$(cat "$work/c1.pub")" allowed-ips 10.77.0.1/32 \
  peer "$(cat "$work/c2.pub")" allowed-ips 10.77.0.3/32
ip -n srv addr add 10.77.0.2/24 dev wgs0
ip -n srv link set wgs0 mtu 1420 up

# Client 1: ostrel's pump and engine.
ip netns exec c1 "$build_dir/bench/pump_tool" --address 10.77.0.1/24 \
  --private-key "$(cat "$work/c1.key")" --server-key "$(cat "$work/srv.pub")" \
  --endpoint 10.99.1.2:51820 --mtu 1420 ${OSTREL_PUMP_ARGS:-} > "$work/pump.out" 2> "$work/pump.err" &
pump_pid=$!
pids+=($pump_pid)
for _ in $(seq 100); do grep -qs '^tun=' "$work/pump.out" && break; sleep 0.05; done
grep -qs '^tun=' "$work/pump.out" || { cat "$work/pump.err" >&2; exit 1; }

# Client 2: wireguard-go.
ip netns exec c2 wireguard-go -f wgc0 >/dev/null 2>&1 &
wg_client_pid=$!
pids+=($wg_client_pid)
wait_for_socket wgc0
ip netns exec c2 wg set wgc0 private-key "$work/c2.key" \
  peer "$(cat "$work/srv.pub")" endpoint 10.99.2.2:51820 allowed-ips 10.77.0.0/24
ip -n c2 addr add 10.77.0.3/24 dev wgc0
ip -n c2 link set wgc0 mtu 1420 up

ip netns exec srv iperf3 -s -B 10.77.0.2 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Prints "{Mbit/s} {bytes} {cpu seconds}" for one iperf3 run from a client.
measure() {
  local ns=$1 pid=$2 reverse=$3
  local before after
  before=$(cpu_ticks "$pid")
  ip netns exec "$ns" iperf3 -c 10.77.0.2 -t "$seconds" -J $reverse > "$work/iperf.json"
  after=$(cpu_ticks "$pid")
  python3 - "$work/iperf.json" "$before" "$after" "$clock_ticks" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
end = report["end"]
moved = end["sum_received"]
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
print("%.0f %d %.2f" % (moved["bits_per_second"] / 1e6, moved["bytes"], cpu))
EOF
}

rtt() {
  ip netns exec "$1" ping -n -q -c 50 -i 0.02 10.77.0.2 | awk -F' = ' '/^rtt/ { print $2 }'
}

report() {
  local name=$1 ns=$2 pid=$3
  local up down idle_rtt
  # Warm up: handshake done before anything is timed.
  ip netns exec "$ns" ping -n -q -c 3 -i 0.2 -W 5 10.77.0.2 >/dev/null
  idle_rtt=$(rtt "$ns")
  up=$(measure "$ns" "$pid" "")
  down=$(measure "$ns" "$pid" "-R")
  read -r up_mbit up_bytes up_cpu <<< "$up"
  read -r down_mbit down_bytes down_cpu <<< "$down"
  python3 - "$name" "$up_mbit" "$up_bytes" "$up_cpu" "$down_mbit" "$down_bytes" "$down_cpu" "$idle_rtt" <<'EOF'
import sys
name, up_mbit, up_bytes, up_cpu, down_mbit, down_bytes, down_cpu, rtt = sys.argv[1:]
per_gb = lambda cpu, moved: float(cpu) / (int(moved) / 1e9)
print("%-14s %8s Mbit/s %7.2f s/GB   %8s Mbit/s %7.2f s/GB   %s" % (
    name, up_mbit, per_gb(up_cpu, up_bytes), down_mbit, per_gb(down_cpu, down_bytes), rtt))
EOF
}

echo "load average before: $(cut -d" " -f1-3 /proc/loadavg)"
echo "iperf3 ${seconds}s per run, one TCP stream; CPU = client process user+system per GB moved"
echo "pump_tool arguments: ${OSTREL_PUMP_ARGS:-(none: offloads on)}"
echo "client          client->server (CPU)          server->client (CPU)          ping rtt min/avg/max/mdev"
report "ostrel pump" c1 "$pump_pid"
report "wireguard-go" c2 "$wg_client_pid"

kill -TERM "$pump_pid"
wait "$pump_pid" || true
echo "pump counters: $(grep '^tx=' "$work/pump.out" || echo none)"
