#!/usr/bin/env bash
# ombrix-phone's diagnosis against a relay and a simulated console, in two
# network namespaces of this test's own (the README's recipe):
#
#   +--------------------------------+  veth  +--------------------------------+
#   | ns $R: ombrix-core, ombrix-phone|--------| ns $C: ombrix-console-sim      |
#   |   lan0 10.99.0.1/24             |        |   con0 10.99.0.2/24 standby PS5|
#   +--------------------------------+        +--------------------------------+
#
# Checks: an option error exits 2 with the usage; a probe to a port where
# nothing listens says so (ICMP port unreachable) and one to a silent
# address says "no answer"; wake --wait-ready follows the console to
# ready; a stream whose relay goes away ends with an error (exit 1), and the
# simulator stops streaming to the relay's socket once it is gone.
#
# Usage: netns_phone_tools.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone>
# Exit 77 (skipped) without root, ip, python3 or network namespaces.
set -euo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(realpath "$1")
SIM=$(realpath "$2")
PHONE=$(realpath "$3")
netns_init ophone /tmp/ombrix-phone-tools
R="$NS_PREFIX-r"
C="$NS_PREFIX-c"
netns_require ip python3
netns_create "$R" "$C"
ip link add lan0 netns "$R" type veth peer name con0 netns "$C"
ip -n "$R" addr add 10.99.0.1/24 dev lan0
ip -n "$C" addr add 10.99.0.2/24 dev con0
ip -n "$R" link set lan0 up
ip -n "$C" link set con0 up
CFG="$T/cfg"
SIMLOG="$T/sim.jsonl"
PORT=49295

step "simulated console and relay"
ip netns exec "$C" "$SIM" --console ip=10.99.0.2,status=620,name=Demo,credential=1A2B3C4D,wake-after=1500 \
  --stream 10.99.0.2:9296 --bitrate-kbps 4000 --log "$SIMLOG" >"$T/sim.out" 2>&1 &
PIDS+=($!)
mkdir -p "$T/home"
(cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
  XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" \
  ip netns exec "$R" "$CORE" --headless --config-dir "$CFG" --bind-interface lan0 --ps5-ips 10.99.0.2 \
  --port "$PORT") >"$T/core.out" 2>"$T/core.err" &
CORE_PID=$!
PIDS+=($CORE_PID)
relay_up() { [ -s "$CFG/config.json" ] && udp_bound "$R" "$PORT"; }
if wait_for 10 relay_up; then ok "relay bound UDP $PORT"; else cat "$T/core.err"; fail "relay did not start"; exit 1; fi

# phone OUT ARGS...: ombrix-phone in the relay's namespace; RC = its status.
phone() {
  local out=$1
  shift
  RC=0
  ip netns exec "$R" "$PHONE" "$@" "$CFG/config.json" >"$out.out" 2>"$out.err" || RC=$?
}

step "option errors exit 2 with a message and the usage"
phone "$T/opt" ping --count abc --to "10.99.0.1:$PORT"
[ "$RC" = 2 ] && grep -q -- '--count wants a number' "$T/opt.err" && grep -q -- '--interval MS' "$T/opt.err" &&
  ok "a bad number" || fail "bad number: $RC $(cat "$T/opt.err")"
phone "$T/opt2" probe --bogus --to "10.99.0.1:$PORT"
[ "$RC" = 2 ] && grep -q 'unknown option --bogus for probe' "$T/opt2.err" && ok "an unknown option" ||
  fail "unknown option: $RC $(cat "$T/opt2.err")"

step "nothing listening versus no answer"
phone "$T/refused" probe --json --to "10.99.0.1:$((PORT + 1))" --timeout 2000
if [ "$RC" = 1 ] && python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); assert r["type"]=="error" and r["reason"]=="refused" and "nothing is listening" in r["error"], r' "$T/refused.out"; then
  ok "closed port: refused, told at once"
else
  fail "closed port: $RC $(cat "$T/refused.out" "$T/refused.err")"
fi
# A socket that takes datagrams and never answers: the simulator's stream
# port (a probe is no uplink it streams for; it only logs it).
phone "$T/silent" probe --json --to 10.99.0.2:9296 --timeout 300
if [ "$RC" = 1 ] && python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); assert r["reason"]=="no-answer" and "no answer to 2 attempts of 300 ms" in r["error"], r' "$T/silent.out"; then
  ok "silent socket: no answer"
else
  fail "silent socket: $RC $(cat "$T/silent.out" "$T/silent.err")"
fi

step "wake --wait-ready follows the console to ready"
phone "$T/wake" wake --json --to "10.99.0.1:$PORT" --ip 10.99.0.2 --regist-key 3141324233433444 --wait-ready 20
cat "$T/wake.out"
if [ "$RC" = 0 ] && python3 - "$T/wake.out" <<'PYEOF'; then
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert [l["type"] for l in lines] == ["wake", "ready"], lines
assert lines[0]["ok"] and lines[1]["ip"] == "10.99.0.2", lines
PYEOF
  ok "wake answered, then ready"
else
  fail "wake --wait-ready: $RC $(cat "$T/wake.err")"
fi
# The key went as the hex of its ASCII text; the console got the key's own
# credential (0x1A2B3C4D = 439041101) and accepted it.
grep -q '"ev":"wake".*"credential":"439041101".*"accepted":true' "$SIMLOG" &&
  ok "the hex-of-ASCII key woke the console with the key's credential" || fail "no accepted WAKEUP with 439041101"

step "a stream whose relay goes away ends with an error"
ip netns exec "$R" "$PHONE" stream --json --to "10.99.0.1:$PORT" --ip 10.99.0.2 --seconds 20 --silence-limit 2 \
  "$CFG/config.json" >"$T/stream.out" 2>"$T/stream.err" &
SP=$!
wait_for 10 grep -qs '"type":"second"' "$T/stream.out" || true
# The probe of the silent socket above made a peer of its own; count anew.
gone_before=$(grep -c '"ev":"peer-gone"' "$SIMLOG" || true)
kill -TERM "$CORE_PID" 2>/dev/null || true
SRC=0
wait "$SP" || SRC=$?
tail -3 "$T/stream.out"
if [ "$SRC" = 1 ] && python3 - "$T/stream.out" <<'PYEOF'; then
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert all("type" in l for l in lines), lines
assert lines[-1]["type"] == "error" and lines[-1]["reason"] == "silent", lines[-1]
assert "the session went silent" in lines[-1]["error"], lines[-1]
assert any(l["type"] == "total" and l.get("silent") for l in lines), lines
PYEOF
  ok "exit 1 with a silent-session error, not a clean total"
else
  fail "stream after the relay went away: status $SRC $(cat "$T/stream.err")"
fi
gone_more() { [ "$(grep -c '"ev":"peer-gone"' "$SIMLOG" || true)" -gt "$gone_before" ]; }
if wait_for 5 gone_more; then
  ok "the simulator dropped the gone relay socket: $(grep '"ev":"peer-gone"' "$SIMLOG" | tail -1)"
else
  fail "the simulator kept streaming to a gone peer"
fi

netns_finish
