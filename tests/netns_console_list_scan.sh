#!/usr/bin/env bash
# A console that comes on after the relay knows another one is listed
# promptly: the relay's first scan runs at once after start, and a
# console-list request scans the subnet again when the last scan is older
# than 10 s (the answer first gives what is known, a later list the new
# console), without waiting for the five-minute full scan. ombrix-core runs
# in a namespace of its own; nothing leaves the namespaces.
#
#   ns $R: lan0 10.87.0.1/24, ombrix-core, ombrix-phone --veth-- ns $C: c0 10.87.0.2 (A), 10.87.0.3 (B)
#
# Usage: netns_console_list_scan.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone>
set -uo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(readlink -f "$1")
SIM=$(readlink -f "$2")
PHONE=$(readlink -f "$3")
netns_init olist /tmp/ombrix-list-scan
R="$NS_PREFIX-r"
C="$NS_PREFIX-c"
netns_require ip python3
netns_create "$R" "$C"
ip link add lan0 netns "$R" type veth peer name c0 netns "$C"
ip -n "$R" addr add 10.87.0.1/24 dev lan0
ip -n "$C" addr add 10.87.0.2/24 dev c0
ip -n "$C" addr add 10.87.0.3/24 dev c0
ip -n "$R" link set lan0 up
ip -n "$C" link set c0 up
PORT=49311
CFG="$T/cfg"

step "console A, then the relay: the first scan runs at once"
ip netns exec "$C" "$SIM" --console ip=10.87.0.2,status=620,name=Alpha --log "$T/simA.jsonl" >"$T/simA.out" 2>&1 &
PIDS+=($!)
sleep 0.5
mkdir -p "$T/home"
T0=$(date +%s)
(cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
  XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" \
  ip netns exec "$R" "$CORE" --headless --config-dir "$CFG" --bind-interface lan0 --port "$PORT" \
  --stun-servers 10.87.0.1:3478) >"$T/core.out" 2>"$T/core.err" &
PIDS+=($!)
relay_up() { [ -s "$CFG/config.json" ] && udp_bound "$R" "$PORT"; }
wait_for 10 relay_up || { fail "relay did not start: $(cat "$T/core.err")"; netns_finish; }

# listed IP: the relay's console list (a fresh phone session) names IP.
listed() {
  ip netns exec "$R" "$PHONE" list --to "10.87.0.1:$PORT" "$CFG/config.json" >"$T/list.out" 2>"$T/list.err" &&
    grep -q "^$1 " "$T/list.out"
}
if wait_for 10 listed 10.87.0.2; then ok "console A listed $(($(date +%s) - T0)) s after start"; else
  fail "console A not listed: $(cat "$T/list.out" "$T/list.err")"; fi

step "console B comes on: a console-list request finds it"
ip netns exec "$C" "$SIM" --console ip=10.87.0.3,status=620,name=Bravo --log "$T/simB.jsonl" >"$T/simB.out" 2>&1 &
PIDS+=($!)
# The last scan must be older than 10 s for a request to scan again.
while [ $(($(date +%s) - T0)) -lt 12 ]; do sleep 0.5; done
T1=$(date +%s)
if wait_for 15 listed 10.87.0.3; then ok "console B listed $(($(date +%s) - T1)) s after the first list request"; else
  fail "console B not listed within 15 s: $(cat "$T/list.out")"; fi
grep -q "^10.87.0.2 " "$T/list.out" && ok "console A still listed" || fail "console A gone: $(cat "$T/list.out")"

netns_finish
