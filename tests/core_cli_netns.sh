#!/usr/bin/env bash
# Process-level test of ombrix-core: command line, --version, the start-up
# sequence, config.json, the event log, the UDP port, stop signals and exit
# statuses. The relay reaches out (scans, STUN, UPnP, signaling), so every
# core runs inside a network namespace of its own with a LAN of one peer and
# no route anywhere else:
#
#   +------------------------------+        +---------------------------+
#   | ns $NS (ombrix-core)         |        | ns $NS-lan (a LAN peer)   |
#   |   lo up                      |  veth  |   lo up                   |
#   |   core0 192.168.77.1/24 -----+--------+-- lan0 192.168.77.2/24    |
#   +------------------------------+        +---------------------------+
#
# Usage: core_cli_netns.sh <path to ombrix-core> <source dir>
# Exit 77 (skipped) without root or network namespaces.
set -euo pipefail

BIN=$1
SRC=$2
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"
netns_init ombrix-core /tmp/ombrix-core-test
NS="$NS_PREFIX"
LANNS="$NS_PREFIX-lan"
PORT=50123
netns_require ip ss python3
netns_create "$NS" "$LANNS"
ip link add core0 netns "$NS" type veth peer name lan0 netns "$LANNS"
ip -n "$NS" addr add 192.168.77.1/24 dev core0
ip -n "$LANNS" addr add 192.168.77.2/24 dev lan0
ip -n "$NS" link set core0 up
ip -n "$LANNS" link set lan0 up

# A clean environment: an empty home with its XDG directories inside, and
# none of the caller's OMBRIX_* variables.
new_home() {
  local h="$T/$1"
  mkdir -p "$h"
  echo "$h"
}
# core_env <home> [VAR=value...]: sets CORE_ENV to the env(1) command of a run.
core_env() {
  local h=$1
  shift
  CORE_ENV=(env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$h"
    "XDG_CONFIG_HOME=$h/config" "XDG_STATE_HOME=$h/state" "XDG_CACHE_HOME=$h/cache"
    "XDG_RUNTIME_DIR=$h/run" "TMPDIR=$h/tmp"
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" "$@")
}

# run_core <home> <out prefix> <env assignments...> -- <args...>: runs to the end.
run_core() {
  local h=$1 out=$2
  shift 2
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  local rc=0
  core_env "$h" "${envs[@]}"
  (cd "$h" && exec ip netns exec "$NS" "${CORE_ENV[@]}" "$BIN" "$@") >"$out.out" 2>"$out.err" || rc=$?
  echo "$rc"
}

# start_core <home> <out prefix> <env assignments...> -- <args...>: starts in
# the background, sets CORE_PID.
start_core() {
  local h=$1 out=$2
  shift 2
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  core_env "$h" "${envs[@]}"
  (cd "$h" && exec ip netns exec "$NS" "${CORE_ENV[@]}" "$BIN" "$@") >"$out.out" 2>"$out.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
}

port_bound() { [ -n "$(ip netns exec "$NS" ss -Hulnp "sport = :$1")" ]; }
port_holder_pid() { ip netns exec "$NS" ss -Hulnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }

# stop_core <pid> <signal>: sends the signal and waits; sets STOP_RC and
# STOP_MS (must run in this shell, the core being its child).
stop_core() {
  local pid=$1 sig=$2 t0 t1
  STOP_RC=0
  t0=$(date +%s%N)
  kill "-$sig" "$pid" 2>/dev/null || true
  wait "$pid" || STOP_RC=$?
  t1=$(date +%s%N)
  STOP_MS=$(((t1 - t0) / 1000000))
}

alive() { kill -0 "$1" 2>/dev/null; }

# ---------------------------------------------------------------------------
step "--version prints one line of compact JSON and creates nothing"
H=$(new_home version)
rc=$(run_core "$H" "$T/version" -- --version --config-dir "$H/cfg")
[ "$rc" = 0 ] && ok "status 0" || fail "--version status $rc"
[ ! -s "$T/version.err" ] || fail "--version wrote to stderr: $(cat "$T/version.err")"
if [ -z "$(find "$H" -mindepth 1)" ]; then ok "home stays empty"; else
  fail "--version created files: $(find "$H" -mindepth 1)"; fi
head_commit=""
if git -C "$SRC" rev-parse HEAD >/dev/null 2>&1; then head_commit=$(git -C "$SRC" rev-parse HEAD); fi
if python3 - "$T/version.out" "$head_commit" "$SRC" <<'EOF'; then ok "build record"; else fail "build record: $(cat "$T/version.out")"; fi
import json, re, subprocess, sys
raw = open(sys.argv[1], encoding="utf-8").read()
head, src = sys.argv[2], sys.argv[3]
assert raw.endswith("\n") and raw.count("\n") == 1, "not exactly one line"
pairs = json.loads(raw, object_pairs_hook=lambda p: p)
keys = [k for k, _ in pairs]
rec = dict(pairs)
order = ["version", "git_commit", "git_tag", "tree_state", "build_time"]
assert keys == [k for k in order if k in keys], keys
assert {"version", "git_commit", "tree_state"} <= set(keys), keys
assert raw == json.dumps(rec, separators=(",", ":"), ensure_ascii=False) + "\n", "not compact"
assert rec["version"] == "3.2.0", rec
assert re.fullmatch(r"[0-9a-f]{40}", rec["git_commit"]), rec
assert rec["tree_state"] in ("clean", "dirty"), rec
if "build_time" in rec:
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", rec["build_time"]), rec
if "git_tag" in rec:
    assert rec["git_tag"] != "", rec
if head:
    c = rec["git_commit"]
    if c != head:
        # The tree may have moved on since the build: the commit must still be
        # this checkout's history.
        r = subprocess.run(["git", "-C", src, "merge-base", "--is-ancestor", c, head])
        assert r.returncode == 0, f"git_commit {c} is not HEAD {head} nor an ancestor"
        print(f"note: built at {c}, HEAD is now {head}")
EOF

# ---------------------------------------------------------------------------
step "malformed command lines and fatal start-up errors"
H=$(new_home bad)
touch "$H/not-a-dir"
# Each row: expected status | expected stderr first line ("USAGE" = usage only) | env | args
cases=(
  "2|flag provided but not defined: -bogus||--bogus"
  "2|flag provided but not defined: -x||-x=1 --headless"
  "2|invalid value \"abc\" for flag -port: parse error||--port=abc"
  "2|invalid value \"1e3\" for flag -max-sessions: parse error||--max-sessions 1e3"
  "2|invalid boolean value \"maybe\" for -headless: parse error||--headless=maybe"
  "2|flag needs an argument: -config-dir||--headless --config-dir"
  "2|bad flag syntax: ---port||---port 1"
  "0|USAGE||-h"
  "0|USAGE||--help --bogus"
  "1|无效 --mem-limit 参数：\"1.5G\"||--headless --config-dir $H/c1 --mem-limit 1.5G"
  "1|无效 --mem-limit 参数：\"0\"||--headless --config-dir $H/c1 --mem-limit 0"
  "1|无效 --mem-limit 参数：\"8589934592G\"||--headless --config-dir $H/c1 --mem-limit 8589934592G"
  "1|无效 --mem-limit 参数：\"abc\"|OMBRIX_MEM_LIMIT=abc|--headless --config-dir $H/c1"
  "1|无效 --allow-tcp-ports 参数：无效端口号：\"70000\"（需为 1-65535）||--headless --config-dir $H/c1 --allow-tcp-ports 80,70000"
  "1|无效 --allow-udp-ports 参数：无效端口号：\"abc\"（需为 1-65535）||--headless --config-dir $H/c1 --allow-udp-ports abc"
  "1|PREFIX:初始化中转配置失败: ||--headless --config-dir $H/not-a-dir/sub"
)
for row in "${cases[@]}"; do
  IFS='|' read -r want_rc want_line envs args <<<"$row"
  # shellcheck disable=SC2086
  rc=$(run_core "$H" "$T/bad" $envs -- $args)
  first=$(head -n 1 "$T/bad.err")
  lines=$(wc -l <"$T/bad.err")
  label="[$envs $args]"
  if [ "$rc" != "$want_rc" ]; then fail "$label status $rc, want $want_rc; stderr: $(cat "$T/bad.err")"; continue; fi
  case "$want_line" in
    USAGE)
      [ "$first" = "Usage of $BIN:" ] && [ ! -s "$T/bad.out" ] && ok "$label usage, status $rc" ||
        fail "$label want usage only, got: $first"
      ;;
    PREFIX:*)
      p=${want_line#PREFIX:}
      [ "${first#"$p"}" != "$first" ] && [ "$lines" = 1 ] && ok "$label $first" ||
        fail "$label want one line starting '$p', got: $(cat "$T/bad.err")"
      ;;
    *)
      if [ "$want_rc" = 2 ]; then
        # message, then the usage
        second=$(sed -n 2p "$T/bad.err")
        [ "$first" = "$want_line" ] && [ "$second" = "Usage of $BIN:" ] && ok "$label $first" ||
          fail "$label got: $first / $second"
      else
        [ "$(cat "$T/bad.err")" = "$want_line" ] && [ "$lines" = 1 ] && ok "$label $first" ||
          fail "$label want '$want_line', got: $(cat "$T/bad.err")"
      fi
      ;;
  esac
done
[ ! -e "$H/c1" ] || fail "a fatal start-up error left a configuration behind"

# ---------------------------------------------------------------------------
step "--headless --config-dir D --port $PORT: config.json, UDP port, event log"
H=$(new_home serve)
CFG="$H/cfg"
start_core "$H" "$T/serve1" -- --headless --config-dir "$CFG" --port "$PORT"
FIRST=$CORE_PID
if wait_for 10 port_bound "$PORT"; then ok "UDP $PORT bound"; else fail "UDP $PORT not bound; stderr: $(cat "$T/serve1.err")"; fi
[ "$(port_holder_pid "$PORT")" = "$FIRST" ] || fail "UDP $PORT held by $(port_holder_pid "$PORT"), not $FIRST"
wait_for 5 test -s "$CFG/config.json" || fail "no config.json"
[ "$(stat -c %a "$CFG")" = 700 ] && ok "directory mode 0700" || fail "directory mode $(stat -c %a "$CFG")"
[ "$(stat -c %a "$CFG/config.json")" = 600 ] && ok "config.json mode 0600" || fail "config.json mode $(stat -c %a "$CFG/config.json")"
if python3 - "$CFG/config.json" "$PORT" <<'EOF'; then ok "config.json content"; else fail "config.json: $(cat "$CFG/config.json")"; fi
import base64, json, re, sys
raw = open(sys.argv[1], encoding="utf-8").read()
pairs = json.loads(raw, object_pairs_hook=lambda p: p)
keys = [k for k, _ in pairs]
cfg = dict(pairs)
order = ["id", "secret", "name", "port", "customHost", "signalURL", "relayEnabled",
         "servicePresets", "extraTCPPorts", "extraUDPPorts", "wolDevices", "maxConcurrentSessions"]
assert keys == [k for k in order if k in keys], keys
assert {"id", "secret", "name", "port", "relayEnabled"} <= set(keys), keys
assert raw == json.dumps(cfg, indent=2, ensure_ascii=False) + "\n", "not 2-space JSON with one newline"
assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", cfg["id"]), cfg["id"]
s = cfg["secret"]
assert re.fullmatch(r"[A-Za-z0-9_-]{43}", s), s
assert len(base64.urlsafe_b64decode(s + "=")) == 32
assert cfg["port"] == int(sys.argv[2]), cfg["port"]
assert cfg["name"].strip() != ""
EOF
LOG="$H/state/Ombrix/Ombrix.log"
if wait_for 5 grep -q "家庭直连服务已启动，监听 UDP 端口 $PORT" "$LOG" 2>/dev/null; then
  ok "start line in $LOG: $(grep "家庭直连服务已启动" "$LOG" | tail -1)"
else
  fail "no start line in $LOG: $(cat "$LOG" 2>/dev/null)"
fi
ID1=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["id"], c["secret"])' "$CFG/config.json" || true)

step "a second core on the same port keeps serving its console with the bind error while the first serves"
H2=$(new_home second)
start_core "$H2" "$T/second" -- --headless --config-dir "$H2/cfg" --port "$PORT" --ready-file "$H2/ready.json"
SECOND=$CORE_PID
if wait_for 10 test -s "$H2/ready.json"; then
  if ip netns exec "$NS" python3 - "$H2/ready.json" >"$T/second.state" 2>&1 <<'EOF'; then ok "second core: $(cat "$T/second.state")"; else fail "second core state: $(cat "$T/second.state")"; fi
import json, sys, urllib.request
r = json.load(open(sys.argv[1]))
with urllib.request.urlopen(f"http://127.0.0.1:{r['port']}/api/state?token={r['token']}", timeout=5) as resp:
    st = json.load(resp)
assert st["isRunning"] is False, st["isRunning"]
assert "in use" in st["lastError"], st["lastError"]
print("relay stopped, lastError:", st["lastError"])
EOF
else
  fail "second core wrote no ready file; stderr: $(cat "$T/second.err")"
fi
alive "$SECOND" && ok "second core still running (console up)" || fail "second core exited: $(cat "$T/second.err")"
stop_core "$SECOND" TERM
[ "$STOP_RC" = 0 ] && ok "second core status 0 after SIGTERM" || fail "second core status $STOP_RC"
alive "$FIRST" && [ "$(port_holder_pid "$PORT")" = "$FIRST" ] && ok "first core still holds UDP $PORT" ||
  fail "first core lost UDP $PORT"

step "SIGINT ends the core with status 0 and frees the port"
stop_core "$FIRST" INT
rc=$STOP_RC ms=$STOP_MS
echo "stopped after ${ms} ms"
[ "$rc" = 0 ] && ok "status 0" || fail "status $rc after SIGINT; stderr: $(cat "$T/serve1.err")"
[ "$ms" -le 2000 ] || fail "SIGINT took ${ms} ms"
port_bound "$PORT" && fail "UDP $PORT still bound after exit" || ok "UDP $PORT free"
grep -q "家庭直连服务已停止" "$LOG" && ok "stop line logged" || fail "no stop line in log"

step "a restart keeps id and secret; --port 70000 keeps the stored port; SIGTERM ends it with status 0"
start_core "$H" "$T/serve2" -- --headless --config-dir "$CFG" --port 70000
wait_for 10 port_bound "$PORT" && ok "stored UDP $PORT bound" ||
  fail "restart did not bind the stored UDP $PORT: $(cat "$T/serve2.err")"
ID2=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["id"], c["secret"])' "$CFG/config.json" || true)
[ "$ID1" = "$ID2" ] && ok "same id and secret" || fail "identity changed: $ID1 -> $ID2"
stop_core "$CORE_PID" TERM
rc=$STOP_RC ms=$STOP_MS
echo "stopped after ${ms} ms"
[ "$rc" = 0 ] && ok "status 0" || fail "status $rc after SIGTERM; stderr: $(cat "$T/serve2.err")"
[ "$ms" -le 2000 ] || fail "SIGTERM took ${ms} ms"
port_bound "$PORT" && fail "UDP $PORT still bound after exit" || ok "UDP $PORT free"

step "service settings and name from the command line are stored; unnamed ones keep their stored values"
H5=$(new_home settings)
C5="$H5/cfg"
start_core "$H5" "$T/set1" -- --headless --config-dir "$C5" --port 50500 --presets moonlight \
  --allow-tcp-ports 8096,80,8096 --allow-udp-ports 27031 --max-sessions 40 --name 客厅主机
wait_for 10 port_bound 50500 || fail "settings run did not bind UDP 50500: $(cat "$T/set1.err")"
stop_core "$CORE_PID" TERM
[ "$STOP_RC" = 0 ] || fail "settings run status $STOP_RC"
check_cfg() {  # check_cfg <label> <python expression over cfg>
  if python3 -c 'import json,sys; cfg=json.load(open(sys.argv[1], encoding="utf-8")); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$C5/config.json" "$2"; then ok "$1"; else fail "$1: $(cat "$C5/config.json")"; fi
}
check_cfg "presets ps5+moonlight, ports sorted and unique, maximum 40 stored as 16, name" \
  'cfg["servicePresets"] == ["ps5", "moonlight"] and cfg["extraTCPPorts"] == [80, 8096] and cfg["extraUDPPorts"] == [27031] and cfg["maxConcurrentSessions"] == 16 and cfg["name"] == "客厅主机" and cfg["port"] == 50500'
grep -q "已更新通用直连白名单（TCP .* 个 / UDP .* 个端口，最大并发 16 台）" "$H5/state/Ombrix/Ombrix.log" &&
  ok "allow-list line logged" || fail "no allow-list line in the event log"
start_core "$H5" "$T/set2" -- --headless --config-dir "$C5" --presets xbox
wait_for 10 port_bound 50500 || fail "second settings run did not bind the stored UDP 50500: $(cat "$T/set2.err")"
stop_core "$CORE_PID" INT
[ "$STOP_RC" = 0 ] || fail "second settings run status $STOP_RC"
check_cfg "--presets xbox replaces only the presets" \
  'cfg["servicePresets"] == ["ps5", "xbox"] and cfg["extraTCPPorts"] == [80, 8096] and cfg["extraUDPPorts"] == [27031] and cfg["maxConcurrentSessions"] == 16 and cfg["name"] == "客厅主机"'

step "single instance: a second interactive core exits at once with status 0"
H4=$(new_home single)
start_core "$H4" "$T/single1" -- --port 50300
SINGLE=$CORE_PID
wait_for 10 port_bound 50300 || fail "interactive core did not bind UDP 50300: $(cat "$T/single1.err")"
LOCK="$H4/run/Ombrix/Lumenwick_Ombrix_SingleInstance.lock"
[ "$(cat "$LOCK" 2>/dev/null)" = "$SINGLE" ] && ok "lock file holds pid $SINGLE" ||
  fail "lock file $LOCK: $(cat "$LOCK" 2>/dev/null)"
t0=$(date +%s%N)
rc=$(run_core "$H4" "$T/single2" -- --port 50301)
ms=$((($(date +%s%N) - t0) / 1000000))
[ "$rc" = 0 ] && [ ! -s "$T/single2.out" ] && [ ! -s "$T/single2.err" ] &&
  ok "second interactive core: status 0, no output, ${ms} ms" ||
  fail "second interactive core: status $rc, $(cat "$T/single2.out" "$T/single2.err")"
port_bound 50301 && fail "second interactive core bound its port"
# A headless core on its own configuration does not take the lock.
start_core "$H4" "$T/single3" -- --headless --config-dir "$H4/cfg3" --port 50302
THIRD=$CORE_PID
wait_for 10 port_bound 50302 && ok "headless core runs beside the interactive one" ||
  fail "headless core did not start beside the interactive one: $(cat "$T/single3.err")"
stop_core "$THIRD" TERM
[ "$STOP_RC" = 0 ] || fail "headless core status $STOP_RC"
stop_core "$SINGLE" INT
[ "$STOP_RC" = 0 ] && ok "interactive core stopped by SIGINT in ${STOP_MS} ms" ||
  fail "interactive core status $STOP_RC"

step "environment defaults: OMBRIX_PORT and OMBRIX_HEADLESS start the relay; the flag wins"
H3=$(new_home envrun)
start_core "$H3" "$T/env" OMBRIX_HEADLESS=yes "OMBRIX_PORT= 50200 " "OMBRIX_CONFIG_DIR=$H3/cfg" \
  OMBRIX_LOW_MEM=on -- --port 50201
if wait_for 10 port_bound 50201; then ok "--port 50201 wins over OMBRIX_PORT"; else fail "UDP 50201 not bound: $(cat "$T/env.err")"; fi
port_bound 50200 && fail "OMBRIX_PORT bound despite --port"
[ -s "$H3/cfg/config.json" ] && ok "OMBRIX_CONFIG_DIR used" || fail "no config in OMBRIX_CONFIG_DIR"
stop_core "$CORE_PID" TERM
rc=$STOP_RC ms=$STOP_MS
[ "$rc" = 0 ] || fail "env run status $rc"

netns_finish
