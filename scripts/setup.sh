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
)
if [ "$kind" = test ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev libjerasure-dev
             iproute2 nftables wakeonlan procps python3 python3-cryptography
             curl zbar-tools librsvg2-bin bsdutils)
fi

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
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

case "$kind" in
  release)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOMBRIX_TESTS=OFF -DOMBRIX_BENCH=OFF >/dev/null
    cmake --build build/release --target ombrix-core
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
