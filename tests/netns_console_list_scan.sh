#!/usr/bin/env bash
# Consoles are found promptly and never scanned for during a stream:
#   1. the relay's first scan runs at once after start;
#   2. a console that comes on after the relay knows another one is listed
#      within 15 s without any phone session (the run's 10 s scan cadence);
#   3. the same while phone sessions without a stream exist, within 15 s of
#      a phone's one console-list request (the relay sends it a second list);
#   4. what one full scan costs (datagrams, ARP requests, time), and that
#      while a console stream is open no discovery datagram reaches the
#      consoles' side, over a stream that spans several scan opportunities
#      (a 1 s maintenance tick shortens the cadence to 1 s), while scans run
#      before and after it.
# ombrix-core runs in a namespace of its own; nothing leaves the namespaces.
#
#   ns $R: lan0 10.87.0.1/24, ombrix-core, ombrix-phone --veth-- ns $C: c0 10.87.0.2 (A), .3 (B), .4 (D)
#
# Usage: netns_console_list_scan.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone>
set -uo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(readlink -f "$1")
SIM=$(readlink -f "$2")
PHONE=$(readlink -f "$3")
netns_init olist /tmp/ombrix-list-scan
R="$NS_PREFIX-r"
C="$NS_PREFIX-c"
netns_require ip nft python3
netns_create "$R" "$C"
ip link add lan0 netns "$R" type veth peer name c0 netns "$C"
ip -n "$R" addr add 10.87.0.1/24 dev lan0
for a in 2 3 4; do ip -n "$C" addr add 10.87.0.$a/24 dev c0; done
ip -n "$R" link set lan0 up
ip -n "$C" link set c0 up
PORT=49311
CFG="$T/cfg"
mkdir -p "$T/home"

now() { date +%s.%N; }
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$(now)"; }
CORE_PID=
# start_core [ENV=VALUE...]: ombrix-core in $R (a fresh ready file).
start_core() {
  rm -f "$T/ready.json"
  (cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
    XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" "$@" \
    ip netns exec "$R" "$CORE" --headless --config-dir "$CFG" --bind-interface lan0 --port "$PORT" \
    --max-sessions 4 --ready-file "$T/ready.json" --stun-servers 10.87.0.1:3478) >>"$T/core.out" 2>>"$T/core.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
  wait_for 10 sh -c "[ -s '$T/ready.json' ] && ip netns exec $R ss -Huln 'sport = :$PORT' | grep -q ." ||
    { fail "relay did not start: $(cat "$T/core.err")"; netns_finish; }
}
stop_core() {
  kill -TERM "$CORE_PID" 2>/dev/null
  wait "$CORE_PID" 2>/dev/null
}
# known IP: the relay's snapshot lists IP (read over the console API on the
# relay namespace's loopback; no phone session involved). Leaves the
# session count in $T/sessions.
known() {
  ip netns exec "$R" python3 - "$T/ready.json" "$1" >"$T/sessions" 2>/dev/null <<'PY'
import json, sys, urllib.request
r = json.load(open(sys.argv[1]))
with urllib.request.urlopen(f"http://127.0.0.1:{r['port']}/api/state?token={r['token']}", timeout=5) as resp:
    s = json.loads(resp.read())
print(s["activeSessionCount"])
sys.exit(0 if any(h.get("ip") == sys.argv[2] for h in s["discoveredHosts"]) else 1)
PY
}
# console NAME IP [ARGS...]: a simulated console in $C.
console() {
  local name=$1 ip=$2
  shift 2
  ip netns exec "$C" "$SIM" --console "ip=$ip,status=620,name=$name" --log "$T/sim$name.jsonl" "$@" \
    >"$T/sim$name.out" 2>&1 &
  PIDS+=($!)
  wait_for 5 grep -qs '"ev":"ready"' "$T/sim$name.jsonl" || fail "simulator $name did not start"
}

step "console A, then the relay: the first scan runs at once"
console Alpha 10.87.0.2 --stream 10.87.0.2:9296 --bitrate-kbps 2000
T0=$(now)
start_core
if wait_for 10 known 10.87.0.2; then ok "console A listed $(since "$T0") s after start"; else
  fail "console A not listed after start"; fi

step "console B comes on, no phone session: listed within 15 s"
sleep 1
T1=$(now)
console Bravo 10.87.0.3
if wait_for 15 known 10.87.0.3; then
  ok "console B listed $(since "$T1") s after it came on"
  [ "$(cat "$T/sessions")" = 0 ] && ok "no phone session meanwhile" || fail "sessions: $(cat "$T/sessions")"
else
  fail "console B not listed within 15 s without a session"
fi

step "a phone session without a stream asks once; console D comes on: listed within 15 s of the request"
# Another phone holds a session without a stream as well.
ip netns exec "$R" "$PHONE" ping --count 300 --interval 100 --to "10.87.0.1:$PORT" "$CFG/config.json" \
  >"$T/ping.out" 2>"$T/ping.err" &
HELD=$!
PIDS+=("$HELD")
held() { known 0.0.0.0; [ "$(cat "$T/sessions")" -ge 1 ] 2>/dev/null; }
if wait_for 5 held; then ok "a session is held (ombrix-phone ping)"; else
  fail "no held session: $(cat "$T/ping.err")"; fi
console Delta 10.87.0.4
# One request; the session stays and prints every later list the relay
# sends (the second list message of the request's scan, or of the next scan).
T2=$(now)
ip netns exec "$R" "$PHONE" list --follow 16 --to "10.87.0.1:$PORT" "$CFG/config.json" \
  >"$T/follow.out" 2>"$T/follow.err" &
FOLLOW=$!
PIDS+=("$FOLLOW")
if wait_for 15 grep -q "^10.87.0.4 " "$T/follow.out"; then
  ok "console D sent to the phone $(since "$T2") s after its one list request ($(grep -c '^--' "$T/follow.out") later list(s))"
else
  fail "console D not sent within 15 s of the request: $(cat "$T/follow.out" "$T/follow.err")"
fi
grep -q "^10.87.0.2 " "$T/follow.out" && grep -q "^10.87.0.3 " "$T/follow.out" && ok "consoles A and B listed too" ||
  fail "consoles missing: $(cat "$T/follow.out")"
kill -TERM "$FOLLOW" "$HELD" 2>/dev/null
wait "$FOLLOW" "$HELD" 2>/dev/null

step "a 1 s maintenance tick: what a scan costs, and none during a stream"
stop_core
# Relay side: every discovery datagram the relay sends, and those to one
# address where nothing answers (two a scan: its two send cycles). Console
# side: what arrives from the relay on the discovery ports, and the ARP
# requests a scan's unanswered addresses cause.
ip netns exec "$R" nft -f - <<'NFT'
table inet ombrix_scan_out {
  counter srch { }
  counter absent { }
  chain out {
    type filter hook output priority -10; policy accept;
    udp dport { 987, 9302 } counter name srch
    ip daddr 10.87.0.200 udp dport { 987, 9302 } counter name absent
  }
}
NFT
ip netns exec "$C" nft -f - <<'NFT'
table inet ombrix_scan_in {
  counter disc { }
  chain in {
    type filter hook input priority -10; policy accept;
    ip saddr 10.87.0.1 udp dport { 987, 9302 } counter name disc
  }
}
table arp ombrix_scan_arp {
  counter req { }
  chain in { type filter hook input priority -10; policy accept; arp operation request counter name req; }
}
NFT
cnt() { ip netns exec "$1" nft list counter "$2" "$3" "$4" | awk '/packets/ {print $2}' | grep . || echo 0; }
start_core OMBRIX_MAINTENANCE_TICK_MS=1000
sleep 2  # the start's own scan
o0=$(cnt "$R" inet ombrix_scan_out srch); x0=$(cnt "$R" inet ombrix_scan_out absent)
q0=$(cnt "$C" arp ombrix_scan_arp req); n0=$(grep -c '"kind":"SRCH"' "$T/simAlpha.jsonl")
sleep 6
o1=$(cnt "$R" inet ombrix_scan_out srch); x1=$(cnt "$R" inet ombrix_scan_out absent)
q1=$(cnt "$C" arp ombrix_scan_arp req)
scans=$(((x1 - x0) / 2))
if [ "$scans" -ge 2 ]; then
  ok "idle: $scans scans in 6 s, each about $(((o1 - o0) / scans)) discovery datagrams (60 bytes) and $(((q1 - q0) / scans)) ARP requests"
  # A scan's searches at console A: the two send cycles 0.35 s apart, then
  # after the 1.2 s window the round-trip probe that ends it.
  python3 - "$T/simAlpha.jsonl" "$n0" <<'PY'
import json, sys
t = [json.loads(l)["t_ns"] / 1e9 for l in open(sys.argv[1]) if '"kind":"SRCH"' in l][int(sys.argv[2]):]
spans = [t[i + 2] - t[i] for i in range(len(t) - 2)
         if 0.25 < t[i + 1] - t[i] < 0.6 and 1.0 < t[i + 2] - t[i + 1] < 2.0]
if spans:
    print(f"ok: a scan takes {min(spans):.2f}-{max(spans):.2f} s (first search to the round-trip probe at console A)")
else:
    print("FAIL: no whole scan seen at console A")
    sys.exit(1)
PY
  [ $? = 0 ] || FAILS=$((FAILS + 1))
else
  fail "idle: only $scans scans in 6 s with a 1 s tick"
fi

ip netns exec "$R" "$PHONE" stream --json --to "10.87.0.1:$PORT" --ip 10.87.0.2 --seconds 7 "$CFG/config.json" \
  >"$T/stream.out" 2>"$T/stream.err" &
SP=$!
PIDS+=("$SP")
# From the open answer on (a scan under way stops when the stream opens;
# 0.2 s for what was already on the wire).
if wait_for 10 grep -qs '"type":"open","ok":true' "$T/stream.out"; then ok "the stream to console A is open"; else
  fail "no stream: $(cat "$T/stream.err")"; fi
sleep 0.2
d0=$(cnt "$C" inet ombrix_scan_in disc)
sleep 5
d1=$(cnt "$C" inet ombrix_scan_in disc)
grep -qs '"type":"second"' "$T/stream.out" && ok "media flows to the phone" || fail "no media: $(cat "$T/stream.err")"
during=$((d1 - d0))
if [ "$during" = 0 ]; then ok "no discovery datagram at the consoles during 5 s of the stream (5 scan opportunities)"; else
  fail "$during discovery datagrams reached the consoles during the stream"; fi
wait "$SP"
SRC=$?
[ "$SRC" = 0 ] && ok "the stream ended cleanly" || fail "stream exit $SRC: $(tail -2 "$T/stream.err")"
d2=$(cnt "$C" inet ombrix_scan_in disc)
if wait_for 6 sh -c "[ \$(ip netns exec $C nft list counter inet ombrix_scan_in disc | awk '/packets/ {print \$2}') -gt $d2 ]"; then
  ok "scans resume once the stream has ended"; else fail "no scan after the stream"; fi
stop_core

netns_finish
