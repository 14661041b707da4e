#!/usr/bin/env bash
# The management console of ombrix-core, driven with curl and small Python
# helpers: the ready file, access control, every API endpoint, the event
# stream, the QR images, the terminal QR code, the self-test, the parent
# watchdog and shutdown. Every core runs in a namespace of its own:
#
#   +----------------------------+        +-----------------------------+
#   | ns $NS (ombrix-core)       |  veth  | ns $NS-lan (a LAN client)   |
#   |   lo up                    |--------|   lan0 192.168.77.2/24      |
#   |   core0 192.168.77.1/24    |        +-----------------------------+
#   |   corew 198.51.100.1/24    |  veth  +-----------------------------+
#   |                            |--------| ns $NS-wan (not on the LAN) |
#   +----------------------------+        |   wan0 198.51.100.2/24      |
#                                         +-----------------------------+
#   ns $NS-no6: lo up with IPv6 off (the self-test without ::1)
#
# Usage: netns_console.sh <path to ombrix-core> <source dir>
# Exit 77 (skipped) without root, network namespaces, curl, zbarimg or
# rsvg-convert.
set -euo pipefail

BIN=$1
SRC=$2
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$HERE/lib/netns.sh"
netns_init ombrix-ui /tmp/ombrix-console-test
NS="$NS_PREFIX"
LANNS="$NS_PREFIX-lan"
WANNS="$NS_PREFIX-wan"
NO6NS="$NS_PREFIX-no6"
netns_require ip curl python3 zbarimg rsvg-convert script sha256sum
netns_create "$NS" "$LANNS" "$WANNS" "$NO6NS"
ip link add core0 netns "$NS" type veth peer name lan0 netns "$LANNS"
ip link add corew netns "$NS" type veth peer name wan0 netns "$WANNS"
ip -n "$NS" addr add 192.168.77.1/24 dev core0
ip -n "$NS" addr add 198.51.100.1/24 dev corew
ip -n "$LANNS" addr add 192.168.77.2/24 dev lan0
ip -n "$WANNS" addr add 198.51.100.2/24 dev wan0
for l in "$NS core0" "$NS corew" "$LANNS lan0" "$WANNS wan0"; do ip -n ${l% *} link set ${l#* } up; done
ip netns exec "$NO6NS" sysctl -qw net.ipv6.conf.lo.disable_ipv6=1

H="$T/home"
mkdir -p "$H/tmp"
core_env() {
  CORE_ENV=(env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$H" "XDG_CONFIG_HOME=$H/config"
    "XDG_STATE_HOME=$H/state" "XDG_CACHE_HOME=$H/cache" "XDG_RUNTIME_DIR=$H/run" "TMPDIR=$H/tmp"
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}")
}
core_env
# start_core <out prefix> <args...>: a headless core in $NS, CORE_PID set.
start_core() {
  local out=$1
  shift
  ip netns exec "$NS" "${CORE_ENV[@]}" "$BIN" --headless "$@" >"$out.out" 2>"$out.err" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
}
stop_core() {
  local t0
  t0=$(date +%s%N)
  STOP_RC=0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" || STOP_RC=$?
  STOP_MS=$((($(date +%s%N) - t0) / 1000000))
}
ready_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }
cfg_sum() { sha256sum "$CFG" | cut -d' ' -f1; }

# api <method> <path> [body] [curl args...]: sets CODE and BODY (file $T/body).
api() {
  local m=$1 p=$2 body=${3:-}
  shift 3 || shift $#
  local args=(-s -o "$T/body" -D "$T/headers" -w '%{http_code}' -X "$m" -H "X-Relay-Token: $TOKEN")
  if [ -n "$body" ]; then args+=(-H "Content-Type: application/json" --data-binary "$body"); fi
  CODE=$(ip netns exec "$NS" curl "${args[@]}" "$@" "http://127.0.0.1:$PORT$p" || true)
  BODY=$(cat "$T/body")
}
# expect <code> <python condition on j (the JSON answer) or b (text)> <what>
expect() {
  local want=$1 cond=$2 what=$3
  if [ "$CODE" = "$want" ] && python3 - "$T/body" "$cond" <<'EOF'; then ok "$what: $CODE"; else fail "$what: got $CODE $(head -c 300 "$T/body")"; fi
import json, sys
b = open(sys.argv[1], encoding="utf-8", errors="replace").read()
try:
    j = json.loads(b)
except ValueError:
    j = None
sys.exit(0 if eval(sys.argv[2]) else 1)
EOF
}
# refused <code> <cond> <what>: like expect, and config.json stayed byte for byte.
refused() {
  local before=$SUM
  expect "$@"
  [ "$(cfg_sum)" = "$before" ] || fail "$3: config.json changed"
}

# ---------------------------------------------------------------------------
step "start: the ready file"
RF="$H/run/sub/ready.json"
start_core "$T/a" --config-dir "$H/cfg" --ready-file "$RF" --name box1
CORE=$CORE_PID
wait_for 15 test -s "$RF" || { fail "no ready file; stderr: $(cat "$T/a.err")"; netns_finish; }
CFG="$H/cfg/config.json"
if python3 - "$RF" "$CORE" <<'EOF'; then ok "ready file: $(cat "$RF")"; else fail "ready file: $(cat "$RF")"; fi
import json, os, re, stat, sys
path, pid = sys.argv[1], int(sys.argv[2])
raw = open(path).read()
pairs = json.loads(raw, object_pairs_hook=lambda p: p)
assert [k for k, _ in pairs] == ["url", "token", "port", "pid"], pairs
r = dict(pairs)
assert raw == json.dumps(r, separators=(",", ":")), "not compact"
assert re.fullmatch(r"[0-9a-f]{48}", r["token"]), r["token"]
assert r["url"] == f"http://127.0.0.1:{r['port']}/?token={r['token']}", r["url"]
assert r["pid"] == pid, (r["pid"], pid)
assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, oct(os.stat(path).st_mode)
assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
assert not [f for f in os.listdir(os.path.dirname(path)) if f.startswith(".ombrix-ready-")]
EOF
TOKEN=$(ready_field "$RF" token)
PORT=$(ready_field "$RF" port)
wait_for 10 test -s "$CFG" || fail "no config.json"
SUM=$(cfg_sum)
grep -q "$TOKEN" "$T/a.out" && fail "token on a non-terminal stdout" || ok "no token on stdout (not a terminal)"
grep -q "lumenwick://" "$T/a.out" && fail "pairing link on a non-terminal stdout" || ok "no pairing link on stdout"
SECRET=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["secret"])' "$CFG")
grep -qF "$SECRET" "$T/a.out" && fail "secret on stdout" || ok "no secret on stdout"

step "access: token by query, header and cookie"
WRONG=$(python3 -c 'import sys; t=sys.argv[1]; print(t[:20]+("0" if t[20]!="0" else "1")+t[21:])' "$TOKEN")
c() { ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' "$@" || true; }
u="http://127.0.0.1:$PORT"
[ "$(c "$u/api/state")" = 401 ] && ok "no token: 401" || fail "no token"
[ "$(c "$u/api/state?token=$TOKEN")" = 200 ] && ok "query: 200" || fail "query"
[ "$(c -H "X-Relay-Token: $TOKEN" "$u/api/state")" = 200 ] && ok "header: 200" || fail "header"
[ "$(c -H "Cookie: ombrix_token=$TOKEN" "$u/api/state")" = 200 ] && ok "cookie: 200" || fail "cookie"
[ "$(c "$u/api/state?token=$WRONG")" = 401 ] && ok "one character changed: 401" || fail "wrong token"
[ "$(c -H "X-Relay-Token: $WRONG" "$u/api/state")" = 401 ] && ok "wrong header: 401" || fail "wrong header"
ip netns exec "$NS" curl -s -c "$T/jar" -o /dev/null "$u/?token=$TOKEN"
grep -q "ombrix_token" "$T/jar" && grep -q "#HttpOnly" "$T/jar" && ok "index sets the HttpOnly cookie" || fail "no cookie: $(cat "$T/jar")"
[ "$(c -b "$T/jar" "$u/index.html")" = 200 ] && ok "asset by cookie" || fail "asset by cookie"
ip netns exec "$NS" curl -s -D "$T/h" -o /dev/null "$u/api/state?token=$TOKEN"
for hd in "Cache-Control: no-store" "Referrer-Policy: no-referrer" "X-Content-Type-Options: nosniff"; do
  grep -qi "^$hd" "$T/h" && ok "header $hd" || fail "missing $hd"
done

step "security: Host header, cross-site requests, traversal, body size"
[ "$(c -H "Host: evil.example:$PORT" "$u/api/state?token=$TOKEN")" = 403 ] && ok "foreign Host: 403" || fail "foreign Host"
[ "$(c -H "Host: localhost:$PORT" "$u/api/state?token=$TOKEN")" = 200 ] && ok "Host localhost: 200" || fail "Host localhost"
api POST /api/toggle "" --data-binary '{"enabled":false}' -H "Content-Type: text/plain" -H "Origin: http://evil.example"
refused 403 "True" "text/plain cross-site POST"
api POST /api/toggle "" --data-binary '{"enabled":false}' -H "Content-Type: text/plain"
refused 415 "True" "text/plain POST"
api POST /api/config '{"name":"x"}' -H "Origin: http://evil.example"
refused 403 "'cross-site' in b" "foreign Origin"
api POST /api/config '{"name":"x"}' -H "Sec-Fetch-Site: cross-site"
refused 403 "True" "Sec-Fetch-Site cross-site"
for p in "/assets/../../etc/passwd" "/assets/%2e%2e/%2e%2e/etc/passwd" "/%2e%2e/%2e%2e/etc/passwd" "/assets/..%2f..%2fetc%2fpasswd"; do
  code=$(c --path-as-is -H "X-Relay-Token: $TOKEN" "$u$p")
  [ "$code" = 404 ] && ok "traversal $p: 404" || fail "traversal $p: $code"
done
head -c 1048576 /dev/zero | tr '\0' 'x' >"$T/big"
api POST /api/config "" -H "Content-Type: application/json" --data-binary "@$T/big"
refused 413 "True" "1 MiB body"

step "endpoints: answers and config.json"
api GET /api/state
expect 200 "j['isRunning'] is True and j['relayName'] == 'box1' and j['lanMode'] is False and j['goos'] == 'linux' and j['appVersion'] == '3.2.0' and isinstance(j['logs'], list)" "state"
STARTS=$(grep -c "家庭直连服务已启动" "$H/state/Ombrix/Ombrix.log" || true)
api GET /api/toggle
refused 405 "b == 'method not allowed\n'" "GET toggle"
api POST /api/toggle 'nonsense'
refused 400 "True" "toggle bad body"
api POST /api/toggle '{"enabled":true}'
expect 200 "j['ok'] is True and j['state']['isRunning'] is True" "toggle on a running relay"
[ "$(grep -c "家庭直连服务已启动" "$H/state/Ombrix/Ombrix.log")" = "$STARTS" ] && ok "no restart" || fail "toggle restarted the relay"
api POST /api/config '{"port":70000}'
refused 400 "j == {'ok': False, 'error': 'UDP 端口必须在 1 到 65535 之间'}" "config port 70000"
api POST /api/config '{"name":"box2","port":0}'
expect 200 "j['ok'] is True and j['state']['relayName'] == 'box2' and j['state']['boundPort'] == 49295" "config rename, port kept"
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["name"]=="box2" and c["port"]==49295' "$CFG" && ok "config.json renamed" || fail "config.json not renamed"
api POST /api/config '{"signalURL":"ftp://nope"}'
SUM=$(cfg_sum)
api POST /api/config '{"signalURL":"ftp://nope"}'
refused 400 "j['ok'] is False and j['error'] != ''" "config bad signal URL"
api POST /api/services '{"maxConcurrentSessions":12,"extraTCPText":"22, 8080","extraTCPPorts":[1]}'
expect 200 "j['ok'] is True and j['state']['maxConcurrentSessions'] == 8 and j['state']['extraTCPPorts'] == [22, 8080]" "services"
SUM=$(cfg_sum)
api POST /api/services '{"extraUDPPorts":[70000]}'
refused 400 "j == {'ok': False, 'error': '无效 UDP 端口：70000'}" "services bad UDP port"
api POST /api/services '{"extraTCPText":"22,abc"}'
refused 400 "j['ok'] is False and 'abc' in j['error']" "services bad TCP text"
api POST /api/services 'nope'
refused 400 "j == {'ok': False, 'error': '请求格式无效'}" "services bad body"
api POST /api/wol/devices '{"name":"pc","mac":"aa:bb:cc:dd:ee:ff","ip":"192.168.77.2"}'
expect 200 "j['ok'] is True and j['device']['mac'] == 'AA:BB:CC:DD:EE:FF' and len(j['state']['wolDevices']) == 1" "WOL device added"
DEV=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["device"]["id"])' "$T/body")
SUM=$(cfg_sum)
api POST /api/wol/devices '{"name":"pc","mac":"zz"}'
refused 400 "j['ok'] is False and j['error'] != ''" "WOL bad MAC"
api POST /api/wol/devices '[]'
refused 400 "j == {'ok': False, 'error': '请求格式无效'}" "WOL bad body"
api POST /api/wol/wake "{\"id\":\"$DEV\"}"
expect 200 "j['ok'] is True" "WOL wake"
api POST /api/wol/wake '{"mac":"nonsense"}'
refused 400 "j['ok'] is False" "WOL wake bad MAC"
api POST /api/wol/delete "{\"id\":\"$DEV\"}"
expect 200 "j['ok'] is True and j['state']['wolDevices'] == []" "WOL delete"
OLDSECRET=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["secret"])' "$CFG")
OLDQR=$(ip netns exec "$NS" curl -s "$u/api/state?token=$TOKEN" | python3 -c 'import json,sys; print(json.load(sys.stdin)["qrPairingURL"])')
api POST /api/regenerate-secret ''
expect 200 "j['ok'] is True and j['state']['qrPairingURL'] != '$OLDQR'" "regenerate secret"
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["secret"])' "$CFG")" != "$OLDSECRET" ] && ok "new secret stored" || fail "secret unchanged"
SUM=$(cfg_sum)
# The login start of a core on its own without a user service manager: an
# XDG autostart entry in the core's XDG_CONFIG_HOME, removed again.
api POST /api/autostart '{"enabled":true}'
refused 200 "j['ok'] is True and j['state']['autoStart'] is True" "autostart on"
[ -s "$H/config/autostart/ombrix.desktop" ] && ok "autostart entry written" || fail "no autostart entry"
api POST /api/autostart '{"enabled":false}'
refused 200 "j['ok'] is True and j['state']['autoStart'] is False" "autostart off"
[ -e "$H/config/autostart/ombrix.desktop" ] && fail "autostart entry left behind" || ok "autostart entry removed"
api POST /api/autostart '{"enabled":1}'
refused 400 "True" "autostart bad body"
api POST /api/firewall ''
expect 200 "j['ok'] is True and j['state']['firewallAllowed'] is True" "firewall"
api POST /api/refresh ''
expect 200 "j == {'ok': True}" "refresh"
api GET /api/logs/export
expect 200 "'lumenwick://relay?d=' not in b.replace('lumenwick://relay?d=<REDACTED>', '') and 'ntfy.sh' not in b" "log export, redacted"
grep -qi '^Content-Disposition: attachment; filename="Ombrix-Linux-[0-9]\{8\}-[0-9]\{6\}\.txt"' "$T/headers" && ok "export file name" || fail "export headers: $(cat "$T/headers")"
api POST /api/toggle '{"enabled":false}'
expect 200 "j['ok'] is True and j['state']['isRunning'] is False" "toggle off"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["relayEnabled"] is False' "$CFG" && ok "relayEnabled false stored" || fail "relayEnabled"
api POST /api/toggle '{"enabled":true}'
expect 200 "j['ok'] is True and j['state']['isRunning'] is True" "toggle on again"

step "QR images decode to the snapshot's QR pairing URL"
QR=$(ip netns exec "$NS" curl -s "$u/api/state?token=$TOKEN" | python3 -c 'import json,sys; print(json.load(sys.stdin)["qrPairingURL"])')
ip netns exec "$NS" curl -s -o "$T/qr.png" "$u/api/qr.png?token=$TOKEN"
ip netns exec "$NS" curl -s -o "$T/qr.svg" "$u/api/qr.svg?v=1&token=$TOKEN"
rsvg-convert -w 600 -b white -o "$T/qrsvg.png" "$T/qr.svg"
for f in qr.png qrsvg.png; do
  got=$(zbarimg -q --raw "$T/$f" 2>/dev/null || true)
  [ -n "$QR" ] && [ "$got" = "$QR" ] && ok "$f decodes to the QR pairing URL" || fail "$f decodes to '$got', want '$QR'"
done

step "event streams: timing, form and coalescing"
out=$(ip netns exec "$NS" python3 "$HERE/console/streams.py" "$PORT" "$TOKEN" timing) && ok "$out" || fail "timing: $out"
out=$(ip netns exec "$NS" python3 "$HERE/console/streams.py" "$PORT" "$TOKEN" burst) && ok "$out" || fail "burst: $out"

step "70 parallel event streams: 32 served, the rest 503, threads back to baseline"
threads() { ls "/proc/$CORE/task" | wc -l; }
BASE_THREADS=$(threads)
out=$(ip netns exec "$NS" python3 "$HERE/console/streams.py" "$PORT" "$TOKEN" flood 70)
[ "$out" = "served=32 refused=38" ] && ok "$out" || fail "flood: $out"
wait_for 5 test "$(threads)" -le "$BASE_THREADS" && ok "threads $(threads) (baseline $BASE_THREADS)" || fail "threads $(threads), baseline $BASE_THREADS"
[ "$(c "$u/api/state?token=$TOKEN")" = 200 ] && ok "still serving" || fail "console gone after the flood"

step "SIGTERM with three event streams open"
for i in 1 2 3; do
  ip netns exec "$NS" curl -sN -o /dev/null "$u/api/events?token=$TOKEN" &
  PIDS+=("$!")
done
sleep 0.5
stop_core "$CORE" TERM
[ "$STOP_RC" = 0 ] && [ "$STOP_MS" -lt 500 ] && ok "status 0 after $STOP_MS ms" || fail "status $STOP_RC after $STOP_MS ms; $(tail -3 "$T/a.err")"

# ---------------------------------------------------------------------------
step "LAN mode: LAN clients with the token, others refused"
rm -f "$RF"
start_core "$T/lan" --config-dir "$H/cfg" --lan-ui --ready-file "$RF"
CORE=$CORE_PID
wait_for 15 test -s "$RF" || fail "no ready file in LAN mode: $(cat "$T/lan.err")"
TOKEN=$(ready_field "$RF" token)
PORT=$(ready_field "$RF" port)
[ "$PORT" = 49296 ] && ok "LAN console on 49296" || fail "LAN port $PORT"
lc() { ip netns exec "$1" curl -s -o "$T/lanbody" -w '%{http_code}' "${@:2}" || true; }
[ "$(lc "$LANNS" "http://192.168.77.1:$PORT/api/state?token=$TOKEN")" = 200 ] && ok "LAN client with token: 200" || fail "LAN client"
[ "$(lc "$LANNS" "http://192.168.77.1:$PORT/api/state")" = 401 ] && ok "LAN client without token: 401 (no tokenless default)" || fail "LAN tokenless by default"
code=$(lc "$WANNS" "http://198.51.100.1:$PORT/api/state?token=$TOKEN")
[ "$code" = 403 ] && [ "$(cat "$T/lanbody")" = "forbidden: LAN access only" ] && ok "non-LAN peer: 403 forbidden: LAN access only" || fail "non-LAN peer: $code $(cat "$T/lanbody")"
[ "$(lc "$LANNS" -H "Host: rebind.example:$PORT" "http://192.168.77.1:$PORT/api/state?token=$TOKEN")" = 403 ] && ok "LAN client, foreign Host: 403" || fail "LAN rebinding"
stop_core "$CORE" TERM

step "LAN mode tokenless only with --lan-ui-tokenless"
rm -f "$RF"
start_core "$T/lan2" --config-dir "$H/cfg" --lan-ui --lan-ui-tokenless --ready-file "$RF"
CORE=$CORE_PID
wait_for 15 test -s "$RF" || fail "no ready file: $(cat "$T/lan2.err")"
[ "$(ready_field "$RF" url)" = "http://0.0.0.0:49296/" ] && ok "base URL without token" || fail "url $(ready_field "$RF" url)"
[ "$(lc "$LANNS" "http://192.168.77.1:49296/api/state")" = 200 ] && ok "LAN client without token: 200" || fail "tokenless LAN"
[ "$(lc "$WANNS" "http://198.51.100.1:49296/api/state")" = 403 ] && ok "non-LAN peer still 403" || fail "tokenless WAN"
stop_core "$CORE" TERM

# ---------------------------------------------------------------------------
step "terminal run: the printed QR code decodes to the pairing URL"
rm -f "$RF"
ip netns exec "$NS" "${CORE_ENV[@]}" TERM=dumb script -qefc "$BIN --headless --config-dir $H/cfg --ready-file $RF" "$T/tty.out" >/dev/null 2>&1 &
SPID=$!
PIDS+=("$SPID")
wait_for 15 test -s "$RF" || fail "no ready file under script"
TOKEN=$(ready_field "$RF" token)
PORT=$(ready_field "$RF" port)
QR=$(ip netns exec "$NS" curl -s "http://127.0.0.1:$PORT/api/state?token=$TOKEN" | python3 -c 'import json,sys; print(json.load(sys.stdin)["qrPairingURL"])')
wait_for 5 grep -q "扫描下方配对二维码" "$T/tty.out" || true
sleep 0.5
grep -q "手机配对链接：lumenwick://" "$T/tty.out" && ok "pairing link printed on the terminal" || fail "no pairing link: $(head -c 400 "$T/tty.out")"
grep -q "?token=$TOKEN" "$T/tty.out" && ok "console address with token on the terminal" || fail "no console address"
out=$(python3 "$HERE/console/termqr.py" "$T/tty.out" "$T/term.png" 2>&1) && ok "terminal QR: $out" || fail "terminal QR: $out"
got=$(zbarimg -q --raw "$T/term.png" 2>/dev/null || true)
[ "$got" = "$QR" ] && ok "terminal QR decodes to the QR pairing URL" || fail "terminal QR decodes to '$got'"
CPID=$(ready_field "$RF" pid)
kill -TERM "$CPID"
wait "$SPID" || true

# ---------------------------------------------------------------------------
step "--watch-parent: the core ends when its parent is killed"
rm -f "$RF"
ip netns exec "$NS" "${CORE_ENV[@]}" bash -c "\"$BIN\" --headless --watch-parent --config-dir \"$H/cfg\" --ready-file \"$RF\" >\"$T/wp.out\" 2>\"$T/wp.err\" & wait" &
PPID_=$!
PIDS+=("$PPID_")
wait_for 15 test -s "$RF" || fail "no ready file with --watch-parent"
CPID=$(ready_field "$RF" pid)
PIDS+=("$CPID")
kill -KILL "$PPID_"
t0=$(date +%s%N)
wait_for 5 bash -c "! kill -0 $CPID 2>/dev/null || grep -q zombie /proc/$CPID/status 2>/dev/null" || true
ms=$((($(date +%s%N) - t0) / 1000000))
if ! kill -0 "$CPID" 2>/dev/null || grep -q zombie "/proc/$CPID/status" 2>/dev/null; then
  [ "$ms" -le 1600 ] && ok "core ended ${ms} ms after its parent" || fail "core took ${ms} ms"
else
  fail "core still running after its parent died"
fi

# ---------------------------------------------------------------------------
step "--selftest: success line, nothing left behind, and without ::1"
for ns in "$NS" "$NO6NS"; do
  rc=0
  ip netns exec "$ns" "${CORE_ENV[@]}" "$BIN" --selftest >"$T/st.out" 2>"$T/st.err" || rc=$?
  if [ "$ns" = "$NS" ]; then
    [ "$rc" = 0 ] && [ "$(cat "$T/st.out")" = "SELFTEST_OK" ] && ok "selftest: SELFTEST_OK" || fail "selftest $rc: $(cat "$T/st.out" "$T/st.err")"
  else
    # Without ::1 the loopback relay cannot bind its IPv6 socket, which
    # fails its start: the self-test reports that and still cleans up.
    case "$rc:$(cat "$T/st.err")" in
      "1:SELFTEST_FAILED: relaySrv.Start: "*"[::1]"*) [ ! -s "$T/st.out" ] && ok "selftest without ::1: status 1, $(cat "$T/st.err")" || fail "stdout: $(cat "$T/st.out")" ;;
      *) fail "selftest without ::1 $rc: $(cat "$T/st.out" "$T/st.err")" ;;
    esac
  fi
  left=$(find "$H/tmp" -maxdepth 1 -name 'ombrix-selftest-*' | wc -l)
  [ "$left" = 0 ] && ok "no ombrix-selftest- directory left" || fail "$left selftest directories left"
done

netns_finish
