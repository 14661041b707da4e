#!/usr/bin/env bash
# Reachability from behind a home router: STUN through the router's NAT,
# the relay port mapped by Debian's miniupnpd over UPnP IGD, then over
# PCP / NAT-PMP, a symmetric NAT (random source ports) and a router whose
# WAN address is carrier-grade NAT space. ombrix-reach plays the relay.
# Nothing leaves the namespaces this script builds. The "internet" uses
# 11.22.33.0/24 because miniupnpd refuses to forward from a WAN address in
# the documentation ranges (it counts them as reserved).
# Background processes start with a plain `ip netns exec` (it execs), so the
# PIDs recorded for the cleanup are the daemons' own.
#
#   ns $C (home LAN)              ns $R (router)                       ns $I (internet)
#   +-------------------+         +------------------------------+     +-------------------------------+
#   | lan0 192.168.77.2 +--veth---+ lan0 192.168.77.1            |     | wan0 11.22.33.1 (gateway)    |
#   | default via .1    |         |   miniupnpd (UPnP/PCP/PMP)   |     |      11.22.33.10-12 :3478    |
#   | ombrix-reach      |         | wan0 11.22.33.2 (or         +-veth+      11.22.33.13   :19302   |
#   +-------------------+         |      100.64.0.2, CGNAT run)  |     |   coturn --stun-only x4       |
#                                 | nft: masquerade on wan0      |     |   (100.64.0.1 in the CGNAT run)|
#                                 +------------------------------+     +-------------------------------+
#
# Usage: netns_reachability.sh <ombrix-reach> <ombrix-netinfo> [<ombrix-core>]
# With the core, `ombrix-core --diagnose` runs in the LAN namespace twice:
# behind the UPnP router (phones get in: exit 0) and behind a symmetric NAT
# on a CGNAT WAN without any mapping (exit 1).
# Exit 77 (skipped) without root, ip, nft, miniupnpd, turnserver or upnpc.
set -uo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

REACH=$1
NETINFO=$2
CORE=${3:-}
netns_init oreach /tmp/ombrix-reach-test
C="$NS_PREFIX-lan"
R="$NS_PREFIX-rtr"
I="$NS_PREFIX-inet"
netns_require ip nft miniupnpd turnserver upnpc

PORT=40123
. "$(dirname "${BASH_SOURCE[0]}")/lib/reach.sh"
reach_topology

# unreachable_without_mapping: a datagram to the router's WAN port does
# not reach the LAN socket.
unreachable_without_mapping() {
  ip netns exec "$C" "$NETINFO" recv 192.168.77.2:$PORT 1500 >"$T/nomap.out" 2>&1 &
  local p=$!
  wait_for 5 udp_bound "$C" $PORT
  i "$NETINFO" send "$1:$PORT" --tag unmapped >/dev/null
  wait "$p"
  if grep -q "got unmapped" "$T/nomap.out"; then fail "a datagram crossed the router without a mapping"; else
    ok "without a mapping the datagram does not reach the LAN"; fi
}

# map_and_reach METHOD WANT_METHOD: maps the port, sends from the internet
# to the mapped address, then deletes the mapping.
map_and_reach() {
  local out="$T/map.$1.out"
  ip netns exec "$C" "$REACH" map --bind 192.168.77.2:$PORT --method "$1" --wait-ms 8000 --delete >"$out" 2>&1 &
  local p=$!
  if ! wait_for 10 has_line "$out" map; then fail "$1: no mapping result"; cat "$out"; return; fi
  expect "$1: method" "$2" "$(jget "$out" map method)"
  local ext_ip ext_port
  ext_ip=$(jget "$out" map external_ip)
  ext_port=$(jget "$out" map external_port)
  expect "$1: external address" 11.22.33.2 "$ext_ip"
  local lifetime
  lifetime=$(jget "$out" map lifetime)
  if [ "$lifetime" -ge 1 ] && [ "$lifetime" -le 3600 ]; then ok "$1: lifetime $lifetime s"; else
    fail "$1: lifetime $lifetime"; fi
  if [ "$1" = upnp ]; then
    c upnpc -l >"$T/upnpc.list" 2>&1
    if grep -E "UDP +$PORT->192\.168\.77\.2:$PORT +'Ombrix'" "$T/upnpc.list" >/dev/null; then
      ok "upnpc -l lists the mapping as Ombrix"
      local lease
      lease=$(grep -E "'Ombrix'" "$T/upnpc.list" | awk '{print $NF}')
      if [ "$lease" -le 3600 ] 2>/dev/null; then ok "lease $lease <= 3600"; else fail "lease '$lease'"; fi
    else
      fail "upnpc -l: $(tr '\n' ';' <"$T/upnpc.list")"
    fi
  fi
  i "$NETINFO" send "11.22.33.2:$ext_port" --tag through >/dev/null
  wait_for 10 has_line "$out" received
  expect "$1: datagram from the internet reaches the LAN socket" "through" "$(jget "$out" received data | cut -d'|' -f1)"
  wait "$p"
  expect "$1: mapping deleted" true "$(jget "$out" deleted "")"
  if r nft list chain inet ombrix_rtr prerouting_miniupnpd | grep -q "dport $ext_port"; then
    fail "$1: the router still forwards port $ext_port"; else ok "$1: the router no longer forwards the port"; fi
  if [ "$1" = upnp ]; then
    c upnpc -l >"$T/upnpc.after" 2>&1
    if grep -q "'Ombrix'" "$T/upnpc.after"; then fail "upnpc -l still lists the mapping"; else
      ok "upnpc -l lists no mapping after the delete"; fi
  fi
}

step "internet side: four coturn STUN servers; router WAN 11.22.33.2"
set_wan 11.22.33.2/24 11.22.33.1
router_nft masquerade
start_stun

step "STUN through a port-preserving NAT"
c "$REACH" stun --bind 192.168.77.2:$PORT --servers "$STUN_LIST" --timeout-ms 1800 >"$T/stun.out" 2>&1
expect "STUN address" 11.22.33.2 "$(jget "$T/stun.out" stun ip)"
expect "STUN answers" 4 "$(jget "$T/stun.out" stun answers)"
expect "STUN symmetric" false "$(jget "$T/stun.out" stun symmetric)"
expect "NAT mapping" endpoint-independent "$(jget "$T/stun.out" stun nat)"
OMBRIX_STUN_SERVERS="$STUN_LIST" c env OMBRIX_STUN_SERVERS="$STUN_LIST" "$REACH" stun --bind 192.168.77.2:0 \
  --timeout-ms 1800 >"$T/stun.env.out" 2>&1
expect "STUN servers from OMBRIX_STUN_SERVERS" 4 "$(jget "$T/stun.env.out" stun answers)"

step "UPnP IGD: miniupnpd maps the port"
unreachable_without_mapping 11.22.33.2
start_miniupnpd yes no
map_and_reach upnp upnp
# diagnose NAME ARGS...: ombrix-core --diagnose in the LAN namespace with its
# own home and configuration; DIAG_RC set, output in $T/diag.NAME.
diagnose() {
  local name=$1
  shift
  mkdir -p "$T/dhome/cfg"
  # Signaling off: the diagnose reads the signal servers it is given, and
  # this topology has none.
  [ -s "$T/dhome/cfg/config.json" ] || python3 - "$T/dhome/cfg/config.json" <<'PY'
import base64, json, os, sys, uuid
json.dump({"id": str(uuid.uuid4()), "secret": base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode(),
           "name": "Diag", "port": 40130, "signalURL": "off"}, open(sys.argv[1], "w"))
PY
  DIAG_RC=0
  c env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$T/dhome" OMBRIX_STUN_SERVERS="$STUN_LIST" \
    "$CORE" --diagnose --config-dir "$T/dhome/cfg" --port $((PORT + 7)) "$@" >"$T/diag.$name" 2>"$T/diag.$name.err" ||
    DIAG_RC=$?
}
if [ -n "$CORE" ]; then
  diagnose upnp --json
  expect "diagnose behind UPnP: exit status" 0 "$DIAG_RC"
  expect "diagnose: reachable" true "$(jget "$T/diag.upnp" reachable "")"
  expect "diagnose: mapping method" upnp "$(jget "$T/diag.upnp" portMappingMethod "")"
  expect "diagnose: external address" 11.22.33.2 "$(jget "$T/diag.upnp" externalIPv4 "")"
  expect "diagnose: digest NAT" open "$(jget "$T/diag.upnp" health nat)"
  diagnose upnp-text
  expect "diagnose text: exit status" 0 "$DIAG_RC"
  if grep -q "路由器映射：UPnP" "$T/diag.upnp-text" && grep -q "手机可以从外网连入" "$T/diag.upnp-text"; then
    ok "diagnose text names the mapping and the verdict"
  else
    fail "diagnose text: $(tr '\n' ';' <"$T/diag.upnp-text")"
  fi
  if c upnpc -l 2>/dev/null | grep -q "$((PORT + 7))"; then fail "diagnose left its mapping"; else ok "diagnose removed its mapping"; fi
fi
stop_miniupnpd

step "UPnP off, PCP / NAT-PMP on"
start_miniupnpd no yes
map_and_reach pcp pcp
map_and_reach natpmp natpmp
unreachable_without_mapping 11.22.33.2
stop_miniupnpd

step "symmetric NAT (masquerade random,fully-random)"
router_nft "masquerade random,fully-random"
# A fresh source port: the router's connection tracking still holds the
# port-preserving mappings of the first STUN run for PORT.
c "$REACH" stun --bind 192.168.77.2:$((PORT + 1)) --servers "$STUN_LIST" --timeout-ms 1800 >"$T/stun.sym.out" 2>&1
expect "symmetric STUN address" 11.22.33.2 "$(jget "$T/stun.sym.out" stun ip)"
expect "symmetric detected" true "$(jget "$T/stun.sym.out" stun symmetric)"
expect "NAT mapping" symmetric "$(jget "$T/stun.sym.out" stun nat)"

step "CGNAT WAN 100.64.0.2: never reported as external"
set_wan 100.64.0.2/24 100.64.0.1
router_nft masquerade
for mode in "yes no upnp" "no yes pcp"; do
  set -- $mode
  start_miniupnpd "$1" "$2"
  c "$REACH" map --bind 192.168.77.2:$PORT --method "$3" --delete >"$T/cgnat.$3.out" 2>&1
  expect "$3 under CGNAT: external address" "" "$(jget "$T/cgnat.$3.out" map external_ip)"
  echo "   ($3 reported router WAN '$(jget "$T/cgnat.$3.out" map router_wan)', method '$(jget "$T/cgnat.$3.out" map method)')"
  stop_miniupnpd
done

if [ -n "$CORE" ]; then
  step "diagnose behind a symmetric NAT on a CGNAT WAN, no mapping"
  router_nft "masquerade random,fully-random"
  diagnose sym --json
  expect "diagnose: exit status" 1 "$DIAG_RC"
  expect "diagnose: reachable" false "$(jget "$T/diag.sym" reachable "")"
  expect "diagnose: no mapping" false "$(jget "$T/diag.sym" upnpIPv4Mapped "")"
  expect "diagnose: no external address" "" "$(jget "$T/diag.sym" externalIPv4 "" | sed 's/^null$//')"
  code=$(jget "$T/diag.sym" reachTriageCode "")
  case "$code" in
    "#RELAY_NO_V6_SYMMETRIC"|"#RELAY_NO_V6_NO_UPNP"|"#RELAY_NO_V6_DOUBLE_NAT") ok "diagnose: verdict $code" ;;
    *) fail "diagnose: verdict '$code'" ;;
  esac
  diagnose sym-text
  expect "diagnose text: exit status" 1 "$DIAG_RC"
  if grep -q "^建议：" "$T/diag.sym-text" && grep -q "手机暂时无法从外网连入" "$T/diag.sym-text"; then
    ok "diagnose text gives the advice"
  else
    fail "diagnose text: $(tr '\n' ';' <"$T/diag.sym-text")"
  fi
  sed 's/^/   /' "$T/diag.sym-text"
fi

netns_finish
