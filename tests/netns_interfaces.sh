#!/usr/bin/env bash
# Interface and address selection, proxy-tunnel detection and the
# per-datagram TTL / don't-fragment sends, checked with ombrix-netinfo inside
# network namespaces that this script builds and removes. Nothing is sent
# outside them; outbound-address lookups only connect() UDP sockets.
#
#   ns $R (relay, where ombrix-netinfo runs)
#   +---------------------------------------------------+
#   | eth0      192.168.50.2/22  2001:db8:50::2/64      |      ns $RTR (home router)
#   |           (+ ::1:2 stable, ::dead deprecated,     |      +--------------------------------+
#   |              ::99 duplicate -> DAD fails)  -------+-veth-+- p-relay \                     |
#   | aux0      10.66.0.2/24     2001:db8:77::2/64      |      |           br-lan 192.168.50.1/22|
#   | docker0   172.17.0.1/16 (bridge, port vethd1)     |      |           2001:db8:50::1/64    |
#   | vethd2    10.77.0.2/24 (peer of vethd1)           |   +--+- p-cons  /                     |
#   | br-0123456789ab 172.18.0.1/16 (bridge, veth port) |   |  | wan0 10.99.0.1/24 mtu 1280     |
#   | wg0       10.8.0.2/24 (veth named like WireGuard) |   |  |      2001:db8:99::1/64 ---+    |
#   | tun0      198.18.0.1/15 (ip tuntap, proxy range)  |   |  +---------------------------|----+
#   | default via 192.168.50.1 / 2001:db8:50::1         |   |                              | veth
#   +---------------------------------------------------+   |  ns $FAR (a host beyond the router)
#                                                           |  +---------------------------|----+
#   ns $CON (a console on the LAN)                          |  | eth0 10.99.0.2/24 mtu 1280 +    |
#   +-----------------------------------------------+       |  |      2001:db8:99::2/64          |
#   | eth0 192.168.50.3/22  2001:db8:50::99/64  ----+-------+  | default via the router          |
#   +-----------------------------------------------+          +---------------------------------+
#
# Usage: netns_interfaces.sh <path to ombrix-netinfo>
# Exit 77 (skipped) without root, ip or network namespaces.
set -uo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

BIN=$1
netns_init onet /tmp/ombrix-netns-if
R="$NS_PREFIX-relay"
RTR="$NS_PREFIX-rtr"
CON="$NS_PREFIX-con"
FAR="$NS_PREFIX-far"

# expect <what> <want> <got>
expect() { if [ "$2" = "$3" ]; then ok "$1: $3"; else fail "$1: want '$2', got '$3'"; fi; }
# contains <what> <needle> <file>; lacks <what> <needle> <file>
contains() { if grep -qF -- "$2" "$3"; then ok "$1"; else fail "$1: '$2' missing in: $(tr '\n' ';' <"$3")"; fi; }
lacks() { if grep -qF -- "$2" "$3"; then fail "$1: '$2' present in: $(tr '\n' ';' <"$3")"; else ok "$1"; fi; }

netns_require ip
if [ ! -c /dev/net/tun ]; then
  echo "skipped: needs /dev/net/tun"
  exit 77
fi

r() { ip netns exec "$R" "$@"; }
info() { ip netns exec "$R" "$BIN" "$@"; }

step "build the topology"
netns_create "$R" "$RTR" "$CON" "$FAR"
set -e
for ns in "$R" "$RTR" "$CON" "$FAR"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=1 net.ipv6.conf.all.accept_dad=1
done
ip netns exec "$RTR" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

# Router: the LAN bridge and the WAN link with a small MTU.
ip -n "$RTR" link add br-lan type bridge
ip -n "$RTR" link set br-lan up
ip -n "$RTR" addr add 192.168.50.1/22 dev br-lan
ip -n "$RTR" addr add 2001:db8:50::1/64 dev br-lan nodad
ip link add eth0 netns "$R" type veth peer name p-relay netns "$RTR"
ip link add eth0 netns "$CON" type veth peer name p-cons netns "$RTR"
ip link add wan0 netns "$RTR" type veth peer name eth0 netns "$FAR"
for p in p-relay p-cons; do ip -n "$RTR" link set "$p" master br-lan up; done
ip -n "$RTR" link set wan0 mtu 1280 up
ip -n "$RTR" addr add 10.99.0.1/24 dev wan0
ip -n "$RTR" addr add 2001:db8:99::1/64 dev wan0 nodad

ip -n "$FAR" link set eth0 mtu 1280 up
ip -n "$FAR" addr add 10.99.0.2/24 dev eth0
ip -n "$FAR" addr add 2001:db8:99::2/64 dev eth0 nodad
ip -n "$FAR" route add default via 10.99.0.1
ip -n "$FAR" -6 route add default via 2001:db8:99::1

ip -n "$CON" link set eth0 up
ip -n "$CON" addr add 192.168.50.3/22 dev eth0
ip -n "$CON" addr add 2001:db8:50::99/64 dev eth0 nodad

# Relay: the LAN uplink and its decoys.
ip -n "$R" link set eth0 up
ip -n "$R" addr add 192.168.50.2/22 dev eth0
ip -n "$R" addr add 2001:db8:50::2/64 dev eth0 nodad
ip -n "$R" addr add 2001:db8:50::1:2/64 dev eth0 nodad
ip -n "$R" addr add 2001:db8:50::dead/64 dev eth0 nodad preferred_lft 0 valid_lft forever
ip -n "$R" addr add 2001:db8:50::99/64 dev eth0   # the console holds it: DAD fails
ip -n "$R" route add default via 192.168.50.1
ip -n "$R" -6 route add default via 2001:db8:50::1

# (This kernel may lack the dummy driver: veth pairs stand in for them.)
ip -n "$R" link add aux0 type veth peer name auxp0
ip -n "$R" link set auxp0 up
ip -n "$R" link set aux0 up
ip -n "$R" addr add 10.66.0.2/24 dev aux0
ip -n "$R" addr add 2001:db8:77::2/64 dev aux0 nodad

ip -n "$R" link add docker0 type bridge
ip -n "$R" link add vethd1 type veth peer name vethd2
ip -n "$R" link set vethd1 master docker0 up
ip -n "$R" link set vethd2 up
ip -n "$R" link set docker0 up
ip -n "$R" addr add 172.17.0.1/16 dev docker0
ip -n "$R" addr add 2001:db8:d0::1/64 dev docker0 nodad
ip -n "$R" addr add 10.77.0.2/24 dev vethd2

ip -n "$R" link add br-0123456789ab type bridge
ip -n "$R" link add brport0 type veth peer name brport1
ip -n "$R" link set brport1 up
ip -n "$R" link set brport0 master br-0123456789ab up
ip -n "$R" link set br-0123456789ab up
ip -n "$R" addr add 172.18.0.1/16 dev br-0123456789ab

ip -n "$R" link add wg0 type veth peer name wgpeer
ip -n "$R" link set wgpeer up
ip -n "$R" link set wg0 up
ip -n "$R" addr add 10.8.0.2/24 dev wg0

ip -n "$R" tuntap add dev tun0 mode tun
ip -n "$R" link set tun0 up
ip -n "$R" addr add 198.18.0.1/15 dev tun0
set +e

# Wait (bounded) for DAD of the duplicate to fail and for the bridges to get carrier.
for _ in $(seq 1 50); do
  if ip -n "$R" -6 addr show dev eth0 | grep -q dadfailed && ip -n "$R" link show docker0 | grep -q 'LOWER_UP'; then break; fi
  sleep 0.1
done
ip -n "$R" -6 addr show dev eth0 | grep -q dadfailed && ok "2001:db8:50::99 failed DAD" || fail "DAD did not fail"
info snapshot >"$T/snapshot"
cat "$T/snapshot"

step "LAN choice: eth0 with its real /22 netmask, every decoy skipped"
expect "lan" "lan eth0 192.168.50.2 255.255.252.0 22 192.168.48.0 192.168.51.255" "$(info lan)"
expect "forced in other case" "lan eth0 192.168.50.2 255.255.252.0 22 192.168.48.0 192.168.51.255" "$(info --force ETH0 lan)"
expect "forced aux0" "lan aux0 10.66.0.2 255.255.255.0 24 10.66.0.0 10.66.0.255" "$(info --force aux0 lan)"
expect "forced from the environment" "lan aux0 10.66.0.2 255.255.255.0 24 10.66.0.0 10.66.0.255" \
  "$(r env OMBRIX_BIND_INTERFACE=' aux0 ' "$BIN" lan)"
expect "forced name that does not exist" "lan none" "$(info --force eth9 lan)"
expect "forced tun0 without carrier is down" "lan none" "$(info --force tun0 lan)"

step "global IPv6: the outbound prefix only, stable and usable addresses, in order"
info ipv6 >"$T/ipv6"
cat "$T/ipv6"
SRC6=$(ip -n "$R" -6 route get 2400:3200::1 | sed -n 's/.* src \([^ ]*\).*/\1/p')
expect "outbound IPv6 address first" "ipv6 $SRC6" "$(head -n1 "$T/ipv6")"
expect "addresses listed" "2001:db8:50::1:2 2001:db8:50::2" "$(awk '{print $2}' "$T/ipv6" | sort | tr '\n' ' ' | sed 's/ $//')"
lacks "deprecated address left out" "2001:db8:50::dead" "$T/ipv6"
lacks "DAD-failed address left out" "2001:db8:50::99" "$T/ipv6"
lacks "other prefix (aux0) left out" "2001:db8:77::2" "$T/ipv6"
lacks "docker bridge address left out" "2001:db8:d0::1" "$T/ipv6"
expect "limit 1" "ipv6 $SRC6" "$(info ipv6 1)"
info ipv6map >"$T/ipv6map"
contains "map 2001:db8:50::2 -> eth0" "ipv6map 2001:db8:50::2 eth0" "$T/ipv6map"
contains "map includes aux0's address" "ipv6map 2001:db8:77::2 aux0" "$T/ipv6map"
lacks "map leaves out the docker bridge" "2001:db8:d0::1" "$T/ipv6map"
expect "forced aux0 IPv6" "ipv6 2001:db8:77::2" "$(info --force aux0 ipv6)"

step "proxy tunnel: tun0 counts once its process holds it"
expect "tun0 without carrier" "proxy inactive" "$(info proxy)"
ip netns exec "$R" "$BIN" hold-tun tun0 60 >"$T/hold" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 50); do
  ip -n "$R" link show tun0 | grep -q LOWER_UP && break
  sleep 0.1
done
expect "tun0 held" "proxy active tun0" "$(info proxy)"
expect "LAN still eth0 with the proxy up" "lan eth0 192.168.50.2 255.255.252.0 22 192.168.48.0 192.168.51.255" "$(info lan)"

step "per-datagram TTL across the router"
# recv_far <port> <ms> <out> [family-bind]: start a receiver in $FAR and wait until it listens.
recv_far() {
  ip netns exec "$FAR" "$BIN" recv "$4" "$2" --buf 2048 >"$3" 2>&1 &
  PIDS+=($!)
  wait_for 3 grep -q ready "$3" || fail "receiver on $4 did not start"
}
recv_far 9000 1500 "$T/ttl4" ":9000"
info send 10.99.0.2:9000 --ttl 1 --tag ttl1 --then-plain plain-after-ttl1 >>"$T/send"
info send 10.99.0.2:9000 --ttl 2 --tag ttl2 >>"$T/send"
info send 10.99.0.2:9000 --ttl 64 --tag ttl64 --then-plain plain-after-ttl64 >>"$T/send"
wait "${PIDS[-1]}"
cat "$T/ttl4"
lacks "TTL 1 dies at the router" "got ttl1 " "$T/ttl4"
contains "TTL 2 passes one router" "got ttl2 " "$T/ttl4"
contains "TTL 64 passes" "got ttl64 " "$T/ttl4"
contains "plain send after a TTL-1 send uses the socket default" "got plain-after-ttl1 " "$T/ttl4"
contains "plain send after TTL 64" "got plain-after-ttl64 " "$T/ttl4"

recv_far 9000 1500 "$T/ttl6" "[::]:9000"
info send "[2001:db8:99::2]:9000" --ttl 1 --tag hop1 --then-plain plain-after-hop1 >>"$T/send"
info send "[2001:db8:99::2]:9000" --ttl 64 --tag hop64 >>"$T/send"
wait "${PIDS[-1]}"
cat "$T/ttl6"
lacks "hop limit 1 dies at the router" "got hop1 " "$T/ttl6"
contains "hop limit 64 passes" "got hop64 " "$T/ttl6"
contains "plain IPv6 send after hop limit 1" "got plain-after-hop1 " "$T/ttl6"

step "don't-fragment sends over the 1280-byte link"
recv_far 9001 2000 "$T/df4" ":9001"
info send 10.99.0.2:9001 --df --size 1400 --tag df1400 >>"$T/send"
sleep 0.2
info send 10.99.0.2:9001 --size 1400 --tag plain1400 >>"$T/send"
# By now the relay knows the 1280-byte path MTU, so a datagram sent without a
# forced flag would be fragmented by the sender: only a real don't-fragment
# send stays undelivered here, and the plain send on the same socket right
# after it must still be fragmented and arrive.
info send 10.99.0.2:9001 --df --size 1400 --tag df1400-again --then-plain plain1400-after-df >>"$T/send"
info send 10.99.0.2:9001 --df --size 600 --tag df600 --then-plain plain600 >>"$T/send"
info send 10.99.0.2:9001 --bind 192.168.50.2:0 --iface eth0 --df --size 500 --tag df500-bound >>"$T/send"
wait "${PIDS[-1]}"
cat "$T/df4"
lacks "1400 bytes with don't-fragment are not fragmented" "got df1400 " "$T/df4"
lacks "nor once the path MTU is known" "got df1400-again " "$T/df4"
contains "plain send on the same socket right after is fragmented as usual" "got plain1400-after-df 1400" "$T/df4"
contains "1400 bytes without the flag arrive (fragmented)" "got plain1400 1400" "$T/df4"
contains "600 bytes with don't-fragment arrive whole" "got df600 600" "$T/df4"
contains "plain send after a don't-fragment send" "got plain600 600" "$T/df4"
contains "don't-fragment from an interface-bound socket" "got df500-bound 500 from 192.168.50.2:" "$T/df4"

recv_far 9001 1500 "$T/df6" "[::]:9001"
info send "[2001:db8:99::2]:9001" --df --size 600 --tag df6-600 --then-plain plain6-600 >>"$T/send"
wait "${PIDS[-1]}"
cat "$T/df6"
contains "IPv6 don't-fragment datagram arrives" "got df6-600 600" "$T/df6"
contains "IPv6 plain after it" "got plain6-600 600" "$T/df6"
cat "$T/send"

step "interface-bound sockets leave through the LAN even when a tunnel takes the route"
# A VPN-like route for the far network through wg0 (a dead end): only sockets
# bound to eth0 still reach the far host through the home router.
ip -n "$R" route add 10.99.0.0/24 dev wg0
ip -n "$R" -6 route add 2001:db8:99::/64 dev wg0
recv_far 9002 1500 "$T/bound4" ":9002"
info send 10.99.0.2:9002 --tag unbound >>"$T/send"
info send 10.99.0.2:9002 --iface eth0 --tag bound >>"$T/send"
info send 10.99.0.2:9002 --iface eth0 --ttl 64 --tag bound-ttl >>"$T/send"
info send 10.99.0.2:9002 --iface eth0 --df --size 700 --tag bound-df >>"$T/send"
wait "${PIDS[-1]}"
cat "$T/bound4"
lacks "unbound socket follows the tunnel route" "got unbound " "$T/bound4"
contains "eth0-bound socket reaches the far host" "got bound " "$T/bound4"
contains "eth0-bound TTL send" "got bound-ttl " "$T/bound4"
contains "eth0-bound don't-fragment send" "got bound-df 700" "$T/bound4"
recv_far 9002 1500 "$T/bound6" "[::]:9002"
info send "[2001:db8:99::2]:9002" --tag unbound6 >>"$T/send"
info send "[2001:db8:99::2]:9002" --iface eth0 --tag bound6 >>"$T/send"
info send "[2001:db8:99::2]:9002" --iface eth0 --df --size 700 --tag bound6-df >>"$T/send"
wait "${PIDS[-1]}"
cat "$T/bound6"
lacks "unbound IPv6 socket follows the tunnel route" "got unbound6 " "$T/bound6"
contains "eth0-bound IPv6 socket reaches the far host" "got bound6 " "$T/bound6"
contains "eth0-bound IPv6 don't-fragment send" "got bound6-df 700" "$T/bound6"
ip -n "$R" route del 10.99.0.0/24 dev wg0
ip -n "$R" -6 route del 2001:db8:99::/64 dev wg0

step "re-binding to another interface without privileges needs a new socket"
cp "$BIN" "$T/netinfo"
chmod 755 "$T" "$T/netinfo"
ip netns exec "$R" setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
  "$T/netinfo" rebind eth0 aux0 >"$T/rebind" 2>&1
cat "$T/rebind"
contains "unprivileged first binding" "first eth0" "$T/rebind"
contains "unprivileged re-binding refused" "rebind needs-recreate now eth0" "$T/rebind"
expect "root re-binding" "rebind bound now aux0" "$(info rebind eth0 aux0 | tail -n1)"

step "no default route: first private address in name order"
ip -n "$R" route del default
ip -n "$R" -6 route del default
expect "lan without default route" "lan aux0 10.66.0.2 255.255.255.0 24 10.66.0.0 10.66.0.255" "$(info lan)"
info ipv6 >"$T/ipv6-noroute"
contains "IPv6 without outbound: both prefixes" "ipv6 2001:db8:77::2" "$T/ipv6-noroute"
contains "IPv6 without outbound: eth0 too" "ipv6 2001:db8:50::2" "$T/ipv6-noroute"

netns_finish
