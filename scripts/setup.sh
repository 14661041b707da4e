#!/usr/bin/env bash
# Installs the Debian 12 packages Ombrix needs (only the missing ones), then
# configures and builds one build tree.
#   scripts/setup.sh release   -> build/release (optimised, for running)
#   scripts/setup.sh test      -> build/test (ASan + UBSan, tests and benchmarks)
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}

packages=(
  g++ cmake ninja-build pkg-config git
  libsodium-dev libisal-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev
  libpugixml-dev libqrencode-dev libpng-dev libre2-dev
  libsystemd-dev
  # The desktop shell, ombrix-desktop (without them only its logic builds).
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
)
if [ "$kind" = test ]; then
  # lld links the sanitized test programs (the default linker when absent).
  packages+=(lld)
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev libjerasure-dev
             iproute2 nftables wakeonlan procps python3 python3-cryptography
             curl zbar-tools librsvg2-bin bsdutils)
  # Browser tests of the console page: Debian's Chromium with CJK and emoji
  # fonts, driven by node. Node and npm count as present when their commands
  # exist (a node build that bundles npm conflicts with Debian's npm package).
  packages+=(chromium fonts-noto-cjk fonts-noto-color-emoji)
  # The desktop shell's test: Xvfb, a D-Bus session (dbus-run-session) and
  # xclip to read the clipboard.
  packages+=(xvfb dbus dbus-daemon xclip)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  # Reachability namespace test: a NAT router with miniupnpd, STUN servers.
  packages+=(miniupnpd-nftables miniupnpc coturn)
  # The end-to-end media benchmark's tunnel path (scripts/bench.sh e2e).
  packages+=(wireguard-go wireguard-tools)
  # The bridge benchmark's 30 ms path (this kernel has no netem).
  packages+=(vde-switch vde-wirefilter)
fi
# The service-unit tests run systemd-analyze (Debian's systemd package).
if [ "$kind" = test ]; then packages+=(systemd); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  # miniupnpd asks whether to start at boot: no; the tests start it inside
  # their own namespaces only.
  echo "miniupnpd miniupnpd/start_daemon boolean false" | "${sudo_cmd[@]}" debconf-set-selections 2>/dev/null || true
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The STUN server and miniupnpd run only inside test namespaces: no system
  # services of theirs outside them.
  for svc in coturn miniupnpd; do
    if command -v systemctl >/dev/null && systemctl cat "$svc.service" >/dev/null 2>&1; then
      "${sudo_cmd[@]}" systemctl disable --now "$svc.service" >/dev/null 2>&1 || true
    fi
  done
fi

# The browser tests' npm packages, installed once from the lock file; later
# runs find them in place and need no network.
if [ "$kind" = test ]; then
  browser_dir=tests/browser
  want=$(sed -n 's/.*"playwright-core": *"\([0-9.]*\)".*/\1/p' "$browser_dir/package.json" | head -1)
  have=$(sed -n 's/.*"version": *"\([0-9.]*\)".*/\1/p' \
           "$browser_dir/node_modules/playwright-core/package.json" 2>/dev/null | head -1 || true)
  if [ -z "$have" ] || [ "$have" != "$want" ]; then
    echo "Installing the browser tests' npm packages"
    (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

case "$kind" in
  release)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOMBRIX_TESTS=OFF -DOMBRIX_BENCH=OFF >/dev/null
    cmake --build build/release --target ombrix-core ombrix-desktop
    ;;
  test)
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON \
      -DOMBRIX_TESTS=ON -DOMBRIX_BENCH=ON >/dev/null
    cmake --build build/test
    ;;
  *)
    echo "usage: $0 release|test" >&2
    exit 2
    ;;
esac
