#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks what it installs,
# failing on any error or warning: its file list and control fields, that the
# command line needs none of the window's libraries and the installed program
# loads its window module, the desktop entry (desktop-file-validate), the
# manual page (man --warnings), the service template and the service for users
# with its D-Bus activation, bus policy and group (systemd-analyze verify,
# where systemd is installed), the polkit action and the bash completion. Run
# by .ci/run; touches nothing outside build/ and a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

deb=$(bash scripts/package.sh)
work=$(mktemp -d /tmp/ostrel-check-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "check-package: FAILED: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "check-package: ok: $*" >&2; }
# Runs a checker; any output from it counts as a failure.
quiet() {
  local what=$1 out status=0
  shift
  out=$("$@" 2>&1) || status=$?
  if [ $status -ne 0 ] || [ -n "$out" ]; then
    fail "$what (status $status)"
    printf '%s\n' "$out" >&2
  else
    ok "$what"
  fi
}

# The package's files: exactly these, nothing of tests, benchmarks or the
# test network.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files"
cat >"$work/expected" <<'LIST'
./usr/bin/ostrel
./usr/lib/ostrel/ostrel-window.so
./usr/lib/systemd/system/ostrel.service
./usr/lib/systemd/system/ostrel@.service
./usr/lib/sysusers.d/ostrel.conf
./usr/share/applications/ostrel.desktop
./usr/share/bash-completion/completions/ostrel
./usr/share/dbus-1/system-services/org.ostrel.Daemon1.service
./usr/share/dbus-1/system.d/org.ostrel.Daemon1.conf
./usr/share/icons/hicolor/128x128/apps/ostrel.png
./usr/share/icons/hicolor/scalable/apps/ostrel.svg
./usr/share/man/man1/ostrel.1.gz
./usr/share/polkit-1/actions/org.ostrel.connect.policy
./usr/share/polkit-1/actions/org.ostrel.gui.policy
LIST
if diff -u "$work/expected" "$work/files" >&2; then ok "file list"; else fail "file list"; fi

version=$(sed -n 's/^project(ostrel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ostrel ] || fail "Package is '$(field Package)'"
[ -n "$version" ] && [ "$(field Version)" = "$version" ] || fail "Version '$(field Version)' is not the project's '$version'"
for dependency in iproute2 libsodium23 libssl3 libc6 libglfw3 libsystemd0 libnftables1; do
  [[ ", $(field Depends)," == *", $dependency"[\ ,]* ]] || fail "Depends lacks $dependency: $(field Depends)"
done
[ -n "$(field Description)" ] || fail "no Description"
ok "control fields (version $version; Depends: $(field Depends))"

dpkg-deb -x "$deb" "$work/root"
root=$work/root

# The command line maps none of the window's libraries; the window's module
# has all of them, and the installed program finds it where the package puts
# it: without a display the window's start ends at once with status 0 and
# the one line that says why and what works instead (in a private mount
# namespace with an empty /var/lib, which it looks at). A module that could
# not be loaded says "cannot open the window: <path>: ..." instead.
window_libraries='lib(glfw|GL|OpenGL|X|xcb|stb)'
if LC_ALL=C ldd "$root/usr/bin/ostrel" | grep -E "^\s*$window_libraries" >&2; then
  fail "the command line needs window libraries"
else
  ok "the command line needs no window library"
fi
module_libraries=$(LC_ALL=C ldd "$root/usr/lib/ostrel/ostrel-window.so")
if grep -q 'not found' <<<"$module_libraries" || ! grep -qE '^\s*libglfw' <<<"$module_libraries"; then
  fail "the window module's libraries: $module_libraries"
fi
status=0
window_start=$(unshare --mount sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /var/lib &&
  exec env -u DISPLAY -u WAYLAND_DISPLAY "$1" --gui' _ "$root/usr/bin/ostrel" 2>&1) || status=$?
if [ $status -eq 0 ] && [[ "$window_start" == "ostrel: cannot open the window: no display (DISPLAY is not set); "* ]] &&
  [ "$(wc -l <<<"$window_start")" -eq 1 ]; then
  ok "the installed program loads its window module"
else
  fail "the installed program's window without a display (status $status): $window_start"
fi
quiet "desktop-file-validate" desktop-file-validate "$root/usr/share/applications/ostrel.desktop"
grep -qx 'Exec=pkexec /usr/bin/ostrel --gui' "$root/usr/share/applications/ostrel.desktop" ||
  fail "the desktop entry does not start /usr/bin/ostrel --gui through pkexec"
quiet "man --warnings" sh -c 'man --warnings -P cat -l "$1" >/dev/null' _ "$root/usr/share/man/man1/ostrel.1.gz"
MANWIDTH=80 man -P cat -l "$root/usr/share/man/man1/ostrel.1.gz" 2>/dev/null | grep -q -- '--listen-port' ||
  fail "the manual page does not render its options"
# The service for users: started as /usr/bin/ostrel --daemon, by D-Bus
# through systemd; only root owns its name; its polkit action; its group.
grep -qx 'ExecStart=/usr/bin/ostrel --daemon' "$root/usr/lib/systemd/system/ostrel.service" ||
  fail "ostrel.service does not start /usr/bin/ostrel --daemon"
grep -qx 'SystemdService=ostrel.service' "$root/usr/share/dbus-1/system-services/org.ostrel.Daemon1.service" ||
  fail "the D-Bus activation file does not start ostrel.service"
bus_policy=$root/usr/share/dbus-1/system.d/org.ostrel.Daemon1.conf
quiet "bus policy is well-formed XML" xmllint --noout "$bus_policy"
[ "$(xmllint --xpath 'string(//policy[@user="root"]/allow/@own)' "$bus_policy")" = org.ostrel.Daemon1 ] ||
  fail "the bus policy does not let root own org.ostrel.Daemon1"
[ "$(xmllint --xpath 'count(//allow[@own])' "$bus_policy")" = 1 ] || fail "the bus policy lets others own names"
quiet "polkit action org.ostrel.connect is well-formed XML" xmllint --noout \
  "$root/usr/share/polkit-1/actions/org.ostrel.connect.policy"
grep -qx 'g ostrel -' "$root/usr/lib/sysusers.d/ostrel.conf" || fail "sysusers does not make the group ostrel"
policy=$root/usr/share/polkit-1/actions/org.ostrel.gui.policy
quiet "polkit action is well-formed XML" xmllint --noout "$policy"
[ "$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")" = /usr/bin/ostrel ] ||
  fail "the polkit action is not for /usr/bin/ostrel"
if file "$root/usr/share/icons/hicolor/128x128/apps/ostrel.png" | grep -q 'PNG image data, 128 x 128, 8-bit/color RGBA'; then
  ok "icon is a 128 x 128 RGBA PNG"
else
  fail "icon: $(file "$root/usr/share/icons/hicolor/128x128/apps/ostrel.png")"
fi

# The service template, filled in for an install under a temporary prefix
# (systemd checks that the program exists); the package's copy must differ
# only in the program's path.
if command -v systemd-analyze >/dev/null; then
  prefix=$work/prefix/usr
  cmake --install build --prefix "$prefix" >/dev/null
  for name in ostrel@.service ostrel.service; do
    unit=$prefix/lib/systemd/system/$name
    quiet "systemd-analyze verify $name" env MANPATH="$prefix/share/man" systemd-analyze verify "$unit"
    if diff <(sed "s|$prefix/bin/ostrel|/usr/bin/ostrel|" "$unit") "$root/usr/lib/systemd/system/$name" >&2; then
      ok "the package's $name is the verified one"
    else
      fail "the package's $name differs from the verified one"
    fi
  done
else
  echo "check-package: systemd-analyze not installed; the service template is not verified" >&2
fi

# The completion, as bash-completion runs it.
complete_line() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$2"
    COMP_LINE=$1
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_POINT=${#COMP_LINE}
    _ostrel ostrel "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
    echo "${COMPREPLY[*]}"' _ "$1" "$root/usr/share/bash-completion/completions/ostrel"
}
if [ -f /usr/share/bash-completion/bash_completion ]; then
  got=$(complete_line "ostrel --tok")
  [ "$got" = "--token --token-file" ] || fail "completion of '--tok' gave '$got'"
  got=$(complete_line "ostrel --vpn")
  [ "$got" = "--vpn-network" ] || fail "completion of '--vpn' gave '$got'"
  got=$(complete_line "ostrel --mtu ")
  [ -z "$got" ] || fail "completion after '--mtu' gave '$got'"
  got=$(complete_line "ostrel --status --")
  [ "$got" = "--json" ] || fail "completion after '--status' gave '$got'"
  ok "bash completion"
else
  fail "bash-completion is not installed (scripts/setup.sh installs it)"
fi

# Every option of the usage text is in the manual page and, in its long form,
# in the completion.
options=$("$root/usr/bin/ostrel" --help 2>&1 | grep -oE -- '(^| |,)--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)
[ -n "$options" ] || fail "no options in the usage text"
manual=$(MANWIDTH=200 man -P cat -l "$root/usr/share/man/man1/ostrel.1.gz" 2>/dev/null)
all_long=$(complete_line "ostrel --")
missing=""
for option in $options; do
  grep -qE -- "(^|[ ,])$option( |,|$)" <<<"$manual" || missing="$missing manual:$option"
  if [[ $option == --* ]] && [[ " $all_long " != *" $option "* ]]; then missing="$missing completion:$option"; fi
done
if [ -z "$missing" ]; then ok "the usage text's options ($(echo $options)) are in the manual page and the completion"; else fail "not documented:$missing"; fi

if [ $failures -gt 0 ]; then
  echo "check-package: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package: $(basename "$deb") passed every check" >&2
