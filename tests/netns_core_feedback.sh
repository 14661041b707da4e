#!/usr/bin/env bash
# ombrix-core as a new user meets it: what it says on standard error at
# start (configuration in use, values it did not take, the LAN it scans, a
# failed relay start), the event log file, a second phone taking the only
# session place, and how long a stop takes in each state of a run.
#
#                       ns $B: bridge br0 (no address)
#            +------------------+------------------+
#            | rv               | cv               | pv
#   +--------+---------+ +------+-------------+ +--+---------------+
#   | ns $R  lan0      | | ns $C  c0           | | ns $P  p0       |
#   | 10.66.0.1/24     | | 10.66.0.2 ready,    | | 10.66.0.50/24   |
#   | ombrix-core      | |   streams on :9296  | | ombrix-phone    |
#   |  --headless      | | 10.66.0.3 standby,  | | (two phones)    |
#   +------------------+ |   wakes after 60 s  | +-----------------+
#                        | ombrix-console-sim  |
#   +------------------+ +---------------------+
#   | ns $N: lo only   |
#   | (no LAN at all)  |
#   +------------------+
#
# Stop times are printed per state (idle, start-up refresh, full scan,
# wake follow-up, streaming); the check is a generous bound because the
# machine may be loaded. Nothing leaves these namespaces (no routes out).
#
# Usage: netns_core_feedback.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone>
# Exit 77 (skipped) without root, ip, python3 or network namespaces.
set -euo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(readlink -f "$1")
SIM=$(readlink -f "$2")
PHONE=$(readlink -f "$3")
netns_init ofeed /tmp/ombrix-feedback-test
B="$NS_PREFIX-b"
R="$NS_PREFIX-r"
C="$NS_PREFIX-c"
P="$NS_PREFIX-p"
N="$NS_PREFIX-n"
PORT=50126
RELAY_IP=10.66.0.1
STOP_BOUND_MS=${STOP_BOUND_MS:-1500}

netns_require ip python3 ss
for f in "$CORE" "$SIM" "$PHONE"; do
  [ -x "$f" ] || { echo "FAIL: $f is not built"; exit 1; }
done
netns_create "$B" "$R" "$C" "$P" "$N"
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
ip -n "$R" addr add "$RELAY_IP/24" dev lan0
ip -n "$C" addr add 10.66.0.2/24 dev c0
ip -n "$C" addr add 10.66.0.3/24 dev c0
ip -n "$P" addr add 10.66.0.50/24 dev p0

SIMLOG="$T/sim.jsonl"
ip netns exec "$C" "$SIM" \
  --console ip=10.66.0.2,status=200,name=Living,id=AA01 \
  --console ip=10.66.0.3,status=620,name=Den,id=BB02,credential=1A2B3C4D,wake-after=60000 \
  --stream 10.66.0.2:9296 --bitrate-kbps 4000 --fps 60 \
  --log "$SIMLOG" --duration 600 >"$T/sim.out" 2>"$T/sim.err" &
PIDS+=($!)
wait_for 10 grep -qs '"ev":"ready"' "$SIMLOG" || { fail "simulator not ready: $(cat "$T/sim.err")"; exit 1; }

# start_core <ns> <home> <label> <args...>: a core in a clean environment,
# in the background; sets CORE_PID. Output goes to $T/<label>.out/.err.
start_core() {
  local ns=$1 h=$2 label=$3
  shift 3
  mkdir -p "$h"
  (cd "$h" && exec ip netns exec "$ns" env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$h" \
    "XDG_CONFIG_HOME=$h/config" "XDG_STATE_HOME=$h/state" "XDG_CACHE_HOME=$h/cache" \
    "XDG_RUNTIME_DIR=$h/run" "TMPDIR=$h/tmp" \
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
    "$CORE" --headless "$@") >"$T/$label.out" 2>"$T/$label.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
}
port_bound() { [ -n "$(ip netns exec "$1" ss -Hulnp "sport = :$2")" ]; }
# stop_core <pid> <signal>: STOP_RC, STOP_MS (the core is this shell's child).
stop_core() {
  local t0
  STOP_RC=0
  t0=$(date +%s%N)
  kill "-$2" "$1" 2>/dev/null || true
  wait "$1" || STOP_RC=$?
  STOP_MS=$((($(date +%s%N) - t0) / 1000000))
}
# stderr_has <label> <fixed text>: exactly one line of the run's stderr holds it.
stderr_has() {
  local n
  n=$(grep -cF -- "$2" "$T/$1.err" || true)
  if [ "$n" = 1 ]; then ok "stderr: $(grep -F -- "$2" "$T/$1.err")"; else
    fail "[$1] want one stderr line with '$2', got $n: $(cat "$T/$1.err")"; fi
}
sanitizer_clean() {
  if grep -q "runtime error\|AddressSanitizer\|LeakSanitizer" "$T/$1.err"; then
    fail "[$1] sanitizer report: $(head -20 "$T/$1.err")"
  fi
}
# The relay's status as a phone sees it.
hosts_have() {  # hosts_have <ip>...
  ip netns exec "$P" "$PHONE" probe --json "$CFG/config.json" --to "$RELAY_IP:$PORT" --timeout 500 \
    >"$T/probe.json" 2>/dev/null || return 1
  python3 - "$T/probe.json" "$@" <<'EOF'
import json, sys
j = json.loads(open(sys.argv[1]).readline())
ips = {h["ip"] for h in j.get("status", {}).get("hosts", [])}
sys.exit(0 if j.get("ok") and set(sys.argv[2:]) <= ips else 1)
EOF
}
srch_count() { grep -c '"kind":"SRCH"' "$SIMLOG" || true; }
# wait_new_srch <count before>: a SRCH from the relay arrived since.
new_srch() { [ "$(srch_count)" -gt "$1" ]; }

H="$T/home"
CFG="$H/cfg"
LOG="$H/state/Ombrix/Ombrix.log"
declare -A STOPS

# ---------------------------------------------------------------------------
step "first start: the configuration path, new; stop during the start-up refresh (SIGTERM)"
before=$(srch_count)
start_core "$R" "$H" first --config-dir "$CFG" --port "$PORT" --ready-file "$H/ready.json"
wait_for 10 port_bound "$R" "$PORT" || fail "UDP $PORT not bound: $(cat "$T/first.err")"
# The start-up refresh scans the whole subnet (about 1.5 s): stop as soon
# as its first search reaches the console.
if wait_for 5 new_srch "$before"; then
  stop_core "$CORE_PID" TERM
  STOPS[startup-refresh]=$STOP_MS
  [ "$STOP_RC" = 0 ] && ok "status 0 after ${STOP_MS} ms" || fail "status $STOP_RC"
else
  fail "the start-up refresh sent no search"
  stop_core "$CORE_PID" TERM
fi
stderr_has first "配置文件：$CFG/config.json（新建：已生成新的配对身份；如需沿用已有配置，请检查 --config-dir）"
sanitizer_clean first

step "the event log file carries the date; the in-memory lines keep hh:mm:ss"
if python3 - "$LOG" <<'EOF'; then ok "log file lines: $(head -1 "$LOG")"; else fail "log file: $(head -3 "$LOG")"; fi
import re, sys
lines = [l for l in open(sys.argv[1], encoding="utf-8").read().split("\n") if l]
assert lines, "empty log"
for l in lines:
    assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S", l), l
assert any("家庭直连服务已停止" in l for l in lines)
EOF

# ---------------------------------------------------------------------------
step "restart: the same configuration; idle stop by SIGHUP (a closed terminal)"
start_core "$R" "$H" idle --config-dir "$CFG" --ready-file "$H/ready.json"
wait_for 10 port_bound "$R" "$PORT" || fail "UDP $PORT not bound: $(cat "$T/idle.err")"
wait_for 15 hosts_have 10.66.0.2 10.66.0.3 && ok "both consoles listed" || fail "consoles: $(cat "$T/probe.json")"
sleep 1
stops_before=$(grep -c "家庭直连服务已停止" "$LOG" || true)
stop_core "$CORE_PID" HUP
STOPS[idle]=$STOP_MS
[ "$STOP_RC" = 0 ] && ok "SIGHUP: status 0 after ${STOP_MS} ms" || fail "SIGHUP: status $STOP_RC"
[ "$(grep -c "家庭直连服务已停止" "$LOG" || true)" -gt "$stops_before" ] && ok "SIGHUP gives the stop line" ||
  fail "no stop line after SIGHUP"
stderr_has idle "配置文件：$CFG/config.json（已有配置，沿用原配对身份）"
sanitizer_clean idle

# ---------------------------------------------------------------------------
step "a console refresh (full scan) from the console API, stopped while it scans (SIGINT)"
start_core "$R" "$H" fullscan --config-dir "$CFG" --ready-file "$H/ready.json"
wait_for 10 port_bound "$R" "$PORT" || fail "UDP $PORT not bound: $(cat "$T/fullscan.err")"
wait_for 15 hosts_have 10.66.0.2 || fail "no console listed before the refresh"
sleep 2.5  # the start-up scan is over
before=$(srch_count)
if ip netns exec "$R" python3 - "$H/ready.json" <<'EOF'; then ok "refresh requested"; else fail "POST /api/refresh failed"; fi
import json, sys, urllib.request
r = json.load(open(sys.argv[1]))
req = urllib.request.Request(f"http://127.0.0.1:{r['port']}/api/refresh", data=b"{}", method="POST",
                             headers={"X-Relay-Token": r["token"], "Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=5) as resp:
    assert json.load(resp)["ok"] is True
EOF
if wait_for 5 new_srch "$before"; then
  stop_core "$CORE_PID" INT
  STOPS[full-scan]=$STOP_MS
  [ "$STOP_RC" = 0 ] && ok "status 0 after ${STOP_MS} ms" || fail "status $STOP_RC"
else
  fail "the refresh sent no search"
  stop_core "$CORE_PID" INT
fi
sanitizer_clean fullscan

# ---------------------------------------------------------------------------
step "a wake request; stopped while the post-wake follow-up probes the console"
start_core "$R" "$H" wake --config-dir "$CFG"
wait_for 10 port_bound "$R" "$PORT" || fail "UDP $PORT not bound: $(cat "$T/wake.err")"
wait_for 15 hosts_have 10.66.0.3 || fail "standby console not listed"
ip netns exec "$P" "$PHONE" wake --json "$CFG/config.json" --to "$RELAY_IP:$PORT" \
  --ip 10.66.0.3 --regist-key 1A2B3C4D --host-id BB02 --timeout 2000 >"$T/wake.json" 2>&1 ||
  fail "wake: $(cat "$T/wake.json")"
if wait_for 5 grep -q "已向 10.66.0.3 发出唤醒包，正在跟踪开机状态…" "$LOG"; then
  # The first check comes 4 s after the wake and waits up to 1 s for an
  # answer (the console stays in standby): stop inside that window.
  sleep 4.3
  stop_core "$CORE_PID" TERM
  STOPS[wake-follow-up]=$STOP_MS
  [ "$STOP_RC" = 0 ] && ok "status 0 after ${STOP_MS} ms" || fail "status $STOP_RC"
else
  fail "no follow-up started: $(tail -5 "$LOG")"
  stop_core "$CORE_PID" TERM
fi
sanitizer_clean wake

# ---------------------------------------------------------------------------
step "streaming: a second phone takes the only place; the first is told by its tool; stop while streaming"
start_core "$R" "$H" stream --config-dir "$CFG"
wait_for 10 port_bound "$R" "$PORT" || fail "UDP $PORT not bound: $(cat "$T/stream.err")"
wait_for 15 hosts_have 10.66.0.2 || fail "streaming console not listed"
peers_before=$(grep -c '"ev":"peer"' "$SIMLOG" || true)
ip netns exec "$P" "$PHONE" stream --json --name PhoneA "$CFG/config.json" --to "$RELAY_IP:$PORT" \
  --ip 10.66.0.2 --port 9296 --seconds 20 --silence-limit 2 >"$T/streamA.json" 2>"$T/streamA.err" &
PHONE_A=$!
PIDS+=("$PHONE_A")
streaming() { [ "$(grep -c '"ev":"peer"' "$SIMLOG" || true)" -gt "$peers_before" ]; }
wait_for 10 streaming && ok "phone A streams" || fail "phone A never streamed: $(cat "$T/streamA.json")"
sleep 1
ip netns exec "$P" "$PHONE" list --json --name PhoneB "$CFG/config.json" --to "$RELAY_IP:$PORT" \
  >"$T/listB.json" 2>&1 || fail "phone B list: $(cat "$T/listB.json")"
rcA=0
wait "$PHONE_A" || rcA=$?
[ "$rcA" != 0 ] && ok "phone A's stream ends with status $rcA: $(grep -m1 '"error"' "$T/streamA.json" || tail -1 "$T/streamA.json")" ||
  fail "phone A's stream ended with status 0 after the eviction: $(cat "$T/streamA.json")"
if grep -q "已断开 PhoneA (10.66.0.50:[0-9]*)：新手机 PhoneB (10.66.0.50:[0-9]*) 接入，已达最大并发 1 台" "$LOG"; then
  ok "eviction logged: $(grep -o "已断开 PhoneA.*" "$LOG" | tail -1)"
else
  fail "no eviction line: $(tail -5 "$LOG")"
fi
# Streaming again, then the stop.
peers_before=$(grep -c '"ev":"peer"' "$SIMLOG" || true)
ip netns exec "$P" "$PHONE" stream --json --name PhoneC "$CFG/config.json" --to "$RELAY_IP:$PORT" \
  --ip 10.66.0.2 --port 9296 --seconds 20 >"$T/streamC.json" 2>"$T/streamC.err" &
PHONE_C=$!
PIDS+=("$PHONE_C")
if wait_for 10 streaming; then
  sleep 1
  stop_core "$CORE_PID" TERM
  STOPS[streaming]=$STOP_MS
  [ "$STOP_RC" = 0 ] && ok "status 0 after ${STOP_MS} ms" || fail "status $STOP_RC"
else
  fail "phone C never streamed: $(cat "$T/streamC.json")"
  stop_core "$CORE_PID" TERM
fi
kill "$PHONE_C" 2>/dev/null || true
wait "$PHONE_C" 2>/dev/null || true
sanitizer_clean stream

step "stop times (bound ${STOP_BOUND_MS} ms)"
for s in idle startup-refresh full-scan wake-follow-up streaming; do
  ms=${STOPS[$s]:-}
  if [ -z "$ms" ]; then fail "$s: no figure"; continue; fi
  printf 'stop %-16s %5d ms\n' "$s" "$ms"
  [ "$ms" -le "$STOP_BOUND_MS" ] || fail "$s stop took ${ms} ms"
done

# ---------------------------------------------------------------------------
step "values not taken: --port 70000, a public --ps5-ips entry, a missing --bind-interface, a name with a line break"
start_core "$R" "$H" values --config-dir "$CFG" --port 70000 --ps5-ips "8.8.8.8, 10.66.0.9;1.2.3" \
  --bind-interface nosuch0 --name $'Den\n12:00:00 forged'
wait_for 10 port_bound "$R" "$PORT" && ok "the stored UDP $PORT is used" || fail "UDP $PORT not bound: $(cat "$T/values.err")"
wait_for 5 grep -q "已启用静态 PS5 探测兜底：10.66.0.9$" "$LOG" && ok "static list is 10.66.0.9 alone" ||
  fail "static list line: $(grep "静态 PS5" "$LOG" | tail -1)"
stop_core "$CORE_PID" TERM
[ "$STOP_RC" = 0 ] || fail "status $STOP_RC"
stderr_has values "警告：已忽略 --port 70000（端口需为 1-65535），使用已保存的端口 $PORT"
stderr_has values "警告：已忽略 --ps5-ips 中的 8.8.8.8：静态主机地址必须是局域网私网 IPv4 地址"
stderr_has values "警告：已忽略 --ps5-ips 中的 1.2.3："
stderr_has values "警告：找不到 --bind-interface 指定的网卡 nosuch0"
stderr_has values "警告：未采用 --name：名称不能包含换行、制表符等控制字符（保留原名称「"
python3 -c 'import json,sys; n=json.load(open(sys.argv[1]))["name"]; sys.exit(0 if "\n" not in n and "forged" not in n else 1)' \
  "$CFG/config.json" && ok "stored name unchanged" || fail "name stored: $(cat "$CFG/config.json")"
grep -q "forged" "$LOG" && fail "the refused name reached the event log" || ok "no forged line in the log"
sanitizer_clean values

step "a corrupt config.json is kept aside and replaced, and says so"
H2="$T/home2"
mkdir -p "$H2/cfg"
printf '{"id": "x", "secret": ' >"$H2/cfg/config.json"
start_core "$R" "$H2" corrupt --config-dir "$H2/cfg" --port 50127
wait_for 10 port_bound "$R" 50127 || fail "UDP 50127 not bound: $(cat "$T/corrupt.err")"
stop_core "$CORE_PID" TERM
[ "$STOP_RC" = 0 ] || fail "status $STOP_RC"
stderr_has corrupt "警告：配置文件 $H2/cfg/config.json 无法使用（"
stderr_has corrupt "已另存为 $H2/cfg/config.json.corrupt-"
ls "$H2/cfg"/config.json.corrupt-* >/dev/null 2>&1 && ok "copy kept aside" || fail "no kept-aside copy"

step "the relay's port is taken: the start failure goes to stderr, the console stays up"
ip netns exec "$R" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 50128))
print("bound", flush=True); time.sleep(60)' >"$T/holder.out" &
HOLDER=$!
PIDS+=("$HOLDER")
wait_for 5 grep -q bound "$T/holder.out" || fail "port holder did not bind"
start_core "$R" "$H2" busy --config-dir "$H2/cfg" --port 50128 --ready-file "$H2/ready.json"
wait_for 10 test -s "$H2/ready.json" || fail "no ready file: $(cat "$T/busy.err")"
stop_core "$CORE_PID" TERM
[ "$STOP_RC" = 0 ] || fail "status $STOP_RC"
stderr_has busy "中转服务启动失败："
stderr_has busy "请检查 UDP 端口 50128 是否已被其他程序占用，或用 --port 换一个端口（控制台仍可使用）"
kill "$HOLDER" 2>/dev/null || true
wait "$HOLDER" 2>/dev/null || true

step "no LAN interface at all"
start_core "$N" "$T/home3" nolan --config-dir "$T/home3/cfg" --port 50129
wait_for 10 port_bound "$N" 50129 || fail "UDP 50129 not bound: $(cat "$T/nolan.err")"
stop_core "$CORE_PID" TERM
[ "$STOP_RC" = 0 ] || fail "status $STOP_RC"
stderr_has nolan "警告：未找到可用的局域网 IPv4 网卡，无法扫描局域网主机"
sanitizer_clean nolan

if [ "$FAILS" -ne 0 ]; then
  echo "--- event log"; tail -30 "$LOG" 2>/dev/null || true
fi
netns_finish
