#!/usr/bin/env bash
# LAN service bridges end to end: a phone on the "internet" side reaches
# services of a LAN host through the relay (ombrix-core --headless) with
# ombrix-phone tcp / udp, each side in a network namespace of this test's own:
#
#  +----------------------+     +------------------------------+
#  | ns $PH (phone)       |     | ns $RT (router)              |
#  |  ph0 198.51.100.2/24-+-----+- wan0 198.51.100.1/24        |
#  |  ombrix-phone tcp/udp| veth|  br0 10.77.0.254/24 (bridge) |
#  |  curl, test clients  |     +----+------------------+------+
#  +----------------------+          | veth             | veth
#  +---------------------------------+---+  +-----------+--------------------+
#  | ns $RL (ombrix-core --headless)     |  | ns $LH (LAN host 10.77.0.5)   |
#  |  lan0 10.77.0.1/24 (the LAN)        |  |  TCP 80  python3 http.server  |
#  |  vpn0 10.200.0.1/24 ----veth----+   |  |  TCP 22  echo (sshd-like)     |
#  +---------------------------------|---+  |  TCP 9000 sink, 9090 source   |
#                                    |      |  UDP 7777 echo                |
#  +---------------------------------+---+  +-------------------------------+
#  | ns $VP ("another private network")  |
#  |  vp0 10.200.0.2/24, TCP 80 (http)   |  routable from the relay, not LAN
#  +-------------------------------------+
#
# The relay runs with --bind-interface lan0 --presets lan_web (TCP 22, 80,
# 8080, 9000, 9090, ...) --allow-udp-ports 7777. Checks: a 50 MiB download
# byte-identical through a TCP bridge; 10 000 UDP datagrams echoed in
# content; the answers for a refused port, an unreachable host, a port not
# allowed, a target outside the LAN (routable, private, still refused) and
# a bad UDP address; the LAN side's close reaches the phone; the phone's
# close ends the LAN connection; 200 open/close cycles leave the relay's
# descriptors and threads as they were; a LAN service that stops reading
# ends its bridge at the write-queue cap with the relay's memory bounded;
# a phone that stops reading stalls the relay's reader at the window.
#
# Usage: netns_bridges.sh <ombrix-core> <ombrix-phone>
# Exit 77 (skipped) without root, ip, python3, curl or network namespaces.
set -euo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SVC="$HERE/support/bridge_services.py"

CORE=$(realpath "$1")
PHONE=$(realpath "$2")
netns_init obridge /tmp/ombrix-bridge-test
netns_require ip python3 curl sha256sum
PH="$NS_PREFIX-ph"
RT="$NS_PREFIX-rt"
RL="$NS_PREFIX-rl"
LH="$NS_PREFIX-lh"
VP="$NS_PREFIX-vp"
PORT=49295

step "namespaces"
netns_create "$PH" "$RT" "$RL" "$LH" "$VP"
ip link add ph0 netns "$PH" type veth peer name wan0 netns "$RT"
ip link add lan0 netns "$RL" type veth peer name rl0 netns "$RT"
ip link add lh0 netns "$LH" type veth peer name lhr0 netns "$RT"
ip link add vpn0 netns "$RL" type veth peer name vp0 netns "$VP"
ip -n "$RT" link add br0 type bridge
ip -n "$RT" link set rl0 master br0
ip -n "$RT" link set lhr0 master br0
ip -n "$PH" addr add 198.51.100.2/24 dev ph0
ip -n "$RT" addr add 198.51.100.1/24 dev wan0
ip -n "$RT" addr add 10.77.0.254/24 dev br0
ip -n "$RL" addr add 10.77.0.1/24 dev lan0
ip -n "$RL" addr add 10.200.0.1/24 dev vpn0
ip -n "$LH" addr add 10.77.0.5/24 dev lh0
ip -n "$VP" addr add 10.200.0.2/24 dev vp0
for l in "$PH ph0" "$RT wan0" "$RT rl0" "$RT lhr0" "$RT br0" "$RL lan0" "$RL vpn0" "$LH lh0" "$VP vp0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip -n "$PH" route add default via 198.51.100.1
ip -n "$RL" route add default via 10.77.0.254
ip -n "$LH" route add default via 10.77.0.254
ip netns exec "$RT" sysctl -qw net.ipv4.ip_forward=1

step "LAN services"
mkdir -p "$T/www"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
want_sum=$(sha256sum <"$T/www/big.bin" | cut -d' ' -f1)
echo "vpn page" >"$T/www/vpn.txt"
(cd "$T/www" && exec ip netns exec "$LH" python3 -m http.server 80 --bind 10.77.0.5) >"$T/http.log" 2>&1 &
PIDS+=($!)
ip netns exec "$LH" python3 "$SVC" echo-tcp 10.77.0.5 22 >"$T/echo.log" 2>&1 &
PIDS+=($!)
ip netns exec "$LH" python3 "$SVC" echo-udp 10.77.0.5 7777 >"$T/uecho.log" 2>&1 &
PIDS+=($!)
ip netns exec "$LH" python3 "$SVC" sink 10.77.0.5 9000 >"$T/sink.log" 2>&1 &
PIDS+=($!)
ip netns exec "$LH" python3 "$SVC" source 10.77.0.5 9090 "$T/source.count" >"$T/source.log" 2>&1 &
PIDS+=($!)
(cd "$T/www" && exec ip netns exec "$VP" python3 -m http.server 80 --bind 10.200.0.2) >"$T/vphttp.log" 2>&1 &
PIDS+=($!)
tcp_listening() { ip netns exec "$1" ss -Htln "sport = :$2" | grep -q .; }
wait_for 10 tcp_listening "$LH" 80 && wait_for 10 tcp_listening "$LH" 22 && wait_for 10 tcp_listening "$VP" 80 ||
  { fail "LAN services did not start"; netns_finish; }
ok "http, echo, sink, source on 10.77.0.5; http on 10.200.0.2"

step "relay"
mkdir -p "$T/home" "$T/cfg"
(cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
  XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" \
  ip netns exec "$RL" "$CORE" --headless --config-dir "$T/cfg" --port "$PORT" --bind-interface lan0 \
  --presets lan_web --allow-udp-ports 7777 --max-sessions 4) >"$T/core.out" 2>"$T/core.err" &
CORE_PID=$!
PIDS+=("$CORE_PID")
relay_up() { [ -s "$T/cfg/config.json" ] && udp_bound "$RL" "$PORT"; }
if ! wait_for 10 relay_up; then
  cat "$T/core.err"
  fail "the relay did not bind UDP $PORT"
  netns_finish
fi
ok "relay bound UDP $PORT (pid $CORE_PID)"
# The other private network is routable from the relay's machine.
if ip netns exec "$RL" curl -fsS --max-time 5 http://10.200.0.2/vpn.txt >/dev/null; then
  ok "10.200.0.2:80 answers the relay's own machine directly"
else
  fail "10.200.0.2 not reachable from the relay namespace"
fi

phone() { ip netns exec "$PH" "$PHONE" "$@" --to "10.77.0.1:$PORT" "$T/cfg/config.json"; }
py() { python3 -c "$1"; }
# json_field FILE TYPE KEY: KEY of the first JSON line of TYPE in FILE.
json_field() {
  python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("type") == sys.argv[2]:
        v = j.get(sys.argv[3], "")
        print(v if not isinstance(v, bool) else str(v).lower())
        break
EOF
}
# start_forward NAME ARGS...: ombrix-phone in the background, its JSON lines
# in $T/NAME.jsonl; waits for its "listening" line.
start_forward() {
  local name=$1
  shift
  phone "$@" --json >"$T/$name.jsonl" 2>"$T/$name.err" &
  PIDS+=($!)
  eval "${name}_PID=$!"
  wait_for 10 grep -q '"type":"listening"' "$T/$name.jsonl" || { cat "$T/$name.err"; return 1; }
}
fds() { ls "/proc/$CORE_PID/fd" | wc -l; }
threads() { ls "/proc/$CORE_PID/task" | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$CORE_PID/status"; }

step "answers: refused port, unreachable host, port not allowed, outside the LAN, bad UDP address"
check() {  # check LABEL WANT PROTO TARGET
  local label=$1 want=$2 proto=$3 target=$4
  phone "$proto" --check --json 0 "$target" >"$T/check.json" 2>&1 || true
  local got
  got=$(json_field "$T/check.json" check error)
  if [ "$got" = "$want" ]; then ok "$label: $got"; else fail "$label: got '$got' want '$want' ($(cat "$T/check.json"))"; fi
}
check "refused port" "主机拒绝连接（端口 8080 未开放，主机可能仍在待机或刚唤醒中）" tcp 10.77.0.5:8080
check "port not allowed" "不允许连接的目标地址或端口" tcp 10.77.0.5:8081
check "routable private network outside the LAN" "不允许连接的目标地址或端口" tcp 10.200.0.2:80
check "UDP port not allowed" "不允许连接的目标地址或 UDP 端口" udp 10.77.0.5:7778
check "UDP outside the LAN" "不允许连接的目标地址或 UDP 端口" udp 10.200.0.2:7777
check "bad UDP address" "无效 IPv4 目标地址：10.77.0.300" udp 10.77.0.300:7777
if phone tcp --check --json 0 10.77.0.5:22 >"$T/check.json" 2>&1 && [ "$(json_field "$T/check.json" check ok)" = true ]; then
  ok "allowed LAN target: reachable"
else
  fail "10.77.0.5:22 check: $(cat "$T/check.json")"
fi
grep -q "代连主机 TCP 10.77.0.5:8080 失败：主机拒绝连接" "$T/cfg/"*.log 2>/dev/null || grep -rq "代连主机 TCP 10.77.0.5:8080 失败" "$T/home" "$T/cfg" 2>/dev/null &&
  ok "the refused connect is in the relay's log" || echo "note: log line not found in the log files"

step "50 MiB over a TCP bridge (python3 -m http.server on the LAN host)"
start_forward http tcp 18080 10.77.0.5:80 || fail "tcp forward did not start"
t0=$(date +%s.%N)
if ip netns exec "$PH" curl -fsS --max-time 60 -o "$T/got.bin" http://127.0.0.1:18080/big.bin; then
  t1=$(date +%s.%N)
  got_sum=$(sha256sum <"$T/got.bin" | cut -d' ' -f1)
  if [ "$got_sum" = "$want_sum" ]; then
    ok "50 MiB byte-identical (sha256 $got_sum) in $(py "print(round($t1 - $t0, 2))") s, $(py "print(round(50 * 1.048576 / ($t1 - $t0), 1))") MB/s"
  else
    fail "checksum differs: $got_sum vs $want_sum"
  fi
else
  fail "curl through the bridge failed"
fi
rm -f "$T/got.bin"

step "TCP echo: the LAN side's close reaches the phone"
start_forward echo tcp 10022 10.77.0.5:22 || fail "echo forward did not start"
if ip netns exec "$PH" python3 "$SVC" tcp-echo 10022 >"$T/tcp-echo.json"; then
  ok "echoed, and the service's close arrived: $(cat "$T/tcp-echo.json")"
else
  fail "tcp echo: $(cat "$T/tcp-echo.json")"
fi
wait_for 3 grep -q '"by":"relay"' "$T/echo.jsonl" && ok "ombrix-phone saw the relay's close" || fail "no close from the relay: $(cat "$T/echo.jsonl")"

step "the phone's close ends the LAN connection"
closed_before=$(grep -c closed "$T/echo.log" || true)
ip netns exec "$PH" python3 -c "
import socket; c = socket.create_connection(('127.0.0.1', 10022)); c.sendall(b'x'); c.recv(1); c.close()"
if wait_for 2 sh -c "[ \$(grep -c closed '$T/echo.log') -gt $closed_before ]"; then
  ok "the LAN service saw its connection end"
else
  fail "the LAN connection stayed open after the phone's close"
fi

step "200 open/close cycles leave no descriptor or thread behind"
fds0=$(fds)
threads0=$(threads)
if ip netns exec "$PH" python3 "$SVC" cycles 10022 200 >"$T/cycles.json"; then
  ok "$(cat "$T/cycles.json")"
else
  fail "cycles: $(cat "$T/cycles.json")"
fi
settled() { [ "$(fds)" -le "$fds0" ] && [ "$(threads)" -le "$threads0" ]; }
if wait_for 5 settled; then
  ok "descriptors $(fds) (before $fds0), threads $(threads) (before $threads0)"
else
  fail "descriptors $(fds) (before $fds0), threads $(threads) (before $threads0)"
fi
kill -TERM "$http_PID" "$echo_PID" 2>/dev/null || true
wait "$http_PID" "$echo_PID" 2>/dev/null || true

step "UDP: 10 000 datagrams echoed in content"
start_forward udp udp 17777 10.77.0.5:7777 || fail "udp forward did not start"
if ip netns exec "$PH" python3 "$SVC" udp-exchange 17777 10000 >"$T/udp.json"; then
  ok "$(cat "$T/udp.json")"
else
  fail "udp exchange: $(cat "$T/udp.json")"
fi
kill -TERM "$udp_PID" 2>/dev/null || true
wait "$udp_PID" 2>/dev/null || true

# Long after the relay's start-up scan of the LAN subnet (whose failed
# neighbour lookups would use up the kernel's ICMP error budget at once).
step "unreachable host"
phone tcp --check --json 0 10.77.0.99:80 >"$T/check.json" 2>&1 || true
unreach=$(json_field "$T/check.json" check error)
case "$unreach" in
  家庭局域网内暂时联系不上主机（*）) ok "unreachable host: $unreach" ;;
  *) fail "unreachable host: $(cat "$T/check.json")" ;;
esac

step "backpressure: a LAN service that stops reading"
rss0=$(rss_kib)
start_forward sink tcp 19000 10.77.0.5:9000 || fail "sink forward did not start"
ip netns exec "$PH" timeout 40 python3 "$SVC" push 19000 $((256 * 1024 * 1024)) >"$T/push.json" || true
rss1=$(rss_kib)
if py "import json,sys; j=json.load(open('$T/push.json')); sys.exit(0 if j['closed'] and j['sent'] < 64*1024*1024 else 1)"; then
  ok "the relay closed the bridge: $(cat "$T/push.json"); relay RSS ${rss0} -> ${rss1} KiB"
else
  fail "push: $(cat "$T/push.json")"
fi
if [ "$rss1" -lt $((rss0 + 32 * 1024)) ]; then ok "relay RSS grew $(((rss1 - rss0) / 1024)) MiB (bound 32)"; else fail "relay RSS grew from $rss0 to $rss1 KiB"; fi
grep -rq "待写入数据超过 4 MiB" "$T/cfg" "$T/home" 2>/dev/null && ok "the overflow is logged" || echo "note: overflow log line not found in the log files"
wait_for 3 grep -q '"by":"relay"' "$T/sink.jsonl" && ok "ombrix-phone saw the relay's close" || fail "no close for the overflowing bridge"
kill -TERM "$sink_PID" 2>/dev/null || true
wait "$sink_PID" 2>/dev/null || true

step "backpressure: a phone that stops reading stalls the relay's reader"
start_forward src tcp 19090 10.77.0.5:9090 || fail "source forward did not start"
rss0=$(rss_kib)
ip netns exec "$PH" python3 "$SVC" hold 19090 6 &
hold_pid=$!
sleep 3
c1=$(cat "$T/source.count")
r1=$(rss_kib)
sleep 2
c2=$(cat "$T/source.count")
r2=$(rss_kib)
wait "$hold_pid" || true
# The service's socket buffers fill, then its count stops: the relay reads
# no further than the window allows.
if [ "$c2" -eq "$c1" ] && [ "$c2" -lt $((64 * 1024 * 1024)) ]; then
  ok "the LAN service is stalled at $c2 bytes sent (unchanged for 2 s); relay RSS $rss0 -> $r1 -> $r2 KiB"
else
  fail "the LAN service kept sending: $c1 -> $c2 bytes"
fi
if [ "$r2" -le $((r1 + 1024)) ]; then ok "relay RSS flat while stalled"; else fail "relay RSS grew while stalled: $r1 -> $r2 KiB"; fi
kill -TERM "$src_PID" 2>/dev/null || true
wait "$src_PID" 2>/dev/null || true

netns_finish
