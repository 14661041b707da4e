# A wireguard-go tunnel between two network namespaces, for benchmarks that
# compare a path with the relay to the same path through a tunnel (the
# setup of bench/e2e/run.sh, as a function). Source it after
# tests/lib/netns.sh (it uses T, PIDS and wait_for).
#
#   wg_tunnel_start NS_A NS_B ENDPOINT_A ENDPOINT_B INNER_A INNER_B ALLOWED_AT_B
#     wireguard-go in NS_A and NS_B on UDP 51820 of ENDPOINT_A / ENDPOINT_B;
#     inner addresses INNER_A/24 and INNER_B/24; B sends ALLOWED_AT_B (a
#     comma-separated list) into the tunnel, A only INNER_B/32.
#   Sets WG_PID_A / WG_PID_B (the processes, for their CPU time), WG_IF_A /
#   WG_IF_B (the interfaces), or WG_NOTE with why there is no tunnel.
wg_tunnel_start() {
  local na=$1 nb=$2 epa=$3 epb=$4 ina=$5 inb=$6 allowed=$7
  WG_PID_A="" WG_PID_B="" WG_NOTE=""
  if ! command -v wireguard-go >/dev/null || ! command -v wg >/dev/null; then
    WG_NOTE="wireguard-go or wg not installed"
    return 0
  fi
  if [ ! -c /dev/net/tun ]; then
    WG_NOTE="no /dev/net/tun"
    return 0
  fi
  # wireguard-go's control sockets (/var/run/wireguard/NAME.sock) are shared
  # by all namespaces: names of this run's own.
  WG_IF_A="wga$$"
  WG_IF_B="wgb$$"
  local ka kb
  ka=$( (umask 077; wg genkey))
  kb=$( (umask 077; wg genkey))
  (umask 077; echo "$ka" >"$T/wg-a.key"; echo "$kb" >"$T/wg-b.key")
  WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec "$na" wireguard-go -f "$WG_IF_A" >"$T/wg-a.log" 2>&1 &
  WG_PID_A=$!
  PIDS+=("$WG_PID_A")
  WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec "$nb" wireguard-go -f "$WG_IF_B" >"$T/wg-b.log" 2>&1 &
  WG_PID_B=$!
  PIDS+=("$WG_PID_B")
  if ! wait_for 5 ip -n "$na" link show "$WG_IF_A" >/dev/null 2>&1 ||
    ! wait_for 5 ip -n "$nb" link show "$WG_IF_B" >/dev/null 2>&1; then
    WG_NOTE="wireguard-go did not create its interface: $(head -c 300 "$T/wg-a.log")"
    WG_PID_A="" WG_PID_B=""
    return 0
  fi
  ip netns exec "$na" wg set "$WG_IF_A" private-key "$T/wg-a.key" listen-port 51820 \
    peer "$(wg pubkey <"$T/wg-b.key")" endpoint "$epb:51820" allowed-ips "$inb/32"
  ip netns exec "$nb" wg set "$WG_IF_B" private-key "$T/wg-b.key" listen-port 51820 \
    peer "$(wg pubkey <"$T/wg-a.key")" endpoint "$epa:51820" allowed-ips "$allowed"
  ip -n "$na" addr add "$ina/24" dev "$WG_IF_A"
  ip -n "$nb" addr add "$inb/24" dev "$WG_IF_B"
  ip -n "$na" link set "$WG_IF_A" up
  ip -n "$nb" link set "$WG_IF_B" up
}
