#!/usr/bin/env bash
# Sets up and builds ostrel, starts the local test network (a WireGuard server
# with its control server, all inside network namespaces of its own; see
# scripts/testnet.sh), connects ostrel to it from a client host, pings the
# server through the tunnel, and stops everything again. Needs root; this
# machine's own network and /etc are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --demo ostrel ostrel-testnet-control

# Runs on the client host of the test network, with its TESTNET_* variables.
inside=$(
  cat <<'EOF'
set -euo pipefail
client=$TESTNET_CLIENT1
say() { printf '\n== %s\n' "$*" >&2; }

say "test network up: client host $client ($TESTNET_CLIENT1_ADDRESS) -> router ->" \
  "server $TESTNET_SERVER (WireGuard on UDP 51820, control API on TCP 9190)"
say "the client's routes before"
ip -n "$client" route show >&2
say "ostrel -s $TESTNET_SERVER -t $TESTNET_TOKEN -n demo"
ip netns exec "$client" "$OSTREL" -s "$TESTNET_SERVER" -t "$TESTNET_TOKEN" -n demo &
ostrel=$!
stop() { kill -INT "$ostrel" 2>/dev/null || true; wait "$ostrel" || true; }
trap stop EXIT

# The first ping also carries the handshake; give the tunnel a few seconds.
for _ in $(seq 20); do
  if ip netns exec "$client" ping -n -c 1 -W 1 "$TESTNET_SERVER_TUNNEL" >/dev/null 2>&1; then break; fi
  sleep 0.5
done
say "ping through the tunnel to the server's tunnel address $TESTNET_SERVER_TUNNEL"
ip netns exec "$client" ping -n -c 3 -i 0.5 "$TESTNET_SERVER_TUNNEL" >&2
say "the server's view of the client (wg show)"
ip netns exec "$TESTNET_SERVER_NS" wg show wg0 >&2

say "stopping ostrel (SIGINT, as Ctrl-C does)"
trap - EXIT
stop
say "the client's routes afterwards"
ip -n "$client" route show >&2
EOF
)

OSTREL_BUILD_DIR="$PWD/build-demo" bash scripts/testnet.sh run --clients 1 -- \
  env OSTREL="$PWD/build-demo/ostrel" bash -c "$inside"
echo "demo: done; the test network is gone again." >&2
