#!/usr/bin/env bash
# Builds the Debian package and tries it in a clean Debian 12 root: a minimal
# system made with debootstrap in a temporary folder, entered with chroot in
# private mount and PID namespaces (its /proc, /sys and /dev mounts and any
# process started there end with them, and are unmounted explicitly too).
# There it installs the package with apt, shows that `ostrel --help`,
# `man ostrel` and the window's start without a display behave, purges the
# package with the dependencies it pulled in, and compares the root's file
# list with the one from before the install. The folder is always removed.
#
#   scripts/clean-root-check.sh          (as root; run by hand, not by CI)
#
# Needs network access to a Debian mirror (OSTREL_DEBIAN_MIRROR, default
# http://deb.debian.org/debian) and about 500 MB in /var/tmp. Output goes to
# standard error and to build/clean-root-check.log.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
mirror=${OSTREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || {
  echo "clean-root-check: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
}

# The inner part: runs in the private namespaces with the root prepared.
if [ "${1:-}" = __inside ]; then
  root=$2
  say() { printf '\n== %s\n' "$*" >&2; }
  in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  unmount_all() {
    umount -R "$root/dev" 2>/dev/null || true
    umount "$root/sys" 2>/dev/null || true
    umount "$root/proc" 2>/dev/null || true
  }
  trap unmount_all EXIT

  # Everything but the kernel's file systems, apt's and dpkg's own records
  # and logs, and the caches of apt, debconf and man-db (whose index the
  # man-db trigger rebuilds for any package with a manual page), which every
  # install and purge change. A last check looks for any path named after
  # ostrel, those folders included.
  snapshot() {
    in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
      -o -path /var/lib/apt/lists -o -path /var/cache/apt -o -path /var/lib/dpkg \
      -o -path /var/log -o -path /var/cache/debconf -o -path /var/cache/man \) -prune -o -print |
      sort
  }

  say "apt-get update; man-db for 'man ostrel' (not part of the comparison)"
  in_root apt-get update -q >/dev/null
  in_root apt-get install -y -q --no-install-recommends man-db >/dev/null
  snapshot >"$root/../before.files"
  in_root dpkg-query -W -f='${Package} ${Version}\n' | sort >"$root/../before.packages"
  echo "$(wc -l <"$root/../before.files") files, $(wc -l <"$root/../before.packages") packages" >&2

  # Runs an apt-get command into a log; shows the lines that match, or the
  # log's end when it fails.
  apt_logged() {
    local pattern=$1 log=$root/../apt.log status=0
    shift
    in_root apt-get "$@" >"$log" 2>&1 || status=$?
    if [ $status -ne 0 ]; then
      tail -n 30 "$log" >&2
      exit 1
    fi
    grep -E "$pattern" "$log" >&2 || true
  }

  say "apt-get install ./$(basename "$3")"
  cp "$3" "$root/tmp/"
  apt_logged '^(The following NEW|  |Setting up ostrel)' install -y -q --no-install-recommends \
    "/tmp/$(basename "$3")"
  rm "$root/tmp/$(basename "$3")"
  say "dpkg -L ostrel (files only)"
  in_root dpkg -L ostrel | while read -r f; do [ -d "$root$f" ] || echo "$f"; done >&2
  say "ldd /usr/bin/ostrel /usr/lib/ostrel/ostrel-window.so: libraries not found"
  if in_root ldd /usr/bin/ostrel /usr/lib/ostrel/ostrel-window.so | grep 'not found' >&2; then
    exit 1
  else
    echo "(none)" >&2
  fi

  failures=0
  check() {  # check WHAT EXPECTED-STATUS COMMAND...
    local what=$1 expected=$2 status=0
    shift 2
    say "$what"
    echo "\$ $*" >&2
    "$@" >&2 || status=$?
    if [ $status -eq "$expected" ]; then
      echo "-> exit status $status, as expected" >&2
    else
      echo "-> FAILED: exit status $status, expected $expected" >&2
      failures=$((failures + 1))
    fi
  }
  check "ostrel --help" 0 in_root ostrel --help
  # As a user, as people read it (root's man would also keep a formatted
  # copy in man-db's cache).
  check "man ostrel, as user nobody (first 25 lines)" 0 bash -c \
    "set -o pipefail; chroot --userspec=nobody:nogroup '$root' /usr/bin/env -i PATH=/usr/bin:/bin \
       HOME=/nonexistent LANG=C.UTF-8 MANWIDTH=80 man -P cat ostrel | head -n 25"
  check "the window without a display: ostrel --gui" 0 in_root timeout 30 ostrel --gui
  check "no arguments and no VPN_SERVER: the window, without a display" 0 in_root timeout 30 ostrel
  check "no server anywhere: ostrel -t token" 1 in_root ostrel -t token
  check "the manual page's location for man" 0 in_root man -w ostrel

  say "apt-get purge ostrel; apt-get autoremove --purge (the dependencies it pulled in)"
  apt_logged '^(Removing|Purging) ' purge -y -q ostrel
  apt_logged '^The following packages will be REMOVED|^  ' autoremove --purge -y -q
  snapshot >"$root/../after.files"
  in_root dpkg-query -W -f='${Package} ${Version}\n' | sort >"$root/../after.packages"

  say "files before the install and after the purge"
  if diff -u "$root/../before.files" "$root/../after.files" >&2; then
    echo "identical: $(wc -l <"$root/../after.files") files, nothing left behind" >&2
  else
    echo "FAILED: the purge left files behind or took others away" >&2
    failures=$((failures + 1))
  fi
  if diff -u "$root/../before.packages" "$root/../after.packages" >&2; then
    echo "identical package set: $(wc -l <"$root/../after.packages") packages" >&2
  else
    echo "FAILED: the package set differs" >&2
    failures=$((failures + 1))
  fi
  say "paths named after ostrel anywhere in the root, caches and dpkg's records included"
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev \) -prune -o -iname '*ostrel*' -print \
    >"$root/../left.paths"
  if [ -s "$root/../left.paths" ]; then
    cat "$root/../left.paths" >&2
    echo "FAILED: paths named after ostrel are left" >&2
    failures=$((failures + 1))
  else
    echo "(none)" >&2
  fi
  exit $failures
fi

mkdir -p build
exec 2> >(tee build/clean-root-check.log >&2)

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null
fi

echo "== building the package" >&2
deb=$(bash scripts/package.sh 2>/dev/null)
echo "$deb" >&2
dpkg-deb -f "$deb" Package Version Depends Recommends >&2

work=$(mktemp -d /var/tmp/ostrel-clean-root.XXXXXX)
root=$work/root
cleanup() {
  local status=$?
  # The namespaces took their mounts along; make sure before removing.
  if findmnt -R -n -o TARGET --list "$root" >/dev/null 2>&1; then
    findmnt -R -n -o TARGET --list "$root" | sort -r | xargs -r umount -l
  fi
  if findmnt -R "$root" >/dev/null 2>&1; then
    echo "clean-root-check: mounts left under $root; not removing it" >&2
  else
    rm -rf --one-file-system "$work"
    echo "== removed $work" >&2
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

printf '\n== debootstrap --variant=minbase bookworm (%s)\n' "$mirror" >&2
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log" >&2
  exit 1
fi
tail -n 1 "$work/debootstrap.log" >&2

status=0
unshare --mount --pid --fork --propagation private -- \
  bash "$repo/scripts/clean-root-check.sh" __inside "$root" "$deb" || status=$?
if [ $status -eq 0 ]; then
  printf '\n== clean-root-check: every check passed\n' >&2
else
  printf '\n== clean-root-check: %s check(s) FAILED\n' "$status" >&2
fi
exit $status
