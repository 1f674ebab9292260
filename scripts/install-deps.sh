#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the programs and the tests use.
# Skips everything when all packages are present; runs apt-get update only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang lld
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  librust-blake3-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libre2-dev libhyperscan-dev libicu-dev
  libsqlite3-dev sqlite3
  libspdlog-dev libfmt-dev libcli11-dev
  libbpf-dev bpftool
  zlib1g-dev libbrotli-dev
  libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 procps util-linux iproute2 nftables wrk nginx-light curl tmux
  nodejs
)

# Optional groups named on the command line: "fuzz" (clang with libFuzzer; clang 14 cannot
# compile libstdc++ 12's <expected>); "vm" (the qemu guest the kernel-object tests boot);
# "desktop" (the desktop application and its tests: GTK 3, WebKitGTK 4.1, a virtual X server,
# a session keyring, Chromium for the web front end's browser tests); "test" (what only the tests
# use: libfaketime, preloaded into a daemon under test to step its wall clock; never linked).
for group in "$@"; do
  case "$group" in
    fuzz) PACKAGES+=(clang-19 libclang-rt-19-dev llvm-19) ;;
    vm) PACKAGES+=(qemu-system-x86 busybox-static cpio) ;;
    test) PACKAGES+=(libfaketime) ;;
    desktop) PACKAGES+=(libgtk-3-dev libwebkit2gtk-4.1-dev xvfb gnome-keyring libsecret-tools dbus-daemon chromium) ;;
    *) echo "unknown package group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
