#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent; run as root (or through sudo) on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  librust-blake3-dev b3sum
  ca-certificates openssl
  python3 python3-cryptography python3-cryptography-vectors
  clang-19 libclang-rt-19-dev clang-format-19 clang-tidy-19
  libcpp-httplib-dev tinyproxy nginx-light curl iproute2 iputils-ping iperf3 uftp util-linux
  gnuplot-nox
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb dbus dbus-x11 xdotool x11-utils python3-xlib imagemagick
)

# The page's tests drive Debian's chromium, never a downloaded browser; node
# and npm come from Debian only when the machine has no npm of its own.
packages+=(chromium)
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The uftp package brings a receiving daemon that would accept files from the
# network into /tmp; the path benchmark starts its own receiver inside a
# namespace, so the system one stays off.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled uftp >/dev/null 2>&1; then
  "${sudo_cmd[@]}" systemctl disable --now uftp >/dev/null 2>&1 || true
fi

# The page's npm packages (test driver and fonts) come from the committed lock
# file. npm ci starts from scratch each time, so it runs only when the lock
# file differs from the one last installed.
ui_dir="$(cd "$(dirname "$0")/../ui" && pwd)"
if ! cmp -s "$ui_dir/package-lock.json" "$ui_dir/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
fi
