#!/usr/bin/env bash
# The local test network: a WireGuard server (Debian's wireguard-go, set up
# with wg), its control server (build/testnet/ostrel-testnet-control), one or
# more client hosts on a LAN, and an "internet" host that only the server can
# reach. Every host is a network namespace made here; nothing touches this
# machine's own interfaces, routes or files.
#
#   scripts/testnet.sh run [UP-OPTIONS] -- CMD [ARGS...]
#       Enters a private mount, network and PID namespace, starts the network,
#       runs CMD with the TESTNET_* variables below exported, and always takes
#       everything down again (also when CMD fails or the run is interrupted;
#       if this script is killed outright, the PID namespace takes every
#       process with it).
#
#   scripts/testnet.sh up [UP-OPTIONS]     (only from an isolated process)
#   scripts/testnet.sh down
#   scripts/testnet.sh env                 print the TESTNET_* variables
#   scripts/testnet.sh control [CONTROL-OPTIONS]
#       Restart the control server with other options; the WireGuard server
#       forgets every client, so the network starts afresh.
#   scripts/testnet.sh restart-wg [--new-key]
#       Restart wireguard-go: a new process with the same key, listen port and
#       peers (a server restart as clients see it: their sessions are gone).
#       With --new-key: a new key pair and no peers, and the control server
#       restarted with the new public key (a server that lost everything).
#
# UP-OPTIONS: --clients N (1..9, default 2), --owner PID (take the network
# down when that process ends, for test programs), and CONTROL-OPTIONS.
# CONTROL-OPTIONS: --mesh, --ipv6, --no-endpoint (the join reply names no
# server endpoint, so clients use the server's host at port 51820),
# --endpoint IP:PORT (the join reply names this endpoint instead of
# 172.30.0.2:51820, e.g. "[fd75::2]:51820" once a test gave the LAN IPv6),
# --exit-node, --join-delay-ms N, --peer-allowed-ips LIST, --network CIDR (the
# addresses handed out; the WireGuard server keeps its own),
# --mesh-extra-allowed-ips LIST (every listed client claims these too),
# --mesh-peers-file PATH (a JSON array of further peers, read at each
# peer-list request), --claim-network TEXT (the join reply names this as its
# vpn_network instead of the real one: a hostile reply).
#
# `up`, `down` and friends must run in a process that has its own mount
# namespace (the *_sys_test programs do; `run` makes one). There `up` replaces
# /etc with a private copy on a tmpfs (so resolver files a client writes,
# including /etc/resolv.conf.vpn-backup, never reach the real /etc), lays a
# tmpfs over /var/lib (for ostrel's crash records in /var/lib/ostrel), and puts
# private tmpfs mounts on /run/netns, /run/wireguard and /run/ostrel. It refuses to do any
# of that in the mount namespace of PID 1.
#
# Topology (client i = 1..N):
#
#   otn-client<i>  eth0 192.168.77.(10+i)/24, default via 192.168.77.1,
#                  resolver file "nameserver 192.168.77.1"
#        |
#   otn-router     br0 192.168.77.1/24 (the LAN), wan0 172.30.0.1/24; forwards
#        |
#   otn-server     eth0 172.30.0.2/24, default via 172.30.0.1
#                  wg0 10.77.0.1/24 + fd77::1/64, wireguard-go on UDP 51820
#                  control server on 172.30.0.2:9190
#                  inet0 172.31.0.1/24 + fd78::1/64; forwards
#        |
#   otn-inet       eth0 172.31.0.2/24 + fd78::2/64, routes 10.77.0.0/24 and
#                  fd77::/64 back via the server; no other route
#
# The router has no route to 172.31.0.0/24 and the internet host none to the
# LAN, so a client reaches the internet host only through the tunnel.
# The name ostrel-testnet-server resolves to 172.30.0.2 (private /etc/hosts).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self="$repo/scripts/testnet.sh"
build=${OSTREL_BUILD_DIR:-$repo/build}
control_bin=${OSTREL_TESTNET_CONTROL:-$build/testnet/ostrel-testnet-control}

# All state lives in the private /etc copy, so it vanishes with the mount
# namespace and never reaches the disk.
marker=/etc/ostrel-testnet-private
state=/etc/ostrel-testnet

prefix=otn-
ns_router=${prefix}router
ns_server=${prefix}server
ns_inet=${prefix}inet
lan_gateway=192.168.77.1
server_underlay=172.30.0.2
server_name=ostrel-testnet-server
control_port=9190
wg_port=51820
server_tunnel=10.77.0.1
server_tunnel6=fd77::1
vpn_network=10.77.0.0/24
vpn_network6=fd77::/64
inet_host=172.31.0.2
inet_host6=fd78::2

die() {
  echo "testnet: $*" >&2
  exit 1
}

# --- isolation ---------------------------------------------------------------

private_mounts_ready() {
  mountpoint -q /etc && [ -f "$marker" ]
}

# The machine's own mount namespace: PID 1's. Where PID 1 hides it, the one
# of the oldest ancestor of this process that can be read stands in for it.
host_mount_namespace() {
  if readlink /proc/1/ns/mnt 2>/dev/null; then return 0; fi
  local pid=$$ ns="" found parent
  while [ "$pid" -gt 1 ]; do
    if found=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null); then ns=$found; fi
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null) || break
    [ -n "$parent" ] || break
    pid=$parent
  done
  echo "$ns"
}

# Makes /etc, /var/lib, /run/netns, /run/wireguard and /run/ostrel private to this mount
# namespace.
ensure_private_mounts() {
  private_mounts_ready && return 0
  local own host
  own=$(readlink /proc/self/ns/mnt) || die "cannot read this process's mount namespace"
  host=$(host_mount_namespace)
  [ -n "$host" ] || die "cannot read the machine's mount namespace; refusing to touch /etc"
  if [ "$own" = "$host" ]; then
    die "refusing to run in this machine's own mount namespace (it would replace /etc);" \
      "use '$0 run -- CMD' or call it from an isolated test program"
  fi
  mount --make-rprivate /
  local stage
  stage=$(mktemp -d /tmp/ostrel-testnet-etc.XXXXXX)
  mount -t tmpfs -o mode=0755 ostrel-testnet-etc "$stage"
  cp -a /etc/. "$stage"/
  mount --bind "$stage" /etc
  umount "$stage"
  rmdir "$stage"
  # ostrel keeps its crash records under /var/lib/ostrel: writes to /var/lib
  # go to a tmpfs layer over it, the machine's own files stay as they are.
  stage=$(mktemp -d /tmp/ostrel-testnet-varlib.XXXXXX)
  mount -t tmpfs -o mode=0755 ostrel-testnet-varlib "$stage"
  mkdir "$stage/upper" "$stage/work"
  mount -t overlay ostrel-testnet-varlib \
    -o "lowerdir=/var/lib,upperdir=$stage/upper,workdir=$stage/work" /var/lib ||
    die "cannot put a private layer over /var/lib"
  umount -l "$stage"
  rmdir "$stage"
  # The namespaces' names, wireguard-go's control socket and ostrel's status
  # sockets live here.
  mkdir -p /run/netns /run/wireguard /run/ostrel
  mount -t tmpfs -o mode=0755 ostrel-testnet-netns /run/netns
  mount -t tmpfs -o mode=0700 ostrel-testnet-wireguard /run/wireguard
  mount -t tmpfs -o mode=0700 ostrel-testnet-status /run/ostrel
  # `ip netns exec` binds /etc/netns/{ns}/resolv.conf over /etc/resolv.conf,
  # which needs a plain file there to bind over.
  if [ -L /etc/resolv.conf ] || [ ! -e /etc/resolv.conf ]; then
    rm -f /etc/resolv.conf
    : >/etc/resolv.conf
  fi
  touch "$marker"
}

require_private_mounts() {
  private_mounts_ready || die "no test network in this mount namespace"
}

# --- processes ---------------------------------------------------------------

# True while the process exists and is not a zombie.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*\) }
  [ "${stat:0:1}" != Z ]
}

# Sends SIGTERM to the given pids, waits up to 3 seconds, then SIGKILL.
stop_pids() {
  local pid left i
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for i in $(seq 60); do
    left=()
    for pid in "$@"; do
      if alive "$pid"; then left+=("$pid"); fi
    done
    [ ${#left[@]} -gt 0 ] || return 0
    sleep 0.05
  done
  kill -KILL "${left[@]}" 2>/dev/null || true
  for i in $(seq 40); do
    left=()
    for pid in "$@"; do
      if alive "$pid"; then left+=("$pid"); fi
    done
    [ ${#left[@]} -gt 0 ] || return 0
    sleep 0.05
  done
}

stop_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  rm -f "$file"
  if [ -n "$pid" ]; then stop_pids "$pid"; fi
}

wait_for() {
  local what=$1 tries=$2
  shift 2
  local i
  for i in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  die "timed out waiting for $what"
}

# --- the WireGuard server ----------------------------------------------------

wg_socket_ready() {
  [ -S /run/wireguard/wg0.sock ] && ip -n "$ns_server" link show wg0
}

start_wireguard() {
  ip netns exec "$ns_server" env WG_PROCESS_FOREGROUND=1 wireguard-go wg0 \
    </dev/null >>"$state/wireguard-go.log" 2>&1 &
  echo $! >"$state/wireguard-go.pid"
  wait_for "wireguard-go (see $state/wireguard-go.log)" 100 wg_socket_ready
}

configure_wireguard() {
  ip -n "$ns_server" addr add "$server_tunnel/24" dev wg0
  ip -n "$ns_server" -6 addr add "$server_tunnel6/64" dev wg0 nodad
  ip -n "$ns_server" link set wg0 up
}

stop_wireguard() {
  stop_pidfile "$state/wireguard-go.pid"
  rm -f /run/wireguard/wg0.sock
}

# --- the control server ------------------------------------------------------

control_listening() {
  [ -n "$(ss -N "$ns_server" -Hltn "sport = :$control_port")" ]
}

# Starts the control server with the CONTROL-OPTIONS saved in $state/control.args.
start_control() {
  local -a args=() extra=()
  mapfile -t extra <"$state/control.args"
  local endpoint=yes named="$server_underlay:$wg_port" i=0
  while [ $i -lt ${#extra[@]} ]; do
    case ${extra[$i]} in
      --no-endpoint) endpoint=no ;;
      --endpoint)
        [ $((i + 1)) -lt ${#extra[@]} ] || die "--endpoint needs a value"
        named=${extra[$((i + 1))]}
        i=$((i + 1))
        ;;
      --mesh | --ipv6 | --exit-node) args+=("${extra[$i]}") ;;
      --join-delay-ms | --peer-allowed-ips | --network | --mesh-extra-allowed-ips | --mesh-peers-file | --claim-network)
        [ $((i + 1)) -lt ${#extra[@]} ] || die "${extra[$i]} needs a value"
        args+=("${extra[$i]}" "${extra[$((i + 1))]}")
        i=$((i + 1))
        ;;
      *) die "unknown control option '${extra[$i]}'" ;;
    esac
    i=$((i + 1))
  done
  [ $endpoint = yes ] && args+=(--endpoint "$named")
  [ -x "$control_bin" ] || die "control server not built: $control_bin (run scripts/build.sh)"
  ip netns exec "$ns_server" "$control_bin" --listen "$server_underlay:$control_port" \
    --token "$(cat "$state/token")" --server-public-key "$(cat "$state/server.pub")" \
    --network "$vpn_network" --network6 "$vpn_network6" "${args[@]}" \
    </dev/null >>"$state/control.log" 2>&1 &
  echo $! >"$state/control.pid"
  wait_for "the control server (see $state/control.log)" 100 control_listening
}

stop_control() {
  stop_pidfile "$state/control.pid"
}

save_control_args() {
  printf '%s\n' "$@" | sed '/^$/d' >"$state/control.args"
}

# --- up and down -------------------------------------------------------------

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

add_namespace() {
  ip netns add "$1"
  echo "$1" >>"$state/namespaces"
  ip -n "$1" link set lo up
  # No duplicate address detection: addresses are usable at once, and the
  # routing tables the tests compare do not change while it runs.
  in_ns "$1" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
}

write_env() {
  local clients=$1 i names=""
  {
    echo "TESTNET_STATE=$state"
    echo "TESTNET_ROUTER_NS=$ns_router"
    echo "TESTNET_SERVER_NS=$ns_server"
    echo "TESTNET_INET_NS=$ns_inet"
    for i in $(seq "$clients"); do
      names="$names${names:+ }${prefix}client$i"
      echo "TESTNET_CLIENT$i=${prefix}client$i"
      echo "TESTNET_CLIENT${i}_ADDRESS=192.168.77.$((10 + i))"
    done
    echo "TESTNET_CLIENTS=\"$names\""
    echo "TESTNET_LAN_GATEWAY=$lan_gateway"
    echo "TESTNET_SERVER=$server_underlay"
    echo "TESTNET_SERVER_NAME=$server_name"
    echo "TESTNET_CONTROL=$server_underlay:$control_port"
    echo "TESTNET_ENDPOINT=$server_underlay:$wg_port"
    echo "TESTNET_TOKEN=$(cat "$state/token")"
    echo "TESTNET_SERVER_PUBLIC_KEY=$(cat "$state/server.pub")"
    echo "TESTNET_SERVER_TUNNEL=$server_tunnel"
    echo "TESTNET_SERVER_TUNNEL6=$server_tunnel6"
    echo "TESTNET_VPN_NETWORK=$vpn_network"
    echo "TESTNET_VPN_NETWORK6=$vpn_network6"
    echo "TESTNET_INET_HOST=$inet_host"
    echo "TESTNET_INET_HOST6=$inet_host6"
  } >"$state/env"
}

do_up() {
  local clients=2 owner="" i
  local -a control=()
  while [ $# -gt 0 ]; do
    case $1 in
      --clients)
        [ $# -ge 2 ] || die "--clients needs a value"
        clients=$2
        shift
        ;;
      --owner)
        [ $# -ge 2 ] || die "--owner needs a value"
        owner=$2
        shift
        ;;
      --join-delay-ms | --peer-allowed-ips | --network | --mesh-extra-allowed-ips | --mesh-peers-file | --claim-network | --endpoint)
        [ $# -ge 2 ] || die "$1 needs a value"
        control+=("$1" "$2")
        shift
        ;;
      *) control+=("$1") ;;
    esac
    shift
  done
  [[ $clients =~ ^[1-9]$ ]] || die "--clients must be 1..9"
  command -v wireguard-go >/dev/null || die "wireguard-go is missing (run scripts/setup.sh)"
  command -v wg >/dev/null || die "wg is missing (run scripts/setup.sh)"

  ensure_private_mounts
  [ ! -e "$state" ] || die "a test network is up already; take it down with '$0 down'"
  mkdir -m 0700 "$state"
  : >"$state/namespaces"
  # From here on, a failure takes down whatever was made so far.
  local outer_exit_trap
  outer_exit_trap=$(trap -p EXIT)
  trap 'echo "testnet: start-up failed, taking it down" >&2; do_down' EXIT

  printf '%s\n' "${TESTNET_TOKEN:-testnet-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')}" \
    >"$state/token"
  (umask 077 && wg genkey >"$state/server.key")
  wg pubkey <"$state/server.key" >"$state/server.pub"
  save_control_args "${control[@]}"

  add_namespace "$ns_router"
  add_namespace "$ns_server"
  add_namespace "$ns_inet"
  for i in $(seq "$clients"); do add_namespace "${prefix}client$i"; done

  # The LAN: a bridge in the router, one port per client.
  ip -n "$ns_router" link add br0 type bridge
  ip -n "$ns_router" addr add "$lan_gateway/24" dev br0
  ip -n "$ns_router" link set br0 up
  for i in $(seq "$clients"); do
    local ns=${prefix}client$i
    ip -n "$ns" link add eth0 type veth peer name "lan$i" netns "$ns_router"
    ip -n "$ns_router" link set "lan$i" master br0 up
    ip -n "$ns" addr add "192.168.77.$((10 + i))/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "$lan_gateway"
    mkdir -p "/etc/netns/$ns"
    echo "nameserver $lan_gateway" >"/etc/netns/$ns/resolv.conf"
  done

  # Router to server.
  ip -n "$ns_server" link add eth0 type veth peer name wan0 netns "$ns_router"
  ip -n "$ns_router" addr add 172.30.0.1/24 dev wan0
  ip -n "$ns_router" link set wan0 up
  ip -n "$ns_server" addr add "$server_underlay/24" dev eth0
  ip -n "$ns_server" link set eth0 up
  ip -n "$ns_server" route add default via 172.30.0.1
  in_ns "$ns_router" sysctl -qw net.ipv4.ip_forward=1

  # Server to the internet host.
  ip -n "$ns_inet" link add eth0 type veth peer name inet0 netns "$ns_server"
  ip -n "$ns_server" addr add 172.31.0.1/24 dev inet0
  ip -n "$ns_server" -6 addr add fd78::1/64 dev inet0
  ip -n "$ns_server" link set inet0 up
  ip -n "$ns_inet" addr add "$inet_host/24" dev eth0
  ip -n "$ns_inet" -6 addr add "$inet_host6/64" dev eth0
  ip -n "$ns_inet" link set eth0 up
  ip -n "$ns_inet" route add "$vpn_network" via 172.31.0.1
  ip -n "$ns_inet" -6 route add "$vpn_network6" via fd78::1
  in_ns "$ns_server" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  grep -q " $server_name\$" /etc/hosts || echo "$server_underlay $server_name" >>/etc/hosts

  start_wireguard
  in_ns "$ns_server" wg set wg0 private-key "$state/server.key" listen-port "$wg_port"
  configure_wireguard
  start_control

  write_env "$clients"
  if [ -n "$owner" ]; then
    # Takes the network down when the owning process ends, however it ends.
    (
      trap '' INT
      while kill -0 "$owner" 2>/dev/null; do sleep 0.5; done
      "$self" down
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$state/watchdog.pid"
  fi
  touch "$state/up"
  if [ -n "$outer_exit_trap" ]; then eval "$outer_exit_trap"; else trap - EXIT; fi
  cat "$state/env"
}

do_down() {
  set +e
  private_mounts_ready || return 0
  [ -d "$state" ] || return 0
  if [ -f "$state/watchdog.pid" ]; then
    local watchdog
    watchdog=$(cat "$state/watchdog.pid")
    # When the watchdog itself takes the network down, it is this process
    # (bash runs a subshell's last command in place) or its parent.
    if [ "$watchdog" != "$$" ] && [ "$watchdog" != "$PPID" ]; then stop_pids "$watchdog"; fi
  fi
  stop_control
  stop_wireguard
  # Whatever else still runs in these namespaces (clients, pings) goes too.
  local ns pids=()
  while read -r ns; do
    [ -n "$ns" ] || continue
    if [ -e "/run/netns/$ns" ]; then
      mapfile -t -O ${#pids[@]} pids < <(ip netns pids "$ns" 2>/dev/null)
    fi
  done <"$state/namespaces"
  stop_pids "${pids[@]}"
  while read -r ns; do
    [ -n "$ns" ] || continue
    [ -e "/run/netns/$ns" ] && ip netns del "$ns"
    rm -rf "/etc/netns/$ns"
  done <"$state/namespaces"
  rm -rf "$state"
  set -e
  return 0
}

do_control() {
  require_private_mounts
  [ -e "$state/up" ] || die "no test network is up"
  stop_control
  local key
  for key in $(in_ns "$ns_server" wg show wg0 peers); do
    in_ns "$ns_server" wg set wg0 peer "$key" remove
  done
  save_control_args "$@"
  start_control
}

do_restart_wg() {
  require_private_mounts
  [ -e "$state/up" ] || die "no test network is up"
  if [ "${1:-}" = --new-key ]; then
    stop_control
    stop_wireguard
    wait_for "wg0 to go away" 100 bash -c "! ip -n '$ns_server' link show wg0"
    (umask 077 && wg genkey >"$state/server.key")
    wg pubkey <"$state/server.key" >"$state/server.pub"
    start_wireguard
    in_ns "$ns_server" wg set wg0 private-key "$state/server.key" listen-port "$wg_port"
    configure_wireguard
    start_control
    sed -i "s|^TESTNET_SERVER_PUBLIC_KEY=.*|TESTNET_SERVER_PUBLIC_KEY=$(cat "$state/server.pub")|" "$state/env"
    return 0
  fi
  in_ns "$ns_server" wg showconf wg0 >"$state/wg0.conf"
  stop_wireguard
  wait_for "wg0 to go away" 100 bash -c "! ip -n '$ns_server' link show wg0"
  start_wireguard
  in_ns "$ns_server" wg setconf wg0 "$state/wg0.conf"
  rm -f "$state/wg0.conf"
  configure_wireguard
}

# --- run ---------------------------------------------------------------------

do_run() {
  local -a up_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    up_args+=("$1")
    shift
  done
  [ $# -gt 0 ] || die "usage: $0 run [UP-OPTIONS] -- CMD [ARGS...]"
  shift
  [ $# -gt 0 ] || die "usage: $0 run [UP-OPTIONS] -- CMD [ARGS...]"
  [ "$(id -u)" -eq 0 ] || die "needs root (namespaces, mounts)"
  # Stage 1: a private mount namespace, where /etc and friends become private.
  # This shell stays as its parent (no exec): the check against the
  # machine's mount namespace may need an ancestor that is still in it.
  local status=0
  unshare --mount --propagation private -- \
    bash "$self" __private "${#up_args[@]}" "${up_args[@]}" "$@" || status=$?
  exit "$status"
}

# Stage 2: in the private mount namespace, still in this machine's PID
# namespace (so the check against PID 1 means something).
do_private() {
  # A /run of its own, as the test programs have (tests/support/
  # isolated_main.cpp): nothing made under it reaches the machine's.
  mount -t tmpfs -o mode=0755 ostrel-testnet-run /run
  ensure_private_mounts
  # Stage 3: the topology's root in a fresh network namespace, and a PID
  # namespace whose end takes every process started in it along.
  exec unshare --net --pid --fork --kill-child --mount-proc -- \
    bash "$self" __isolated "$@"
}

do_isolated() {
  local count=$1
  shift
  local -a up_args=("${@:1:$count}")
  shift "$count"
  ip link set lo up
  local status=0
  trap 'do_down' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  do_up "${up_args[@]}" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$state/env"
  set +a
  "$@" || status=$?
  exit "$status"
}

# --- main --------------------------------------------------------------------

[ $# -gt 0 ] || die "usage: $0 run|up|down|env|control|restart-wg ... (see the head of this file)"
command=$1
shift
case $command in
  run) do_run "$@" ;;
  up)
    [ "$(id -u)" -eq 0 ] || die "needs root (namespaces, mounts)"
    do_up "$@"
    ;;
  down) do_down ;;
  env)
    require_private_mounts
    [ -e "$state/env" ] || die "no test network is up"
    cat "$state/env"
    ;;
  control) do_control "$@" ;;
  restart-wg) do_restart_wg "$@" ;;
  __private) do_private "$@" ;;
  __isolated) do_isolated "$@" ;;
  *) die "unknown command '$command'" ;;
esac
