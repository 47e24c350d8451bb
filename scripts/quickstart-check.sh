#!/usr/bin/env bash
# Follows the README's quick start on a fresh machine: a minimal Debian 12
# root made with debootstrap in a temporary folder, entered with chroot in
# private mount and PID namespaces (as scripts/clean-root-check.sh does),
# holding a copy of this source tree as a fresh clone would (the files git
# tracks, as they are in the working tree; no build/). There, as root, it
# runs the quick start's two commands word for word, one after the other:
#
#   bash scripts/demo.sh
#   bash scripts/test.sh
#
# and reports each one's wall time, the packages and disk space each added,
# and the tests' summary. It fails unless both exit with status 0 and no test
# failed or was skipped. The folder is always removed.
#
#   scripts/quickstart-check.sh          (as root; run by hand, not by CI:
#                                         it takes tens of minutes)
#   scripts/quickstart-check.sh --demo-only   only the first command
#
# The root reaches the network as this machine does (the quick start
# downloads its packages from OSTREL_DEBIAN_MIRROR, default
# http://deb.debian.org/debian); the demo and the tests keep to network
# namespaces of their own, as they do anywhere. Needs about 3 GB in
# /var/tmp. Output goes to standard error and build/quickstart-check.log,
# the tests' full output to build/quickstart-check-tests.log.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
mirror=${OSTREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || {
  echo "quickstart-check: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
}

# The inner part: runs in the private namespaces with the root prepared.
if [ "${1:-}" = __inside ]; then
  root=$2 work=$3 only=$4
  say() { printf '\n== %s\n' "$*" >&2; }
  # The root is a mount point of its own, as / is on any machine (unshare
  # and the tests make their mounts private from there).
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  # A shared-memory folder of its own, not this machine's.
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  unmount_all() { umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true; }
  trap unmount_all EXIT

  # As a root shell in the clone runs it: a plain environment.
  # The processor time of everything the command ran (user and system, all
  # its children) goes to /tmp/cpu-times: on a busy machine the wall time
  # says little, and the processor time over the two cores is what a quiet
  # one would take at least.
  in_clone() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb bash -c \
      'cd /root/ostrel && { "$@"; status=$?; times >/tmp/cpu-times; exit $status; }' bash "$@"
  }
  # "{user} s user + {system} s system" of the children, from bash's times.
  cpu_time() {
    sed -n 2p "$root/tmp/cpu-times" | awk '{
      for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t[i] = p[1] * 60 + p[2] }
      printf "%.0f s user + %.0f s system", t[1], t[2] }'
  }
  packages() { chroot "$root" dpkg-query -W -f='${Package}\n' | wc -l; }
  used_mb() { du -sxm "$root" | cut -f1; }
  now() { date +%s.%N; }
  seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

  failures=0
  packages_0=$(packages) used_0=$(used_mb)
  say "the fresh root: $packages_0 packages, $used_0 MB (source tree included); load: $(cut -d' ' -f1-3 /proc/loadavg)"

  say "bash scripts/demo.sh"
  status=0
  start=$(now)
  in_clone bash scripts/demo.sh >"$work/demo.log" 2>&1 || status=$?
  demo_seconds=$(seconds "$start" "$(now)")
  packages_1=$(packages) used_1=$(used_mb)
  tail -n 25 "$work/demo.log" >&2
  demo_cpu=$(cpu_time)
  echo "-> exit status $status, wall time ${demo_seconds} s, processor time $demo_cpu;" \
    "load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  [ $status -eq 0 ] || failures=$((failures + 1))

  if [ "$only" = demo ]; then
    say "summary"
    echo "bash scripts/demo.sh: ${demo_seconds} s ($demo_cpu), +$((packages_1 - packages_0)) packages, +$((used_1 - used_0)) MB" >&2
    exit $failures
  fi

  say "bash scripts/test.sh"
  status=0
  start=$(now)
  in_clone bash scripts/test.sh >"$work/test.log" 2>&1 || status=$?
  test_seconds=$(seconds "$start" "$(now)")
  packages_2=$(packages) used_2=$(used_mb)
  cp "$work/test.log" "$repo/build/quickstart-check-tests.log"
  # CTest's summary: the pass line, failed tests and tests that did not run.
  sed -n '/tests passed, /,$p' "$work/test.log" >&2
  if ! grep -q 'tests passed, ' "$work/test.log"; then
    tail -n 40 "$work/test.log" >&2
  fi
  test_cpu=$(cpu_time)
  echo "-> exit status $status, wall time ${test_seconds} s, processor time $test_cpu;" \
    "load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  [ $status -eq 0 ] || failures=$((failures + 1))
  if grep -qE '\(Skipped\)|\*\*\*Skipped|tests did not run' "$work/test.log"; then
    echo "FAILED: tests were skipped:" >&2
    grep -E 'Skipped' "$work/test.log" >&2 || true
    failures=$((failures + 1))
  fi

  build_mb=$(du -sxm "$root/root/ostrel/build" | cut -f1)
  archives_mb=$(du -sxm "$root/var/cache/apt/archives" | cut -f1)
  say "summary"
  {
    echo "bash scripts/demo.sh: ${demo_seconds} s ($demo_cpu), +$((packages_1 - packages_0)) packages, +$((used_1 - used_0)) MB"
    echo "bash scripts/test.sh: ${test_seconds} s ($test_cpu), +$((packages_2 - packages_1)) packages, +$((used_2 - used_1)) MB"
    echo "together: +$((packages_2 - packages_0)) packages, +$((used_2 - used_0)) MB on disk" \
      "(build/ ${build_mb} MB, downloaded packages in apt's cache ${archives_mb} MB)"
    grep -E 'tests passed, ' "$work/test.log" | tail -n 1 || echo "no test summary"
  } >&2
  exit $failures
fi

only=all
[ "${1:-}" = --demo-only ] && only=demo

mkdir -p build
exec 2> >(tee build/quickstart-check.log >&2)

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null
fi

work=$(mktemp -d /var/tmp/ostrel-quickstart.XXXXXX)
root=$work/root
cleanup() {
  local status=$?
  if findmnt -R -n -o TARGET --list "$root" >/dev/null 2>&1; then
    findmnt -R -n -o TARGET --list "$root" | sort -r | xargs -r umount -l
  fi
  if findmnt -R "$root" >/dev/null 2>&1; then
    echo "quickstart-check: mounts left under $root; not removing it" >&2
  else
    rm -rf --one-file-system "$work"
    echo "== removed $work" >&2
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== $(date -u '+%F %T UTC'), $(nproc) cores, source $(git -C "$repo" describe --always --dirty)" >&2
printf '\n== debootstrap --variant=minbase bookworm (%s)\n' "$mirror" >&2
start=$(date +%s)
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log" >&2
  exit 1
fi
echo "$(tail -n 1 "$work/debootstrap.log") ($(($(date +%s) - start)) s)" >&2
# Name resolution for apt, as on any installed machine.
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "== copying the source tree to /root/ostrel (git's files, no build/)" >&2
mkdir -p "$root/root/ostrel"
git -C "$repo" ls-files -z --cached --others --exclude-standard |
  tar -C "$repo" --null -T - -cf - | tar -C "$root/root/ostrel" -xf -

status=0
unshare --mount --pid --fork --propagation private -- \
  bash "$repo/scripts/quickstart-check.sh" __inside "$root" "$work" "$only" || status=$?
if [ $status -eq 0 ]; then
  printf '\n== quickstart-check: passed\n' >&2
else
  printf '\n== quickstart-check: %s check(s) FAILED\n' "$status" >&2
fi
exit $status
