#!/usr/bin/env bash
# Installs every Debian package ostrel needs to build, test and benchmark.
# Idempotent: packages that are already installed are skipped, so a second
# run only checks and returns.
#
#   scripts/setup.sh           everything: build, tests, benchmarks, package
#   scripts/setup.sh --demo    only what scripts/demo.sh needs: the program's
#                              build and run-time packages (without the
#                              window) and the test network's
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libsodium-dev nlohmann-json3-dev
  # OpenSSL: TLS to the control server, checked against the system's trust
  # store, the data packets' AEAD and the handshake's BLAKE2s
  libssl-dev ca-certificates
  # DNS through systemd-resolved (sd-bus) and the kill switch (nftables);
  # the program loads both libraries only when it needs them
  libsystemd-dev libnftables-dev
  # the desktop window: Dear ImGui with its GLFW and OpenGL 3 backends, fonts
  libimgui-dev libglfw3-dev libgl-dev fonts-dejavu-core
  # OpenGL::GL as the GLVND library libOpenGL.so.0 (without it CMake links
  # libGL.so.1, which drags GLX into the module and the package's depends)
  libopengl-dev
  # system tools the client drives; nft(8) shows and lifts the kill switch
  iproute2 nftables
  # files the tests expect in /etc and that a bare system lacks (netbase:
  # /etc/host.conf, /etc/protocols, /etc/services)
  netbase
  # test peers and tools: an independent WireGuard implementation, traffic
  wireguard-go wireguard-tools iperf3 iputils-ping procps util-linux
  # certificates for the TLS tests' own certificate authority
  openssl
  # the DNS tests: a real systemd-resolved on a private bus (with-resolved.sh
  # of the shared tools needs dbus-daemon and busctl) and dns-echo.py
  dbus systemd python3 python3-dbus python3-gi
  # the window's end-to-end test: a virtual X server with Mesa's software
  # OpenGL, input and screenshots
  xvfb xauth libgl1-mesa-dri xdotool imagemagick x11-utils libx11-dev
  # the Debian package and the checks of what it installs: dependencies from
  # the shared libraries, the desktop entry, the service units, the manual
  # page, the completion; zlib packs the icon file
  dpkg-dev file desktop-file-utils systemd man-db groff-base bash-completion libxml2-utils
  zlib1g-dev
  # CI: the fuzz targets (clang 19 and its sanitizer and libFuzzer run-time;
  # clang 14 cannot compile libstdc++ 12's std::expected), readable reports
  # (llvm-symbolizer-19), and the C++ layout check (scripts/format.sh)
  clang-19 libclang-rt-19-dev llvm-19 clang-format-14
)

# The demo: the compiler and the core's libraries, ip(8), and the test
# network's WireGuard server (wireguard-go, wg), sysctl and ping.
demo_packages=(
  g++ cmake make pkg-config
  libsodium-dev nlohmann-json3-dev libssl-dev
  # headers of sd-bus and libnftables (loaded only when used, never linked)
  libsystemd-dev libnftables-dev
  iproute2 netbase
  wireguard-go wireguard-tools iputils-ping procps util-linux
)

case "${1:-}" in
  "") ;;
  --demo) packages=("${demo_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--demo]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Refresh the package lists when they are missing or older than a day.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -n 1)" ]; then
  apt-get update -q
fi
apt-get install -y -q --no-install-recommends "${missing[@]}"
