#!/usr/bin/env bash
# The console page in Chromium against a real ombrix-core in a network
# namespace of its own, with a simulated console (a forged HTML name) on its
# LAN and ombrix-phone making a real session:
#
#   +-----------------------------+  veth  +------------------------------+
#   | ns $NS                      |--------| ns $NS-lan                   |
#   |   ombrix-core, Chromium,    |        |   lan0 192.168.78.2/24       |
#   |   ombrix-phone              |        |   ombrix-console-sim         |
#   |   core0 192.168.78.1/24     |        +------------------------------+
#   +-----------------------------+
#
# Usage: core_netns.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone> [screenshot dir]
# Exit 77 (skipped) without root, namespaces, node, Chromium or the npm packages.
set -euo pipefail
CORE=$1
SIM=$2
PHONE=$3
here=$(cd "$(dirname "$0")" && pwd)
shots=${4:-${OMBRIX_SCREENSHOT_DIR:-${TMPDIR:-/tmp}/ombrix-browser-screenshots}}/core
. "$here/../lib/netns.sh"
netns_init ombrix-brc /tmp/ombrix-browser-core
netns_require ip node python3
chromium=${OMBRIX_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "skip: chromium not installed"; exit 77; }
[ -f "$here/node_modules/playwright-core/package.json" ] ||
  { echo "skip: npm packages missing (run scripts/setup.sh test)"; exit 77; }
NS="$NS_PREFIX"
LANNS="$NS_PREFIX-lan"
netns_create "$NS" "$LANNS"
ip link add core0 netns "$NS" type veth peer name lan0 netns "$LANNS"
ip -n "$NS" addr add 192.168.78.1/24 dev core0
ip -n "$LANNS" addr add 192.168.78.2/24 dev lan0
ip -n "$NS" link set core0 up
ip -n "$LANNS" link set lan0 up
mkdir -p "$shots"

H="$T/home"
mkdir -p "$H/tmp" "$H/run" "$H/cfg"
chmod 0700 "$H/run"
PORT=50191
FORGED='<img src=x onerror="window.__pwned=1">'
forged_hex=$(printf '%s' "$FORGED" | od -An -tx1 | tr -d ' \n')
ip netns exec "$LANNS" "$SIM" --console "ip=192.168.78.2,name-hex=$forged_hex,status=620" \
  >"$T/sim.out" 2>&1 &
PIDS+=($!)

ip netns exec "$NS" env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$H" "XDG_CONFIG_HOME=$H/config" \
  "XDG_STATE_HOME=$H/state" "XDG_RUNTIME_DIR=$H/run" "TMPDIR=$H/tmp" \
  "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
  "$CORE" --headless --config-dir "$H/cfg" --port "$PORT" --ps5-ips 192.168.78.2 \
  --ready-file "$H/run/ready.json" >"$T/core.out" 2>"$T/core.err" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$H/run/ready.json" ] && break; sleep 0.1; done
if [ ! -s "$H/run/ready.json" ]; then echo "FAIL: no ready file"; cat "$T/core.err"; exit 1; fi
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$H/run/ready.json" "$1"; }

rc=0
ip netns exec "$NS" env "HOME=$H" "TMPDIR=$H/tmp" "PATH=$PATH" \
  OMBRIX_CHROMIUM="$chromium" OMBRIX_SCREENSHOT_DIR="$shots" \
  OMBRIX_CORE_URL="http://127.0.0.1:$(field port)" OMBRIX_CORE_TOKEN="$(field token)" \
  OMBRIX_PHONE="$PHONE" OMBRIX_PHONE_CONFIG="$H/cfg/config.json" OMBRIX_RELAY_ADDR="192.168.78.1:$PORT" \
  OMBRIX_FORGED="$FORGED" \
  node --test --test-concurrency=1 "$here/core.test.js" || rc=$?
if [ "$rc" != 0 ]; then echo "--- core stderr"; tail -30 "$T/core.err"; fi
echo "screenshots: $shots"
exit "$rc"
