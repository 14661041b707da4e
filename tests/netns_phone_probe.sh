#!/usr/bin/env bash
# ombrix-phone against a running ombrix-core: the phone reads the relay's
# config.json (as a paired phone holds its secret), probes the relay's LAN
# address and prints the relay's name, port and capabilities, as text and as
# JSON; a phone with a wrong secret gets nothing back. The relay reaches out
# (scans, STUN, UPnP, signaling), so it runs in a namespace of its own whose
# only link is a veth pair to the phone's namespace:
#
#   +--------------------------------+        +-------------------------------+
#   | ns $NS (ombrix-core)           |        | ns $NS-phone (ombrix-phone)   |
#   |   lo up                        |  veth  |   lo up                       |
#   |   relay0 192.168.78.1/24 ------+--------+-- phone0 192.168.78.2/24      |
#   |          2001:db8:78::1/64     |        |          2001:db8:78::2/64    |
#   |   UDP $PORT (IPv4 and IPv6)    |        |                               |
#   +--------------------------------+        +-------------------------------+
#
# Usage: netns_phone_probe.sh <path to ombrix-core> <path to ombrix-phone>
# Exit 77 (skipped) without root or network namespaces.
set -euo pipefail

CORE=$(realpath "$1")
PHONE=$(realpath "$2")
NS="ombrix-probe-$$"
PHONENS="$NS-phone"
RELAY_IP=192.168.78.1
RELAY_IP6=2001:db8:78::1
PORT=50211
T=$(mktemp -d /tmp/ombrix-phone-probe.XXXXXX)
PIDS=()
FAILS=0

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*"; FAILS=$((FAILS + 1)); }
ok() { printf 'ok: %s\n' "$*"; }

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  ip netns del "$PHONENS" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v ss >/dev/null ||
  ! command -v python3 >/dev/null; then
  echo "skipped: needs root, ip, ss and python3"
  exit 77
fi
if ! ip netns add "$NS" 2>/dev/null; then
  echo "skipped: cannot create network namespaces"
  exit 77
fi
ip netns add "$PHONENS"
ip -n "$NS" link set lo up
ip -n "$PHONENS" link set lo up
ip link add relay0 netns "$NS" type veth peer name phone0 netns "$PHONENS"
ip -n "$NS" addr add "$RELAY_IP/24" dev relay0
ip -n "$PHONENS" addr add 192.168.78.2/24 dev phone0
ip -n "$NS" addr add "$RELAY_IP6/64" dev relay0 nodad
ip -n "$PHONENS" addr add 2001:db8:78::2/64 dev phone0 nodad
ip -n "$NS" link set relay0 up
ip -n "$PHONENS" link set phone0 up

# wait_for <seconds> <command...>: polls every 50 ms.
wait_for() {
  local limit=$1
  shift
  local end=$(($(date +%s%N) + limit * 1000000000))
  while [ "$(date +%s%N)" -lt "$end" ]; do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}
port_bound() { [ -n "$(ip netns exec "$NS" ss -Hulnp "sport = :$1")" ]; }

# start_core <name> <args...>: a headless core in $NS with a home of its own
# and none of the caller's OMBRIX_* variables; sets CORE_PID, HOMEDIR, CFG.
start_core() {
  local name=$1
  shift
  HOMEDIR="$T/$name"
  CFG="$HOMEDIR/cfg"
  mkdir -p "$HOMEDIR"
  (cd "$HOMEDIR" && exec ip netns exec "$NS" env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$HOMEDIR" \
    "XDG_CONFIG_HOME=$HOMEDIR/config" "XDG_STATE_HOME=$HOMEDIR/state" "XDG_CACHE_HOME=$HOMEDIR/cache" \
    "XDG_RUNTIME_DIR=$HOMEDIR/run" "TMPDIR=$HOMEDIR/tmp" \
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
    "$CORE" --headless --config-dir "$CFG" --port "$PORT" "$@") >"$HOMEDIR/core.out" 2>"$HOMEDIR/core.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
  wait_for 10 port_bound "$PORT" || { fail "$name: UDP $PORT not bound: $(cat "$HOMEDIR/core.err")"; return 1; }
  wait_for 5 test -s "$CFG/config.json" || { fail "$name: no config.json"; return 1; }
}

stop_core() {
  local rc=0
  kill -TERM "$CORE_PID"
  wait "$CORE_PID" || rc=$?
  [ "$rc" = 0 ] && ok "core stopped with status 0" || fail "core status $rc after SIGTERM: $(tail -5 "$HOMEDIR/core.err")"
}

# phone <out prefix> <args...>: ombrix-phone in the phone's namespace; sets RC.
phone() {
  local out=$1
  shift
  RC=0
  ip netns exec "$PHONENS" "$PHONE" "$@" >"$out.out" 2>"$out.err" || RC=$?
}

# check_probe <label> <expected capabilities as 0x..>: the name printed is
# the one stored in config.json.
check_probe() {
  local label=$1 caps=$2 name
  name=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["name"])' "$CFG/config.json")
  phone "$T/$label-text" probe "$CFG/config.json" --to "$RELAY_IP:$PORT"
  if [ "$RC" != 0 ]; then
    fail "$label: probe status $RC: $(cat "$T/$label-text.err")"
  else
    local out="$T/$label-text.out"
    grep -qxF "relay:        $name" "$out" && ok "$label: name" || fail "$label: name: $(cat "$out")"
    grep -qxF "port:         $PORT" "$out" && ok "$label: port" || fail "$label: port: $(cat "$out")"
    grep -qxF "capabilities: $caps" "$out" && ok "$label: capabilities $caps" || fail "$label: capabilities: $(cat "$out")"
    grep -q "^address:      $RELAY_IP:$PORT (rtt [0-9.]* ms)\$" "$out" && ok "$label: address and rtt" ||
      fail "$label: address: $(cat "$out")"
    grep -qxF "lan IPv4:     $RELAY_IP" "$out" && ok "$label: LAN address" || fail "$label: LAN address: $(cat "$out")"
    grep -qxF "IPv6:         $RELAY_IP6" "$out" && ok "$label: global IPv6 address" || fail "$label: IPv6: $(cat "$out")"
  fi

  # The same relay over its IPv6 socket.
  phone "$T/$label-v6" probe "$CFG/config.json" --to "[$RELAY_IP6]:$PORT"
  if [ "$RC" = 0 ] && grep -q "^address:      \[$RELAY_IP6\]:$PORT (rtt" "$T/$label-v6.out" &&
    grep -qxF "port:         $PORT" "$T/$label-v6.out"; then
    ok "$label: probe over IPv6"
  else
    fail "$label: probe over IPv6: status $RC: $(cat "$T/$label-v6.out" "$T/$label-v6.err")"
  fi

  phone "$T/$label-json" probe "$CFG/config.json" --to "$RELAY_IP:$PORT" --json
  if [ "$RC" != 0 ]; then
    fail "$label: probe --json status $RC: $(cat "$T/$label-json.err")"
  elif python3 - "$T/$label-json.out" "$name" "$PORT" "$caps" "$RELAY_IP" "$CFG/config.json" <<'EOF'; then
import json, sys
path, name, port, caps, ip, cfg = sys.argv[1:]
raw = open(path, encoding="utf-8").read()
assert raw.count("\n") == 1, "not one line"
rec = json.loads(raw, object_pairs_hook=lambda p: p)
top = dict(rec)
assert [k for k, _ in rec] == ["type", "ok", "relay", "rttMs", "status"], rec
assert top["type"] == "probe", top
assert top["ok"] is True and top["relay"] == f"{ip}:{port}", top
assert isinstance(top["rttMs"], (int, float)) and top["rttMs"] >= 0, top
keys = [k for k, _ in top["status"]]
st = dict(top["status"])
order = ["name", "port", "lanIPv4", "globalIPv6s", "externalIPv4", "hosts", "relayVersion", "capabilities", "health"]
assert keys == [k for k in order if k in keys], keys
assert {"name", "port", "lanIPv4", "globalIPv6s", "hosts", "relayVersion", "capabilities"} <= set(keys), keys
assert st["name"] == json.load(open(cfg, encoding="utf-8"))["name"], "name differs from config.json"
assert st["port"] == int(port), st
assert st["capabilities"] == int(caps, 16), st
assert st["lanIPv4"] == ip, st
assert st["relayVersion"] == "3.2.0", st
assert st["globalIPv6s"] == ["2001:db8:78::1"], st
assert st["hosts"] == [], st
EOF
    ok "$label: --json record"
  else
    fail "$label: --json: $(cat "$T/$label-json.out")"
  fi
}

# ---------------------------------------------------------------------------
step "a named relay: probe as text and as JSON"
NAME="Living Room 中继"
start_core named --name "$NAME"
check_probe named 0x7f
stored=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["name"])' "$CFG/config.json")
[ "$stored" = "$NAME" ] && ok "--name renames the relay" || fail "--name \"$NAME\" left the name \"$stored\""

step "the relay logs the probe in its event log file"
if wait_for 5 grep -rqs "收到探测来自 192.168.78.2:[0-9]* → 已回 pong" "$HOMEDIR"; then
  ok "probe log line"
else
  fail "no probe log line in $(find "$HOMEDIR" -name '*.log')"
fi

step "a phone with a wrong secret gets no pong"
python3 - "$CFG/config.json" "$T/wrong.json" <<'EOF'
import base64, json, os, sys
c = json.load(open(sys.argv[1], encoding="utf-8"))
c["secret"] = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
json.dump(c, open(sys.argv[2], "w"))
EOF
phone "$T/wrong" probe "$T/wrong.json" --to "$RELAY_IP:$PORT" --timeout 300
[ "$RC" = 1 ] && ok "status 1" || fail "wrong secret: status $RC: $(cat "$T/wrong.out")"
grep -q "no pong from $RELAY_IP:$PORT" "$T/wrong.err" && ok "no pong" || fail "wrong secret: $(cat "$T/wrong.err")"
phone "$T/wrongj" probe "$T/wrong.json" --to "$RELAY_IP:$PORT" --timeout 300 --json
if [ "$RC" = 1 ] && python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); assert r["type"] == "error" and r["ok"] is False and "no pong" in r["error"] and r["reason"] == "no-answer", r' "$T/wrongj.out"; then
  ok "--json failure record"
else
  fail "wrong secret --json: status $RC: $(cat "$T/wrongj.out")"
fi

step "a session over the veth: hello and pings"
phone "$T/ping" ping "$CFG/config.json" --to "$RELAY_IP:$PORT" --count 3 --interval 20 --json
if [ "$RC" = 0 ] && python3 - "$T/ping.out" <<'EOF'; then
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
assert [l.get("seq") for l in lines[:-1]] == [0, 1, 2], lines
assert [l["type"] for l in lines] == ["reply", "reply", "reply", "summary"], lines
clocks = [l["relayClockMs"] for l in lines[:-1]]
assert clocks == sorted(clocks), clocks
assert lines[-1]["ok"] is True and lines[-1]["sent"] == 3 and lines[-1]["lost"] == 0, lines[-1]
EOF
  ok "three pings answered with a rising relay clock"
else
  fail "ping status $RC: $(cat "$T/ping.err") $(cat "$T/ping.out")"
fi
if wait_for 5 grep -rqs "手机已接入：ombrix-phone via 192.168.78.2:[0-9]* \[v3 智能抗弱网\]" "$HOMEDIR" &&
  wait_for 5 grep -rqs "手机主动断开：ombrix-phone，共转发 0 包，NACK 补包 0 次" "$HOMEDIR"; then
  ok "session start and bye in the event log"
else
  fail "session lines missing from the event log: $(find "$HOMEDIR" -name '*.log' -exec tail -5 {} \;)"
fi
stop_core

step "a low-memory relay offers 0x77"
start_core lowmem --low-mem
check_probe lowmem 0x77
stop_core

if [ "$FAILS" -ne 0 ]; then
  printf '\n%d check(s) failed\n' "$FAILS"
  exit 1
fi
printf '\nall checks passed\n'
