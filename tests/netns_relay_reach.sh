#!/usr/bin/env bash
# The real relay (ombrix-core) behind a home router: it learns its public
# address from four coturn STUN servers, maps its port through miniupnpd
# (UPnP IGD, then PCP / NAT-PMP), lists the external endpoint in the pairing
# profile, and a phone on the internet side reaches it there; without a
# mapping it does not. A clean stop removes the mapping. Then a symmetric
# NAT, two NATs in a row with a CGNAT router WAN, and a LAN address that is
# replaced while the relay runs. Topology: tests/lib/reach.sh.
#
# Usage: netns_relay_reach.sh <ombrix-core> <ombrix-phone> <ombrix-console-sim>
# Exit 77 (skipped) without root, ip, nft, miniupnpd, turnserver or upnpc.
set -uo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(readlink -f "$1")
PHONE=$(readlink -f "$2")
SIM=$(readlink -f "$3")
netns_init orelay /tmp/ombrix-relay-reach
C="$NS_PREFIX-lan"
R="$NS_PREFIX-rtr"
I="$NS_PREFIX-inet"
netns_require ip nft miniupnpd turnserver upnpc python3 curl

PORT=40211
. "$(dirname "${BASH_SOURCE[0]}")/lib/reach.sh"
reach_topology

CORE_PID=
RF=
# start_core PORT: ombrix-core in the LAN namespace with a fresh home.
start_core() {
  local h="$T/home.$1.$RANDOM"
  mkdir -p "$h"
  RF="$h/ready.json"
  CFG="$h/cfg"
  (cd "$h" && exec env -i PATH="$PATH" HOME="$h" XDG_CONFIG_HOME="$h/.config" XDG_STATE_HOME="$h/.state" \
    XDG_CACHE_HOME="$h/.cache" OMBRIX_MAINTENANCE_TICK_MS="${TICK_MS:-}" ip netns exec "$C" "$CORE" --headless --config-dir "$CFG" --bind-interface lan0 \
    --port "$1" --ready-file "$RF" --stun-servers "$STUN_LIST") >"$h/core.out" 2>"$h/core.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
  CORE_ERR="$h/core.err"
  wait_for 10 test -s "$RF" || { fail "ombrix-core wrote no ready file: $(cat "$CORE_ERR")"; return 1; }
}
stop_core() {
  [ -n "$CORE_PID" ] || return 0
  kill -TERM "$CORE_PID" 2>/dev/null
  wait "$CORE_PID" 2>/dev/null
  CORE_PID=
}
# state: the relay's snapshot into $T/state.json.
state() {
  c python3 - "$RF" >"$T/state.json" 2>/dev/null <<'PY'
import json, sys, urllib.request
r = json.load(open(sys.argv[1]))
with urllib.request.urlopen(f"http://127.0.0.1:{r['port']}/api/state?token={r['token']}", timeout=5) as resp:
    print(resp.read().decode())
PY
}
# sget KEY: a snapshot field (after state); "endpoints" gives the pairing
# profile's endpoints, "logs" the log lines, one a line.
sget() {
  python3 - "$T/state.json" "$1" <<'PY'
import base64, json, sys
s = json.load(open(sys.argv[1]))
k = sys.argv[2]
if k == "endpoints":
    p = s["pairingURL"].split("d=", 1)[1]
    d = json.loads(base64.urlsafe_b64decode(p + "=" * (-len(p) % 4)))
    for e in d["e"]:
        print(f"{e[0]} {e[1]}:{e[2]}")
elif k == "logs":
    print("\n".join(s["logs"]))
else:
    v = s.get(k)
    print(str(v).lower() if isinstance(v, bool) else v)
PY
}
# wait_state KEY VALUE [SECONDS]: polls the snapshot until KEY is VALUE.
state_is() { state && [ "$(sget "$1")" = "$2" ]; }
wait_state() { wait_for "${3:-15}" state_is "$1" "$2"; }
# ping_from_internet HOST:PORT: ombrix-phone ping from the internet side.
ping_from_internet() {
  RC=0
  i "$PHONE" ping --to "$1" --count 2 --timeout 700 "$CFG/config.json" >"$T/ping.out" 2>"$T/ping.err" || RC=$?
  return $RC
}
mapping_listed() { c upnpc -l 2>/dev/null | grep -E "UDP +$1->192\.168\.77\.2:$1 +'Ombrix'"; }

step "internet side: four coturn STUN servers; router WAN 11.22.33.2 with miniupnpd (UPnP)"
set_wan 11.22.33.2/24 11.22.33.1
router_nft masquerade
start_stun
start_miniupnpd yes no

step "the relay learns its public address and maps its port through UPnP"
# A 1 s maintenance tick for this run (the stream check below).
TICK_MS=1000 start_core $PORT
if wait_state portMappingMethod upnp 20; then ok "mapped through upnp"; else fail "no UPnP mapping: $(sget logs | tail -5)"; fi
wait_state externalIPv4 11.22.33.2 5
expect "externalIPv4 (STUN)" 11.22.33.2 "$(sget externalIPv4)"
expect "stunExternalPort" $PORT "$(sget stunExternalPort)"
expect "routerWANIPv4" 11.22.33.2 "$(sget routerWANIPv4)"
expect "upnpIPv4Mapped" true "$(sget upnpIPv4Mapped)"
if sget endpoints | grep -q "11.22.33.2:$PORT"; then ok "the pairing profile lists 11.22.33.2:$PORT"; else
  fail "profile endpoints: $(sget endpoints | tr '\n' ' ')"; fi
if sget logs | grep -q "STUN=11.22.33.2:$PORT，路由器 WAN=11.22.33.2，UPnP 映射成功"; then ok "summary line names UPnP"; else
  fail "summary: $(sget logs | grep 网络刷新 | tail -2)"; fi
if line=$(mapping_listed $PORT); then
  lease=$(echo "$line" | awk '{print $NF}')
  if [ "$lease" -ge 1 ] && [ "$lease" -le 3600 ] 2>/dev/null; then ok "upnpc -l: Ombrix, lease $lease"; else fail "lease '$lease'"; fi
else
  fail "upnpc -l does not list the relay: $(c upnpc -l 2>&1 | tail -5 | tr '\n' ';')"
fi
if ping_from_internet 11.22.33.2:$PORT; then ok "ombrix-phone ping from the internet to 11.22.33.2:$PORT"; else
  fail "ping through the mapping: $RC $(cat "$T/ping.err")"; fi

step "during a stream: no scan, STUN or router traffic; a new IPv6 address still gets a socket"
# Router-side counters of what the relay's maintenance would send: STUN
# (forwarded), SSDP, PCP/NAT-PMP, the UPnP control port and console
# discovery (to the router's own addresses).
r nft -f - <<'NFT'
table inet ombrix_watch {
  counter stun { }
  counter router { }
  counter scan { }
  chain watch_forward {
    type filter hook forward priority -10; policy accept;
    ip saddr 192.168.77.0/24 udp dport { 3478, 19302 } counter name stun
  }
  chain watch_input {
    type filter hook input priority -10; policy accept;
    iifname "lan0" udp dport { 1900, 5351 } counter name router
    iifname "lan0" tcp dport 5000 counter name router
    iifname "lan0" udp dport { 987, 9302 } counter name scan
  }
}
NFT
packets() { r nft list counter inet ombrix_watch "$1" | awk '/packets/ {print $2}' | grep . || echo missing; }
r ip addr add 192.168.77.20/24 dev lan0
ip netns exec "$R" "$SIM" --console ip=192.168.77.20,status=620,name=Den --stream 192.168.77.20:9296 \
  --bitrate-kbps 2000 >"$T/sim.out" 2>&1 &
PIDS+=($!)
i "$PHONE" stream --json --to 11.22.33.2:$PORT --ip 192.168.77.20 --seconds 16 "$CFG/config.json" \
  >"$T/stream.out" 2>"$T/stream.err" &
SP=$!
if wait_for 10 grep -qs '"type":"second"' "$T/stream.out"; then ok "the internet phone streams through the mapping"; else
  fail "no stream: $(cat "$T/stream.err")"; fi
sleep 2  # a refresh that began before the stream ends within 1.8 s
s0=$(packets stun); u0=$(packets router); k0=$(packets scan)
c ip -6 addr add 2001:db8:77::2/64 dev lan0 nodad
if wait_state globalIPv6s "['2001:db8:77::2']" 8; then ok "the new IPv6 address got a socket during the stream"; else
  fail "globalIPv6s: $(sget globalIPv6s)"; fi
# Read while the stream is still open (console scans resume at once after it).
s1=$(packets stun); u1=$(packets router); k1=$(packets scan)
wait "$SP"
SRC=$?
[ "$SRC" = 0 ] && ok "stream ended cleanly" || fail "stream exit $SRC: $(tail -2 "$T/stream.err")"
expect "STUN datagrams during the stream" 0 $((s1 - s0))
expect "router datagrams (SSDP, PCP, UPnP) during the stream" 0 $((u1 - u0))
expect "console discovery datagrams during the stream" 0 $((k1 - k0))
# Afterwards, with no session, the schedule runs again.
if wait_for 12 sh -c "[ \$(ip netns exec $R nft list counter inet ombrix_watch stun | awk '/packets/ {print \$2}') -gt $s1 ]"; then
  ok "STUN resumes once the stream ended"; else fail "no STUN after the stream"; fi
r nft delete table inet ombrix_watch
c ip -6 addr del 2001:db8:77::2/64 dev lan0

step "a clean stop removes the mapping"
stop_core
if mapping_listed $PORT >/dev/null; then fail "upnpc -l still lists the mapping after stop"; else ok "mapping gone after stop"; fi
if r nft list chain inet ombrix_rtr prerouting_miniupnpd | grep -q "dport $PORT"; then fail "router still forwards $PORT"; else
  ok "router no longer forwards $PORT"; fi

step "without miniupnpd: no mapping, the same ping fails"
stop_miniupnpd
start_core $PORT
wait_state stunExternalPort $PORT 15 || true
expect "no mapping method" "" "$(sget portMappingMethod)"
if ping_from_internet 11.22.33.2:$PORT; then fail "ping crossed the router without a mapping"; else
  ok "without a mapping the ping fails ($(head -c 120 "$T/ping.err"))"; fi
stop_core

step "UPnP off, PCP / NAT-PMP on"
start_miniupnpd no yes
start_core $PORT
if wait_state upnpIPv4Mapped true 20; then
  m=$(sget portMappingMethod)
  case "$m" in pcp|natpmp) ok "mapped through $m" ;; *) fail "method '$m'" ;; esac
  label=PCP; [ "$m" = natpmp ] && label=NAT-PMP
  if sget logs | grep -q "$label 映射成功"; then ok "summary names $label"; else fail "summary: $(sget logs | grep 网络刷新 | tail -1)"; fi
  if ping_from_internet 11.22.33.2:$PORT; then ok "ping through the $m mapping"; else fail "ping via $m: $(cat "$T/ping.err")"; fi
else
  fail "no PCP / NAT-PMP mapping: $(sget logs | tail -4 | tr '\n' ';')"
fi
stop_core
if r nft list chain inet ombrix_rtr prerouting_miniupnpd | grep -q "dport $PORT"; then fail "PCP mapping left after stop"; else
  ok "PCP / NAT-PMP mapping removed on stop"; fi
stop_miniupnpd

step "symmetric NAT (masquerade random,fully-random)"
router_nft "masquerade random,fully-random"
start_core $((PORT + 1))
if wait_state natSymmetric true 15; then ok "natSymmetric"; else fail "natSymmetric: $(sget natSymmetric) $(sget logs | grep 网络刷新 | tail -1)"; fi
stop_core

step "two NATs in a row: the router's WAN 11.22.34.2 sits behind a carrier NAT to 11.22.33.2"
set_wan 11.22.34.2/24 11.22.34.1
router_nft masquerade
# The carrier's NAT: what reaches the internet from 11.22.34.0/24 comes
# from 11.22.33.2.
i nft -f - <<'NFT'
table ip ombrix_carrier {
  chain input {
    type nat hook input priority 100; policy accept;
    ip saddr 11.22.34.0/24 snat to 11.22.33.2
  }
}
NFT
start_miniupnpd yes no
start_core $((PORT + 2))
if wait_state isDoubleNAT true 20; then ok "double NAT reported"; else fail "isDoubleNAT: $(sget isDoubleNAT)"; fi
expect "routerWANIPv4" 11.22.34.2 "$(sget routerWANIPv4)"
if sget logs | grep -q "STUN=11.22.33.2:[0-9]*，路由器 WAN=11.22.34.2，UPnP 映射成功（双层 NAT：建议优先使用 IPv6 或路由器转发端口）"; then
  ok "double NAT summary"; else fail "summary: $(sget logs | grep 网络刷新 | tail -1)"; fi
stop_core
stop_miniupnpd
i nft delete table ip ombrix_carrier
i ip addr del 11.22.34.1/24 dev wan0 2>/dev/null

step "CGNAT router WAN 100.64.0.2: never in the profile"
set_wan 100.64.0.2/24 100.64.0.1
router_nft masquerade
start_miniupnpd yes yes
start_core $((PORT + 3))
wait_state stunExternalPort $((PORT + 3)) 15
expect "the STUN answer from CGNAT space is not external" "" "$(sget externalIPv4)"
if sget endpoints | grep -q "100\.64\."; then fail "a CGNAT address is in the profile: $(sget endpoints | tr '\n' ' ')"; else
  ok "no CGNAT address in the profile ($(sget endpoints | tr '\n' ' '))"; fi

step "the LAN address is replaced while the relay runs: the profile follows within a tick"
c ip addr del 192.168.77.2/24 dev lan0
c ip addr add 192.168.77.3/24 dev lan0
c ip route replace default via 192.168.77.1
if wait_state lanIPv4 192.168.77.3 25; then ok "lanIPv4 now 192.168.77.3"; else fail "lanIPv4: $(sget lanIPv4)"; fi
if sget endpoints | grep -q "192.168.77.3:$((PORT + 3))"; then ok "profile lists the new LAN address"; else
  fail "profile: $(sget endpoints | tr '\n' ' ')"; fi
if sget endpoints | grep -q "192.168.77.2:"; then fail "the old LAN address is still listed"; else ok "old LAN address gone"; fi
stop_core
stop_miniupnpd

netns_finish
