# Home-router helpers for namespace tests (source after tests/lib/netns.sh).

# nat_home_router NS LAN_IF WAN_IF [MASQ]: the namespace forwards between
# LAN_IF and WAN_IF like a home router without port forwarding or UPnP:
# masquerade towards WAN_IF (MASQ defaults to "masquerade"), LAN out and
# answers in, nothing new from the WAN, and no new connection to the router
# itself from the WAN. Counters of the forward chain are named "fwd_new"
# (refused) and "fwd_out" (LAN out).
nat_home_router() {
  local ns=$1 lan=$2 wan=$3 masq=${4:-masquerade}
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$ns" nft delete table inet ombrix_home 2>/dev/null
  ip netns exec "$ns" nft -f - <<NFT
table inet ombrix_home {
  chain input {
    type filter hook input priority 0; policy accept;
    ct state established,related accept
    iifname "$wan" drop
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "$lan" oifname "$wan" counter accept
    counter
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname "$wan" $masq
  }
}
NFT
}
