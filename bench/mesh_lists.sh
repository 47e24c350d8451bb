#!/usr/bin/env bash
# The client's memory with long mesh peer lists, measured by hand (not part of
# CI): on the local test network (scripts/testnet.sh, mesh mode on) the
# control server appends the peers of a file to every peer list, and a client
# takes one list at each 30 s refresh: the first 1,024 peers of a long list
# (as many links as a client keeps; links are never removed, so what they
# hold stays), a short list, all 50,000 peers, the short list, one peer with
# 500,000 prefixes, then the short list again. After each long list the
# client should come back to its size after the 1,024 peers: anything above
# it is memory a list left behind. Reported per
# program: resident memory (VmRSS) before the first list and after each, and
# the peak (VmHWM). Several programs (an earlier build first, say) run one
# after the other in the same network, so their figures compare.
#
#   sudo bench/mesh_lists.sh OSTREL [OSTREL...]
#   sudo bench/mesh_lists.sh /work/main/build/ostrel build/ostrel
set -euo pipefail
cd "$(dirname "$0")/.."

programs=()
for p in "$@"; do programs+=("$(realpath "$p")"); done
[ ${#programs[@]} -gt 0 ] || programs=("$PWD/build/ostrel")

if [ -z "${TESTNET_CLIENT1:-}" ]; then
  lists=$(mktemp -d)
  trap 'rm -rf "$lists"' EXIT
  python3 - "$lists" <<'PY'
import base64, json, os, sys
d = sys.argv[1]
def key(i):
    return base64.b64encode(i.to_bytes(4, "big") + os.urandom(28)).decode()
many = [{"public_key": key(i), "allowed_ips": ["10.77.%d.%d/32" % (i // 250 % 250, i % 250 + 2)],
         "endpoint": "192.0.2.%d:51820" % (i % 250 + 1), "name": "peer-%d" % i} for i in range(50000)]
wide = [{"public_key": key(1 << 30), "name": "wide",
         "allowed_ips": ["10.%d.%d.%d/32" % (77 + i // 62500, i // 250 % 250, i % 250 + 2) for i in range(500000)]}]
short = many[:10]
kept = many[:1024]   # as many links as a client keeps
for name, peers in (("many", many), ("wide", wide), ("short", short), ("empty", []), ("kept", kept)):
    with open(os.path.join(d, name + ".json"), "w") as f:
        json.dump(peers, f, separators=(",", ":"))
PY
  ls -l "$lists" >&2
  cp "$lists/empty.json" "$lists/current.json"
  bash scripts/testnet.sh run --clients 1 --mesh --mesh-peers-file "$lists/current.json" -- \
    env MESH_LISTS="$lists" "$0" "${programs[@]}"
  exit
fi

ns=$TESTNET_CLIENT1
rss() { awk -v k="$2:" '$1 == k {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
serve() { cp "$MESH_LISTS/$1.json" "$MESH_LISTS/current.json.new" && mv "$MESH_LISTS/current.json.new" "$MESH_LISTS/current.json"; }

for program in "${programs[@]}"; do
  serve empty
  ip netns exec "$ns" "$program" -s "$TESTNET_SERVER" -t "$TESTNET_TOKEN" -n lists 2>/dev/null &
  pid=$!
  sleep 5
  line="$program: before $(rss "$pid" VmRSS)"
  # The refreshes come 30 s apart from the start; each list is in place
  # 20 s ahead of its refresh and read 10 s after it.
  serve kept; sleep 30; line+=", 1,024 peers $(rss "$pid" VmRSS)"
  serve short; sleep 30; line+=", short $(rss "$pid" VmRSS)"
  serve many; sleep 30; line+=", 50,000 peers $(rss "$pid" VmRSS)"
  serve short; sleep 30; line+=", short $(rss "$pid" VmRSS)"
  serve wide; sleep 30; line+=", 500,000 prefixes $(rss "$pid" VmRSS)"
  serve short; sleep 30; line+=", short $(rss "$pid" VmRSS), peak $(rss "$pid" VmHWM)"
  kill -INT "$pid"; wait "$pid" || true
  echo "$line"
done
