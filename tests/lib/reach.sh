# The home-router topology of the reachability tests, sourced after
# tests/lib/netns.sh, netns_init and C, R, I (the LAN, router and internet
# namespace names) are set:
#
#   ns $C (home LAN)              ns $R (router)                       ns $I (internet)
#   lan0 192.168.77.2  --veth--   lan0 192.168.77.1 / wan0  --veth--   wan0 11.22.33.1, .10-.13
#   default via .1                miniupnpd, nft masquerade            coturn --stun-only x4
#
# reach_topology builds it; set_wan, router_nft, start_stun,
# start_miniupnpd / stop_miniupnpd change it; c, r, i run a command in a
# namespace; expect, jget and has_line check results.
STUN_LIST=11.22.33.10:3478,11.22.33.11:3478,11.22.33.12:3478,11.22.33.13:19302

c() { ip netns exec "$C" "$@"; }
r() { ip netns exec "$R" "$@"; }
i() { ip netns exec "$I" "$@"; }
expect() { if [ "$2" = "$3" ]; then ok "$1: $3"; else fail "$1: want '$2', got '$3'"; fi; }
# jget FILE KEY FIELD: a field of the last JSON line with top-level KEY.
jget() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
v = None
for line in open(sys.argv[1]):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if sys.argv[2] in j:
        v = j[sys.argv[2]]
if isinstance(v, dict):
    v = v.get(sys.argv[3])
print("null" if v is None else (str(v).lower() if isinstance(v, bool) else v))
PY
}
has_line() { grep -q "\"$2\"" "$1"; }



# set_wan ADDR/24 GW: the router's WAN address and default route.
set_wan() {
  r ip addr flush dev wan0
  r ip addr add "$1" dev wan0
  r ip route replace default via "$2"
  i ip addr del 11.22.33.1/24 dev wan0 2>/dev/null
  i ip addr del 100.64.0.1/24 dev wan0 2>/dev/null
  i ip addr add "$2/24" dev wan0
  # The STUN servers reach a CGNAT router through the ISP side of its link.
  i ip route replace 100.64.0.0/24 dev wan0 2>/dev/null
}

# router_nft MASQ: the router's own table: masquerade towards the internet
# (MASQ is "masquerade" or "masquerade random,fully-random"), the forward
# policy of a home router (LAN out, answers in, nothing else unless
# miniupnpd's chain lets it), and the chains miniupnpd fills.
router_nft() {
  r nft delete table inet ombrix_rtr 2>/dev/null
  r nft -f - <<NFT
table inet ombrix_rtr {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" $1
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
}

# start_stun: four coturn STUN-only servers on the internet side.
start_stun() {
  local n=0 a port
  for a in 10 11 12 13; do
    port=3478
    [ "$a" = 13 ] && port=19302
    ip netns exec "$I" turnserver -n --stun-only --no-cli --no-tls --no-dtls --listening-ip 11.22.33.$a --listening-port $port \
      --pidfile "$T/turn$a.pid" --log-file stdout --simple-log >"$T/turn$a.log" 2>&1 &
    PIDS+=($!)
    n=$((n + 1))
  done
  for a in 10 11 12; do wait_for 5 udp_bound "$I" 3478 || true; done
  wait_for 5 udp_bound "$I" 19302 || true
}

MINIUPNPD_PID=
# start_miniupnpd UPNP NATPMP: miniupnpd in the foreground on the router.
start_miniupnpd() {
  cat >"$T/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_upnp=$1
enable_natpmp=$2
secure_mode=yes
system_uptime=yes
notify_interval=60
clean_ruleset_interval=600
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=ombrix_rtr
upnp_nat_table_name=ombrix_rtr
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  ip netns exec "$R" miniupnpd -f "$T/miniupnpd.conf" -d -P "$T/miniupnpd.pid" >"$T/miniupnpd.$1$2.log" 2>&1 &
  MINIUPNPD_PID=$!
  PIDS+=("$MINIUPNPD_PID")
  if [ "$1" = yes ]; then wait_for 5 r ss -Htln "sport = :5000" | grep -q . ; fi
  wait_for 5 udp_bound "$R" 5351 || wait_for 5 udp_bound "$R" 1900 || true
}
stop_miniupnpd() {
  [ -n "$MINIUPNPD_PID" ] || return 0
  kill -TERM "$MINIUPNPD_PID" 2>/dev/null
  wait "$MINIUPNPD_PID" 2>/dev/null
  MINIUPNPD_PID=
}
reach_topology() {
  step "build the topology"
  netns_create "$C" "$R" "$I"
  set -e
  ip link add lan0 netns "$C" type veth peer name lan0 netns "$R"
  ip link add wan0 netns "$R" type veth peer name wan0 netns "$I"
  c ip addr add 192.168.77.2/24 dev lan0
  r ip addr add 192.168.77.1/24 dev lan0
  for ns in "$C" "$R" "$I"; do ip -n "$ns" link set lan0 up 2>/dev/null || true; ip -n "$ns" link set wan0 up 2>/dev/null || true; done
  c ip route add default via 192.168.77.1
  r sysctl -qw net.ipv4.ip_forward=1
  for a in 10 11 12 13; do i ip addr add 11.22.33.$a/24 dev wan0; done
  set +e
}
