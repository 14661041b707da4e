#!/usr/bin/env bash
# Rendezvous through two NATs: ombrix-core behind a home router, a phone
# behind a NAT of its own, both routers masquerading with no port forward and
# no UPnP. On the "internet" between them: a coturn STUN server and two ntfy
# stand-ins. The phone side (tests/support/rendezvous_phone.py, written from
# docs/protocol.md) reads the advertisement, knocks with its STUN endpoint on
# both servers, receives the punch burst, ends it with a probe, gets the reply
# advertisement; then ombrix-phone completes a hello and pings from the same
# local port through the punched path. Last, hostile knocks: no datagram
# leaves towards any refused target. Nothing leaves the namespaces this
# script builds.
#
#   ns $C (relay LAN)      ns $R (relay router)       ns $I (internet, bridge br0)     ns $Q (phone router)    ns $P (phone)
#   192.168.77.2  <-veth-> 192.168.77.1 | 11.22.33.2 <-> 11.22.33.10 STUN         <-> 11.22.33.3 | 10.9.0.1 <-veth-> 10.9.0.2
#   ombrix-core            masquerade                  11.22.33.20/21 ntfy stand-ins    masquerade              phone tool
#                                                      11.22.33.60 (hostile targets)
#
# Usage: netns_rendezvous.sh <ombrix-core> <ombrix-phone>
# Exit 77 (skipped) without root, ip, nft, turnserver or python3 with cryptography.
set -uo pipefail
HERE="$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=tests/lib/netns.sh
. "$HERE/lib/netns.sh"
# shellcheck source=tests/lib/nat.sh
. "$HERE/lib/nat.sh"

CORE=$(realpath "$1")
PHONE=$(realpath "$2")
PHONETOOL=$(realpath "$HERE/support/rendezvous_phone.py")
STANDIN=$(realpath "$HERE/support/ntfy_standin.py")
netns_init ordv /tmp/ombrix-rendezvous-test
C="$NS_PREFIX-lan"
R="$NS_PREFIX-rtr"
I="$NS_PREFIX-inet"
Q="$NS_PREFIX-prtr"
P="$NS_PREFIX-phone"
netns_require ip nft turnserver python3 ss
python3 -c "import cryptography" 2>/dev/null || { echo "skipped: needs python3-cryptography"; exit 77; }

PORT=40211
PHONE_PORT=45123
SERVERS=http://11.22.33.20:8080,http://11.22.33.21:8080

step "build the topology"
netns_create "$C" "$R" "$I" "$Q" "$P"
set -e
ip -n "$I" link add br0 type bridge
ip link add lan0 netns "$C" type veth peer name lan0 netns "$R"
ip link add wan0 netns "$R" type veth peer name r1 netns "$I"
ip link add wan0 netns "$Q" type veth peer name r2 netns "$I"
ip link add lan0 netns "$P" type veth peer name lan0 netns "$Q"
ip -n "$I" link set r1 master br0
ip -n "$I" link set r2 master br0
for a in 1 10 20 21 60; do ip -n "$I" addr add 11.22.33.$a/24 dev br0; done
ip -n "$C" addr add 192.168.77.2/24 dev lan0
ip -n "$R" addr add 192.168.77.1/24 dev lan0
ip -n "$R" addr add 11.22.33.2/24 dev wan0
ip -n "$Q" addr add 11.22.33.3/24 dev wan0
ip -n "$Q" addr add 10.9.0.1/24 dev lan0
ip -n "$P" addr add 10.9.0.2/24 dev lan0
for ns in "$C" "$R" "$I" "$Q" "$P"; do
  for l in lan0 wan0 r1 r2 br0; do ip -n "$ns" link set "$l" up 2>/dev/null || true; done
done
ip -n "$C" route add default via 192.168.77.1
ip -n "$P" route add default via 10.9.0.1
set +e
nat_home_router "$R" lan0 wan0
nat_home_router "$Q" lan0 wan0
# Counters of what the relay's side sends: in the relay's namespace (loopback,
# DNS, multicast) and on its router (towards each hostile target).
ip netns exec "$C" nft -f - <<'NFT'
table inet ombrix_watch {
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr 127.0.0.0/8 udp dport 5000 counter name lo_hits
    udp dport 53 counter name dns_hits
    # Only the hostile knock's ports (5000 and the punch neighbours): the
    # relay's own SSDP search to 239.255.255.250:1900 is not a punch.
    ip daddr 224.0.0.0/4 udp dport 4990-5010 counter name mcast_hits
    ip daddr 255.255.255.255 udp dport 4990-5010 counter name mcast_hits
  }
  counter lo_hits {}
  counter dns_hits {}
  counter mcast_hits {}
}
NFT
ip netns exec "$R" nft -f - <<'NFT'
table inet ombrix_watch {
  chain forward {
    type filter hook forward priority -10; policy accept;
    ip daddr 10.0.0.0/8 counter name private_hits
    ip daddr 172.16.0.0/12 counter name private_hits
    ip daddr 11.22.33.60 udp dport 40999-41008 counter name first8_hits
    ip daddr 11.22.33.60 udp dport 41009-41049 counter name rest_hits
  }
  counter private_hits {}
  counter first8_hits {}
  counter rest_hits {}
}
NFT
counter() { ip netns exec "$1" nft list counter inet ombrix_watch "$2" | awk '/packets/ {print $2}'; }
expect() { if [ "$2" = "$3" ]; then ok "$1: $3"; else fail "$1: want '$2', got '$3'"; fi; }

step "internet side: coturn STUN and two ntfy stand-ins"
ip netns exec "$I" turnserver -n --stun-only --no-cli --no-tls --no-dtls --listening-ip 11.22.33.10 \
  --listening-port 3478 --pidfile "$T/turn.pid" --log-file stdout --simple-log >"$T/turn.log" 2>&1 &
PIDS+=($!)
for a in 20 21; do
  ip netns exec "$I" python3 "$STANDIN" --host 11.22.33.$a --port 8080 --keepalive 20 >"$T/ntfy$a.out" 2>&1 &
  PIDS+=($!)
done
wait_for 5 udp_bound "$I" 3478 || fail "STUN server did not start"
wait_for 5 grep -q PORT "$T/ntfy20.out" || fail "stand-in .20 did not start"
wait_for 5 grep -q PORT "$T/ntfy21.out" || fail "stand-in .21 did not start"

step "the relay: ombrix-core behind its router, signal servers and the router's WAN as custom host"
HOMEDIR="$T/core"
CFG="$HOMEDIR/cfg"
mkdir -p "$HOMEDIR"
start_core() {
  (cd "$HOMEDIR" && exec ip netns exec "$C" env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$HOMEDIR" \
    "XDG_CONFIG_HOME=$HOMEDIR/config" "XDG_STATE_HOME=$HOMEDIR/state" "XDG_CACHE_HOME=$HOMEDIR/cache" \
    "XDG_RUNTIME_DIR=$HOMEDIR/run" "TMPDIR=$HOMEDIR/tmp" "OMBRIX_STUN_SERVERS=11.22.33.10:3478" \
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
    "$CORE" --headless --config-dir "$CFG" --port "$PORT") >>"$HOMEDIR/core.out" 2>>"$HOMEDIR/core.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
  wait_for 10 udp_bound "$C" "$PORT" || fail "UDP $PORT not bound: $(tail -3 "$HOMEDIR/core.err")"
}
stop_core() { kill -TERM "$CORE_PID" 2>/dev/null; wait "$CORE_PID" 2>/dev/null; }
start_core
wait_for 5 test -s "$CFG/config.json" || fail "no config.json"
stop_core
python3 - "$CFG/config.json" "$SERVERS" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["signalURL"] = sys.argv[2]
c["customHost"] = "11.22.33.2"
json.dump(c, open(sys.argv[1], "w"))
PY
start_core
LOG() { cat "$(find "$HOMEDIR" -name Ombrix.log | head -1)" 2>/dev/null; }
has_log() { LOG | grep -q "$1"; }
wait_for 10 has_log "已向跨平台信令发布最新加密入口" && ok "the relay published its advertisement" ||
  fail "no publish: $(LOG | tail -5)"

step "a datagram from the internet to the relay's WAN port does not reach it (no forward)"
ip netns exec "$I" python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'x'*40, ('11.22.33.2', $PORT))"
expect "relay router refused it" 1 "$(ip netns exec "$R" nft list chain inet ombrix_home forward | grep -c 'counter packets [1-9]' )"

step "the phone knocks on both servers and is punched through its own NAT"
ip netns exec "$P" python3 "$PHONETOOL" --config "$CFG/config.json" --servers "$SERVERS" --stun 11.22.33.10:3478 \
  --local-port $PHONE_PORT --probe-after 4 --listen 6 >"$T/phone.json" 2>"$T/phone.err"
cat "$T/phone.json"
PHONE_RESULT=$T/phone.json
pj() { python3 -c "import json,sys; d=json.load(open('$PHONE_RESULT')); print($1)" 2>/dev/null; }
expect "STUN endpoint of the phone (its NAT, port kept)" "11.22.33.3:$PHONE_PORT" "$(pj 'd["mapped"]')"
expect "knock posted on both servers" "[200, 200]" "$(pj 'd["posted"]')"
expect "reply advertisement names the knock" True "$(pj 'd["reply"]')"
expect "punches come from the relay router's public port" "11.22.33.2:$PORT" "$(pj 'sorted({p["src"] for p in d["punches"]})[0]')"
expect "every punch names the knock" True "$(pj 'all(p["knockID"] == d["knockID"] for p in d["punches"])')"
expect "punches within the no-fragmentation size" True "$(pj 'all(p["size"] <= 1232 for p in d["punches"])')"
expect "the probe got its pong through the punched path" True "$(pj 'len(d["pongs"]) >= 1')"
# The schedule: 60, 90, 150 ms between the first rounds (a loaded machine may
# add delay, never remove it).
expect "rounds 0-3 on the designed schedule" True \
  "$(pj 'all(b["ms"] - a["ms"] >= w * 0.8 for a, b, w in zip(d["punches"], d["punches"][1:4], (60, 90, 150)))')"
# Without the probe the burst would run 5 s; after it at most a round in flight.
expect "the burst stopped when the phone's datagram arrived" True \
  "$(pj 'len([p for p in d["punches"] if p["ms"] > d["probe_at_ms"] + 300]) == 0 and len(d["punches"]) <= 6')"
LOG | grep -c "收到手机打洞敲门" >"$T/knocks.count"
expect "the knock from two servers was handled once" 1 "$(cat "$T/knocks.count")"

step "hello and ping from the punched port"
ip netns exec "$P" "$PHONE" ping "$CFG/config.json" --to 11.22.33.2:$PORT --local-port $PHONE_PORT --count 3 \
  --interval 50 --json >"$T/ping.out" 2>"$T/ping.err"
RC=$?
expect "ombrix-phone ping through the punched path" 0 "$RC"
grep -q '"type":"summary","ok":true,"sent":3,"lost":0' "$T/ping.out" && ok "hello, then 3 pings answered" ||
  fail "ping: $(cat "$T/ping.out" "$T/ping.err" | tail -5)"

step "one server answers 429 to everything: the other one carries the next knock at once"
ip netns exec "$I" python3 - <<'PY'
import urllib.request
urllib.request.urlopen("http://11.22.33.21:8080/_control/clear", timeout=3).read()
urllib.request.urlopen("http://11.22.33.21:8080/_control/fail429?count=100000&kind=any", timeout=3).read()
PY
sleep 1
ip netns exec "$P" python3 "$PHONETOOL" --config "$CFG/config.json" --servers "$SERVERS" --stun 11.22.33.10:3478 \
  --local-port $((PHONE_PORT + 7)) --probe-after 99 --listen 6 >"$T/phone429.json" 2>"$T/phone429.err"
PHONE_RESULT=$T/phone429.json
expect "knock posts: .20 accepted, .21 rate-limited" "[200, 429]" "$(pj 'd["posted"]')"
expect "punched within 1.5 s of the knock" True "$(pj 'len(d["punches"]) >= 2 and d["knock_to_first_punch_ms"] < 1500')"
expect "reply advertisement through the healthy server" True "$(pj 'd["reply"]')"
# This time the phone never answers: the whole burst, 12 rounds in about 5 s
# (the neighbour-port copies from round 2 meet no mapping on the phone's NAT).
expect "a burst without answer: 12 rounds" 12 "$(pj 'len(d["punches"])')"
expect "all 11 waits as designed" True \
  "$(pj 'all(b["ms"] - a["ms"] >= w * 0.8 for a, b, w in zip(d["punches"], d["punches"][1:], (60, 90, 150, 250, 350, 450, 550, 650, 750, 850, 850)))')"
# Round 0 leaves with TTL 5 (two routers on the way here), the others with
# the normal TTL.
expect "round 0 with TTL 5, round 1 with the normal TTL" "3 62" "$(pj '"%s %s" % (d["punches"][0]["ttl"], d["punches"][1]["ttl"])')"
expect "the burst lasts about 5 s" True "$(pj '4600 <= d["punches"][-1]["ms"] <= 7000')"

step "hostile knocks: nothing leaves towards a refused target"
DNS0=$(counter "$C" dns_hits)
python3 - >"$T/hostile.json" <<'PY'
import json
eps = [{"host": "11.22.33.60", "port": 41000 + i, "kind": "custom"} for i in range(50)]
eps = [{"host": h, "port": 5000, "kind": k} for h, k in (
    ("239.1.2.3", "externalIPv4"), ("127.0.0.1", "lanIPv4"), ("10.9.0.2", "lanIPv4"),
    ("172.16.5.5", "lanIPv4"), ("signal.example", "custom"), ("255.255.255.255", "lanIPv4"))] + eps
print(json.dumps(eps))
PY
# The refused ones first, then 50 public ones: only the first 8 public ones
# are punched (with their neighbour ports from round 2).
ip netns exec "$P" python3 "$PHONETOOL" --config "$CFG/config.json" --servers "$SERVERS" \
  --endpoints "$(cat "$T/hostile.json")" >"$T/hostile.out" 2>&1 || fail "hostile knock: $(cat "$T/hostile.out")"
python3 - >"$T/hostile2.json" <<'PY'
import json
print(json.dumps([{"host": "11.22.33.60", "port": 41000 + i, "kind": "custom"} for i in range(50)]))
PY
ip netns exec "$P" python3 "$PHONETOOL" --config "$CFG/config.json" --servers "$SERVERS" \
  --endpoints "$(cat "$T/hostile2.json")" >"$T/hostile2.out" 2>&1 || fail "hostile knock 2: $(cat "$T/hostile2.out")"
hostile_seen() { [ "$(LOG | grep -c 收到手机打洞敲门)" -ge 4 ]; }
wait_for 10 hostile_seen || fail "hostile knocks not received"
sleep 5.5  # a whole burst
expect "loopback target: datagrams" 0 "$(counter "$C" lo_hits)"
expect "host name target: DNS queries during the knocks" 0 "$(($(counter "$C" dns_hits) - DNS0))"
expect "multicast target: datagrams" 0 "$(counter "$C" mcast_hits)"
expect "foreign private targets: datagrams" 0 "$(counter "$R" private_hits)"
expect "endpoints beyond the 8th: datagrams" 0 "$(counter "$R" rest_hits)"
F8=$(counter "$R" first8_hits)
if [ "${F8:-0}" -gt 0 ]; then ok "the first 8 public endpoints were punched ($F8 datagrams)"; else
  fail "no punch reached the first 8 public endpoints"; fi

stop_core
netns_finish
