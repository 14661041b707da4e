#!/usr/bin/env bash
# `ombrix-core --diagnose --json` against the state record of a live core
# in the same home network (the reachability topology of tests/lib/reach.sh,
# with an ntfy stand-in on the internet side and a simulated console on the
# LAN): both give the same tier, triage code and scenario, NAT type, WAN
# kind, double NAT, mapping method and signaling state. Twice:
#   1. router WAN 11.22.33.2, port-preserving NAT, miniupnpd maps: phones
#      get in, the diagnose exits 0 and its stages say why;
#   2. symmetric NAT (random ports) on a router whose WAN 11.22.34.2 sits
#      behind a carrier NAT, miniupnpd refusing the relay's port: phones do
#      not get in, exit 1 with the designed advice.
# The diagnose leaves no mapping behind; the live core's stays.
#
# Usage: netns_diagnose_compare.sh <ombrix-core> <ombrix-console-sim>
# Exit 77 (skipped) without root, ip, nft, miniupnpd, turnserver, upnpc or python3.
set -uo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(readlink -f "$1")
SIM=$(readlink -f "$2")
STANDIN="$(dirname "${BASH_SOURCE[0]}")/support/ntfy_standin.py"
netns_init odiagcmp /tmp/ombrix-diag-compare
C="$NS_PREFIX-lan"
R="$NS_PREFIX-rtr"
I="$NS_PREFIX-inet"
netns_require ip nft miniupnpd turnserver upnpc python3

PORT=40251
. "$(dirname "${BASH_SOURCE[0]}")/lib/reach.sh"
reach_topology

# upnp_router ALLOW: miniupnpd on the router, UPnP only, mapping the LAN
# ports of the range ALLOW (e.g. 1024-65535) and refusing all others.
UPNPD=
upnp_router() {
  sed -e "s/^allow .*/allow $1 192.168.77.0\/24 $1/" -e "s/^enable_natpmp=.*/enable_natpmp=no/" \
    -e "s/^enable_upnp=.*/enable_upnp=yes/" "$T/miniupnpd.base" >"$T/miniupnpd.conf"
  ip netns exec "$R" miniupnpd -f "$T/miniupnpd.conf" -d -P "$T/miniupnpd.pid" >"$T/miniupnpd.$1.log" 2>&1 &
  UPNPD=$!
  PIDS+=("$UPNPD")
  wait_for 5 sh -c "ip netns exec $R ss -Htln 'sport = :5000' | grep -q ."
}
stop_upnp_router() {
  [ -n "$UPNPD" ] || return 0
  kill -TERM "$UPNPD" 2>/dev/null
  wait "$UPNPD" 2>/dev/null
  UPNPD=
}
# reach.sh's configuration is the base (its start writes it, then stops).
start_miniupnpd yes no
stop_miniupnpd
cp "$T/miniupnpd.conf" "$T/miniupnpd.base"

step "internet side: four STUN servers and an ntfy stand-in; a console on the LAN"
set_wan 11.22.33.2/24 11.22.33.1
router_nft masquerade
start_stun
i ip addr add 11.22.33.20/24 dev wan0
ip netns exec "$I" python3 "$STANDIN" --host 11.22.33.20 --port 8080 >"$T/ntfy.out" 2>&1 &
PIDS+=($!)
wait_for 5 grep -q PORT "$T/ntfy.out" || fail "the ntfy stand-in did not start"
r ip addr add 192.168.77.20/24 dev lan0
ip netns exec "$R" "$SIM" --console ip=192.168.77.20,status=620,name=Den >"$T/sim.out" 2>&1 &
PIDS+=($!)

HOMEDIR="$T/home"
CFG="$HOMEDIR/cfg"
mkdir -p "$CFG"
python3 - "$CFG/config.json" <<'PY'
import base64, json, os, sys, uuid
json.dump({"id": str(uuid.uuid4()), "secret": base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode(),
           "name": "Compare", "port": 40251, "signalURL": "http://11.22.33.20:8080"}, open(sys.argv[1], "w"))
PY
CORE_PID=
RF="$HOMEDIR/ready.json"
start_core() {
  rm -f "$RF"
  (cd "$HOMEDIR" && exec ip netns exec "$C" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOMEDIR" \
    XDG_CONFIG_HOME="$HOMEDIR/.config" XDG_STATE_HOME="$HOMEDIR/.state" XDG_CACHE_HOME="$HOMEDIR/.cache" \
    OMBRIX_STUN_SERVERS="$STUN_LIST" "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
    "$CORE" --headless --config-dir "$CFG" --port $PORT --ready-file "$RF") >>"$HOMEDIR/core.out" 2>>"$HOMEDIR/core.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
  wait_for 10 test -s "$RF" || fail "ombrix-core wrote no ready file: $(tail -3 "$HOMEDIR/core.err")"
}
stop_core() {
  [ -n "$CORE_PID" ] || return 0
  kill -TERM "$CORE_PID" 2>/dev/null
  wait "$CORE_PID" 2>/dev/null
  CORE_PID=
}
# state: the live core's /api/state into $T/state.json.
state() {
  c python3 - "$RF" >"$T/state.json" 2>/dev/null <<'PY'
import json, sys, urllib.request
r = json.load(open(sys.argv[1]))
with urllib.request.urlopen(f"http://127.0.0.1:{r['port']}/api/state?token={r['token']}", timeout=5) as resp:
    print(resp.read().decode())
PY
}
# val FILE PY_EXPR: a value of a JSON file (d), Python-printed.
val() {
  python3 - "$1" "$2" <<'PY' 2>/dev/null
import json, sys
d = json.load(open(sys.argv[1]))
v = eval(sys.argv[2])
print(str(v).lower() if isinstance(v, bool) else v)
PY
}
# settled PY_COND: the live state meets the condition (d is the state).
settled() { state && [ "$(val "$T/state.json" "$1")" = true ]; }
# diagnose NAME: ombrix-core --diagnose --json on PORT+7 with the live
# core's configuration (a copy); DIAG_RC and $T/diag.NAME.json.
diagnose() {
  rm -rf "$T/dcfg"
  cp -r "$CFG" "$T/dcfg"
  DIAG_RC=0
  (cd "$HOMEDIR" && exec ip netns exec "$C" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOMEDIR" \
    XDG_STATE_HOME="$HOMEDIR/.dstate" OMBRIX_STUN_SERVERS="$STUN_LIST" \
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
    "$CORE" --diagnose --json --config-dir "$T/dcfg" --port $((PORT + 7))) >"$T/diag.$1.json" 2>"$T/diag.$1.err" ||
    DIAG_RC=$?
}
# The fields both must agree on, as Python expressions over a record d.
FIELDS=(
  'd["healthTier"]' 'd["triageCode"]' 'd.get("triageScenario", "")' 'd["health"]["nat"]'
  'd["health"]["wanKind"]' 'd["health"]["doubleNAT"]' 'd["health"]["sigState"]' 'd["portMappingMethod"]'
  'd["upnpIPv4Mapped"]' 'd["natSymmetric"]' 'd["routerWANIPv4"]' 'd["externalIPv4"]' 'd["health"]["ps5Count"]'
)
compare() {
  local e
  for e in "${FIELDS[@]}"; do
    expect "$1: $e same as /api/state" "$(val "$T/state.json" "$e")" "$(val "$T/diag.$1.json" "$e")"
  done
}
mapping_listed() { c upnpc -l 2>/dev/null | grep -qE "UDP +$1->192\.168\.77\.2:$1 "; }

step "1. UPnP router, port-preserving NAT: the live core maps its port and finds the console"
upnp_router 1024-65535
start_core
if wait_for 25 settled 'd["portMappingMethod"] == "upnp" and len(d["discoveredHosts"]) == 1 and "待命" in d["signalingStatus"]'; then
  ok "live core: mapped, one console, knock stream open"
else
  fail "live core did not settle: $(val "$T/state.json" '[d["portMappingMethod"], len(d["discoveredHosts"]), d["signalingStatus"]]')"
fi
diagnose upnp
state
expect "diagnose exit status" 0 "$DIAG_RC"
compare upnp
expect "live verdict" "#RELAY_OK" "$(val "$T/state.json" 'd["triageCode"]')"
expect "diagnose: reachable" true "$(val "$T/diag.upnp.json" 'd["reachable"]')"
expect "diagnose: mapping stage" "ok UPnP" \
  "$(val "$T/diag.upnp.json" '[s["verdict"] + " " + s["detail"].split("，")[0] for s in d["stages"] if s["stage"] == "mapping"][0]')"
expect "diagnose: signal servers reached, the live core's advertisement found" "1/1 true" \
  "$(val "$T/diag.upnp.json" 'str(d["signalServers"]["answered"]) + "/" + str(d["signalServers"]["total"]) + " " + str(d["signalServers"]["advertisementFound"]).lower()')"
expect "diagnose: console found" "Den(192.168.77.20)" \
  "$(val "$T/diag.upnp.json" '[s["detail"].split("：", 1)[1] for s in d["stages"] if s["stage"] == "consoles"][0]')"
if mapping_listed $((PORT + 7)); then fail "the diagnose left its mapping"; else ok "the diagnose removed its mapping"; fi
if mapping_listed $PORT; then ok "the live core's mapping stays"; else fail "the live core's mapping is gone"; fi
stop_core
stop_upnp_router

step "2. symmetric NAT behind a carrier NAT, miniupnpd refusing the port: no way in"
set_wan 11.22.34.2/24 11.22.34.1
router_nft "masquerade random,fully-random"
# The carrier's NAT: what reaches the internet from 11.22.34.0/24 comes from 11.22.33.2.
i nft -f - <<'NFT'
table ip ombrix_carrier {
  chain input {
    type nat hook input priority 100; policy accept;
    ip saddr 11.22.34.0/24 snat to 11.22.33.2
  }
}
NFT
upnp_router 1024-2000
start_core
if wait_for 25 settled 'd["isDoubleNAT"] and d["natSymmetric"] and len(d["discoveredHosts"]) == 1 and "待命" in d["signalingStatus"]'; then
  ok "live core: double NAT, symmetric, one console, knock stream open"
else
  fail "live core did not settle: $(val "$T/state.json" '[d["isDoubleNAT"], d["natSymmetric"], d["routerWANIPv4"], len(d["discoveredHosts"]), d["signalingStatus"]]')"
fi
diagnose sym
state
expect "diagnose exit status" 1 "$DIAG_RC"
compare sym
expect "live verdict" "#RELAY_NO_V6_SYMMETRIC" "$(val "$T/state.json" 'd["triageCode"]')"
expect "diagnose: the designed advice" "未检测到公网 IPv6 且外网呈共享/对称受限状态，建议花 2 分钟开启路由器 IPv6" \
  "$(val "$T/diag.sym.json" 'd["healthSummary"]')"
expect "diagnose: reachable" false "$(val "$T/diag.sym.json" 'd["reachable"]')"
expect "diagnose: double NAT stage" warn "$(val "$T/diag.sym.json" '[s["verdict"] for s in d["stages"] if s["stage"] == "doubleNAT"][0]')"
expect "diagnose: STUN stage" warn "$(val "$T/diag.sym.json" '[s["verdict"] for s in d["stages"] if s["stage"] == "stun"][0]')"
stop_core
stop_upnp_router
i nft delete table ip ombrix_carrier

netns_finish
