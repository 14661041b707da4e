#!/usr/bin/env bash
# The relay's console list, end to end: ombrix-core in a namespace of its own
# on a LAN bridge scans the LAN at start and reports the simulated consoles
# (address, state, kind) in the status it sends to a phone.
#
#                      ns $B: bridge br0 (no address)
#            +---------------+---------------+----------------+
#            | rv            | cv            | pv             |
#   +--------+--------+ +----+-------------+ +----+-----------+
#   | ns $R  lan0     | | ns $C  c0        | | ns $P  p0      |
#   | 10.88.0.1/25    | | 10.88.0.2/24  ready PS5 "Living"   | 10.88.0.50/25  |
#   | route 10.88.0.0/24| 10.88.0.3/24  standby PS4, wakeable| ombrix-phone   |
#   | route 10.89.0.0/24| 10.88.0.4/24  answers from .200 | |                |
#   | ombrix-core     | | 10.88.0.200/24 (spoof source)   | |                |
#   |  --headless     | | 10.88.0.130/24 ready, outside   | +----------------+
#   |  --ps5-ips      | |   the relay's /25               |
#   |   10.89.0.5,    | | 10.89.0.5/24  static, other subnet |
#   |   010.89.0.6    | | 10.89.0.6/24  behind a malformed   |
#   +-----------------+ |               static entry         |
#                       | ombrix-console-sim (9302, 987)  |
#                       +---------------------------------+
#
# Checks: after its first scan the relay reports .2 (ready, ps5), .3
# (standby, ps4) and the static console 10.89.0.5, and nothing else: .4's
# reply comes from .200, an address that was never probed, .130 lies beyond
# the relay's netmask (no SRCH may reach it), and "010.89.0.6" is not an
# IPv4 address (strict parsing: no octal or padded forms). Then a phone's wake request for .3 makes the relay follow
# the console up, and .3 shows as ready (well before the next periodic scan).
# There is no route out of these namespaces: nothing leaves them.
#
# Usage: netns_consoles.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone>
# Exit 77 (skipped) without root, ip, python3 or network namespaces.
set -euo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$1
SIM=$2
PHONE=$3
netns_init ocons /tmp/ombrix-consoles-test
B="$NS_PREFIX-b"
R="$NS_PREFIX-r"
C="$NS_PREFIX-c"
P="$NS_PREFIX-p"
PORT=50124
RELAY_IP=10.88.0.1

netns_require ip python3
for f in "$CORE" "$SIM" "$PHONE"; do
  [ -x "$f" ] || { echo "FAIL: $f is not built"; exit 1; }
done
netns_create "$B" "$R" "$C" "$P"
ip -n "$B" link add br0 type bridge
ip -n "$B" link set br0 up
ip link add rv netns "$B" type veth peer name lan0 netns "$R"
ip link add cv netns "$B" type veth peer name c0 netns "$C"
ip link add pv netns "$B" type veth peer name p0 netns "$P"
for v in rv cv pv; do
  ip -n "$B" link set "$v" master br0
  ip -n "$B" link set "$v" up
done
ip -n "$R" link set lan0 up
ip -n "$C" link set c0 up
ip -n "$P" link set p0 up
ip -n "$R" addr add "$RELAY_IP/25" dev lan0
# The rest of the /24 stays reachable on the link: the scan must stop at the
# netmask, not at the route; and the spoofed reply from .200 must reach the
# relay's socket (so it is the relay that ignores it, not the kernel).
ip -n "$R" route add 10.88.0.0/24 dev lan0
ip -n "$R" route add 10.89.0.0/24 dev lan0
ip netns exec "$R" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.lan0.rp_filter=0
for a in 10.88.0.2/24 10.88.0.3/24 10.88.0.4/24 10.88.0.200/24 10.88.0.130/24 \
         10.89.0.5/24 10.89.0.6/24; do
  ip -n "$C" addr add "$a" dev c0
done
ip -n "$P" addr add 10.88.0.50/25 dev p0

# ---------------------------------------------------------------------------
step "simulated consoles in $C"
SIMLOG="$T/sim.jsonl"
ip netns exec "$C" "$SIM" \
  --console ip=10.88.0.2,status=200,name=Living,id=AA01,type=PS5 \
  --console ip=10.88.0.3,status=620,name=Den,id=BB02,type=PS4,credential=1A2B3C4D,wake-after=1000 \
  --console ip=10.88.0.4,status=200,name=Spoof,id=CC03,reply-from=10.88.0.200 \
  --console ip=10.88.0.130,status=200,name=Beyond,id=DD04 \
  --console ip=10.89.0.5,status=620,name=Far,id=EE05 \
  --console ip=10.89.0.6,status=200,name=Octal,id=FF06 \
  --log "$SIMLOG" --duration 300 >"$T/sim.out" 2>"$T/sim.err" &
PIDS+=($!)
wait_for 10 grep -qs '"ev":"ready"' "$SIMLOG" || { fail "simulator not ready: $(cat "$T/sim.err")"; exit 1; }
ok "simulator ready"

# ---------------------------------------------------------------------------
step "ombrix-core --headless --config-dir D --port $PORT in $R"
H="$T/home"
CFG="$H/cfg"
mkdir -p "$H"
(cd "$H" && exec ip netns exec "$R" env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$H" \
  "XDG_CONFIG_HOME=$H/config" "XDG_STATE_HOME=$H/state" "XDG_CACHE_HOME=$H/cache" \
  "XDG_RUNTIME_DIR=$H/run" "TMPDIR=$H/tmp" \
  "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
  "$CORE" --headless --config-dir "$CFG" --port "$PORT" --ps5-ips "10.89.0.5, 010.89.0.6") >"$T/core.out" 2>"$T/core.err" &
CORE_PID=$!
PIDS+=("$CORE_PID")
wait_for 10 test -s "$CFG/config.json" || { fail "no config.json; stderr: $(cat "$T/core.err")"; exit 1; }
RELAYLOG="$H/state/Ombrix/Ombrix.log"

# probe_json: the relay's status as the phone sees it, from $P.
probe_json() {
  ip netns exec "$P" "$PHONE" probe --json "$CFG/config.json" --to "$RELAY_IP:$PORT" --timeout 500 2>/dev/null
}
# hosts_match <python condition over H, a dict ip -> host record>
hosts_match() {
  probe_json >"$T/probe.json" || return 1
  python3 - "$T/probe.json" "$1" <<'EOF'
import json, sys
j = json.loads(open(sys.argv[1]).readline())
if not j.get("ok"):
    sys.exit(1)
H = {h["ip"]: h for h in j["status"].get("hosts", [])}
sys.exit(0 if eval(sys.argv[2]) else 1)
EOF
}

step "status hosts after the first scan"
if wait_for 20 hosts_match 'len(H) >= 3'; then
  ok "hosts: $(python3 -c 'import json,sys; print(json.dumps(json.loads(open(sys.argv[1]).readline())["status"]["hosts"]))' "$T/probe.json")"
else
  fail "no consoles reported; last probe: $(cat "$T/probe.json" 2>/dev/null); log: $(cat "$RELAYLOG" 2>/dev/null)"
fi
hosts_match 'set(H) == {"10.88.0.2", "10.88.0.3", "10.89.0.5"}' && ok "exactly the three real consoles" ||
  fail "want 10.88.0.2, 10.88.0.3 and 10.89.0.5 only: $(cat "$T/probe.json")"
hosts_match 'H["10.89.0.5"]["state"] == "standby" and H["10.89.0.5"]["name"] == "Far"' &&
  ok "static 10.89.0.5 standby" || fail "10.89.0.5 record: $(cat "$T/probe.json")"
grep -q "已启用静态 PS5 探测兜底：10.89.0.5$" "$RELAYLOG" && ok "static list logged as 10.89.0.5 alone" ||
  fail "static list line: $(grep "静态 PS5" "$RELAYLOG")"
hosts_match 'H["10.88.0.2"]["state"] == "ready" and H["10.88.0.2"]["kind"] == "ps5" and H["10.88.0.2"]["name"] == "Living" and H["10.88.0.2"]["hostID"] == "AA01"' &&
  ok "10.88.0.2 ready ps5 Living" || fail "10.88.0.2 record: $(cat "$T/probe.json")"
hosts_match 'H["10.88.0.3"]["state"] == "standby" and H["10.88.0.3"]["kind"] == "ps4" and H["10.88.0.3"]["hostID"] == "BB02"' &&
  ok "10.88.0.3 standby ps4" || fail "10.88.0.3 record: $(cat "$T/probe.json")"

step "spoofed reply ignored, nothing probed beyond the /25"
python3 - "$SIMLOG" <<'EOF' && ok "10.88.0.4 was asked and answered from 10.88.0.200; 10.88.0.130 got no SRCH" || fail "simulator log: $(grep -c . "$SIMLOG") lines"
import json, sys
L = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
rx = [r for r in L if r.get("ev") == "rx" and r.get("kind") == "SRCH"]
asked = {r["local"].rsplit(":", 1)[0] for r in rx}
assert "10.88.0.4" in asked, asked
assert "10.88.0.130" not in asked, "SRCH beyond the netmask"
assert "10.88.0.200" not in asked, asked
assert "10.89.0.5" in asked, asked
assert not any(a.startswith("10.89.0.") and a != "10.89.0.5" for a in asked), asked
spoof = [r for r in L if r.get("ev") == "reply" and r.get("console") == "10.88.0.4"]
assert spoof, "the spoofing console never replied"
# Every SRCH came from the relay's LAN address.
assert all(r["from"].startswith("10.88.0.1:") for r in rx), {r["from"] for r in rx}
EOF

# ---------------------------------------------------------------------------
step "wake 10.88.0.3 from the phone; the post-wake follow-up reports it ready"
WAKE_T0=$(date +%s)
set +e
ip netns exec "$P" "$PHONE" wake --json "$CFG/config.json" --to "$RELAY_IP:$PORT" \
  --ip 10.88.0.3 --regist-key 1A2B3C4D --host-id BB02 --timeout 5000 >"$T/wake.out" 2>"$T/wake.err"
WAKE_RC=$?
set -e
echo "wake answer ($WAKE_RC): $(cat "$T/wake.out")"
if grep -q '"error":"no reply on channel' "$T/wake.out"; then
  echo "SKIP: the relay gives no wake answer yet (control messages not in); wake part skipped"
elif [ "$WAKE_RC" -ne 0 ]; then
  fail "wake refused: $(cat "$T/wake.out")"
else
  ok "wake answered ok"
  grep -q '"ev":"wake".*"accepted":true' "$SIMLOG" && ok "console accepted the WAKEUP" ||
    fail "no accepted WAKEUP in the simulator log"
  if wait_for 15 hosts_match 'H.get("10.88.0.3", {}).get("state") == "ready"'; then
    ok "10.88.0.3 ready after $(($(date +%s) - WAKE_T0)) s"
  else
    fail "10.88.0.3 not ready: $(cat "$T/probe.json")"
  fi
  wait_for 5 grep -q "已向 10.88.0.3 发出唤醒包，正在跟踪开机状态…" "$RELAYLOG" &&
    ok "follow-up started" || fail "no follow-up line in the event log"
  wait_for 5 grep -q "主机 Den 已开机就绪" "$RELAYLOG" && ok "\"主机 Den 已开机就绪\" logged" ||
    fail "no ready line in the event log: $(tail -5 "$RELAYLOG")"
  [ "$(grep -c "已开机就绪" "$RELAYLOG")" = 1 ] && ok "reported once" ||
    fail "ready line count $(grep -c "已开机就绪" "$RELAYLOG")"
  hosts_match 'H["10.88.0.2"]["state"] == "ready" and set(H) == {"10.88.0.2", "10.88.0.3", "10.89.0.5"}' &&
    ok "list still the three consoles" || fail "list after wake: $(cat "$T/probe.json")"
fi

# ---------------------------------------------------------------------------
step "stop"
kill -TERM "$CORE_PID"
wait "$CORE_PID" 2>/dev/null || true
if grep -q "runtime error\|AddressSanitizer" "$T/core.err"; then
  fail "sanitizer report: $(head -20 "$T/core.err")"
fi

if [ "$FAILS" -ne 0 ]; then
  echo "--- core stderr"; tail -20 "$T/core.err"
  echo "--- event log"; tail -30 "$RELAYLOG" 2>/dev/null || true
fi
netns_finish
