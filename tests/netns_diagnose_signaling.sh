#!/usr/bin/env bash
# The signal-server stage of `ombrix-core --diagnose`: the relay's own
# signaling transport reads the relay's topic once on every server of the
# configured setting. Against ntfy stand-ins whose clocks run off, the stage
# says reachable and reports the clock offset the transport learned; against
# a closed port it says unreachable with the guide's advice; with two
# servers of which one answers, it says so. Nothing is published.
#
#   ns $A (relay side)                 ns $B (servers)
#   +----------------------+           +--------------------------------------+
#   | d0 10.78.0.2         +---veth----+ d0 10.78.0.1                         |
#   | ombrix-core          |           |   ntfy stand-in :8080 (clock +120 s)  |
#   |  --diagnose --json   |           |   ntfy stand-in :8081 (clock -75 s)   |
#   +----------------------+           |   nothing on :8099                    |
#                                      +--------------------------------------+
#
# Usage: netns_diagnose_signaling.sh <ombrix-core>
# Exit 77 (skipped) without root, ip or python3.
set -uo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(readlink -f "$1")
STANDIN="$(dirname "${BASH_SOURCE[0]}")/support/ntfy_standin.py"
netns_init odiagsig /tmp/ombrix-diag-signal
A="$NS_PREFIX-a"
B="$NS_PREFIX-b"
netns_require ip python3

step "two namespaces and two ntfy stand-ins with skewed clocks"
netns_create "$A" "$B"
ip link add d0 netns "$A" type veth peer name d0 netns "$B"
ip -n "$A" addr add 10.78.0.2/24 dev d0
ip -n "$B" addr add 10.78.0.1/24 dev d0
ip -n "$A" link set d0 up
ip -n "$B" link set d0 up
ip netns exec "$B" python3 "$STANDIN" --host 10.78.0.1 --port 8080 --skew 120 >"$T/ntfy8080.out" 2>&1 &
PIDS+=($!)
ip netns exec "$B" python3 "$STANDIN" --host 10.78.0.1 --port 8081 --skew -75 >"$T/ntfy8081.out" 2>&1 &
PIDS+=($!)
wait_for 5 grep -q PORT "$T/ntfy8080.out" || fail "stand-in :8080 did not start"
wait_for 5 grep -q PORT "$T/ntfy8081.out" || fail "stand-in :8081 did not start"

# diagnose NAME SIGNAL_SETTING: ombrix-core --diagnose --json in $A with a
# fresh configuration that names the signal setting; DIAG_RC and
# $T/NAME.json.
diagnose() {
  local name=$1 h="$T/home.$1"
  mkdir -p "$h/cfg"
  python3 - "$h/cfg/config.json" "$2" <<'PY'
import base64, json, os, sys, uuid
json.dump({"id": str(uuid.uuid4()),
           "secret": base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode(),
           "name": "Diag", "port": 40300, "signalURL": sys.argv[2]}, open(sys.argv[1], "w"))
PY
  DIAG_RC=0
  (cd "$h" && exec ip netns exec "$A" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$h" \
    XDG_STATE_HOME="$h/state" OMBRIX_STUN_SERVERS=10.78.0.1:3478 \
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
    "$CORE" --diagnose --json --config-dir "$h/cfg") >"$T/$name.json" 2>"$T/$name.err" || DIAG_RC=$?
}
# field FILE PY_EXPR: a value of the diagnose JSON (d), printed by Python.
field() {
  python3 - "$1" "$2" <<'PY' 2>/dev/null
import json, sys
d = json.load(open(sys.argv[1]))
st = {s["stage"]: s for s in d["stages"]}
v = eval(sys.argv[2])
print(str(v).lower() if isinstance(v, bool) else v)
PY
}
expect() { if [ "$2" = "$3" ]; then ok "$1: $3"; else fail "$1: want '$2', got '$3'"; fi; }
# near NAME WANT GOT: GOT within one second of WANT.
near() {
  if [ -n "$3" ] && [ "$3" != None ] && [ $(($3 - $2)) -ge -1 ] && [ $(($3 - $2)) -le 1 ]; then ok "$1: $3"; else
    fail "$1: want about $2, got '$3'"; fi
}

# Each case: name, setting, stage verdict, servers answered/total, the
# clock offset (local minus server) or "-" for none, the digest's sigState.
# The first server's clock runs 120 s ahead, the second's 75 s behind.
cases=(
  "ahead|http://10.78.0.1:8080|ok|1/1|-120|ready"
  "behind|http://10.78.0.1:8081|ok|1/1|75|ready"
  "closed|http://10.78.0.1:8099|fail|0/1|-|unreachable"
  "one of two|http://10.78.0.1:8099,http://10.78.0.1:8080|warn|1/2|-120|ready"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name setting verdict counts offset sigstate <<<"$c"
  step "diagnose with signal setting $setting ($name)"
  diagnose "$name" "$setting"
  f="$T/$name.json"
  if ! field "$f" 'd["reachable"]' >/dev/null; then
    fail "$name: no JSON report (exit $DIAG_RC): $(head -c 300 "$T/$name.err")"
    continue
  fi
  expect "$name: signal stage verdict" "$verdict" "$(field "$f" 'st["signaling"]["verdict"]')"
  expect "$name: servers answered" "$counts" \
    "$(field "$f" 'str(d["signalServers"]["answered"]) + "/" + str(d["signalServers"]["total"])')"
  expect "$name: the digest's signaling state" "$sigstate" "$(field "$f" 'd["health"].get("sigState")')"
  # No STUN, no router and no IPv6 here: phones cannot get in, whatever the
  # clock (a drift's advice must not hide that).
  expect "$name: reachable" false "$(field "$f" 'd["reachable"]')"
  expect "$name: exit status" 1 "$DIAG_RC"
  if [ "$offset" = - ]; then
    expect "$name: no clock offset" None "$(field "$f" 'd["signalServers"].get("clockOffsetSec")')"
    expect "$name: no drift in the record" None "$(field "$f" 'd.get("clockDriftSec")')"
    expect "$name: the guide's advice" "请检查本机网络连接，或临时关闭代理后点刷新" \
      "$(field "$f" 'd["signalServers"].get("advice")')"
    # Without IPv6 and without a server, the relay's evaluation says so.
    expect "$name: verdict" "#RELAY_SIGNAL_UNREACHABLE" "$(field "$f" 'd["triageCode"]')"
  else
    near "$name: clock offset learned" "$offset" "$(field "$f" 'd["signalServers"].get("clockOffsetSec")')"
    near "$name: the record's clockDriftSec" "$offset" "$(field "$f" 'd.get("clockDriftSec")')"
    near "$name: the digest's clockDriftSec" "$offset" "$(field "$f" 'd["health"].get("clockDriftSec")')"
    expect "$name: no advice" None "$(field "$f" 'd["signalServers"].get("advice")')"
    expect "$name: the way in, not the drift, decides" "#RELAY_NO_V6_NO_UPNP" "$(field "$f" 'd["reachTriageCode"]')"
    # The card's clock row shows the drift.
    if grep -q "时钟=[+-]" <<<"$(field "$f" 'd["compactDiagnosticText"]')"; then ok "$name: the card shows the drift"; else
      fail "$name: card: $(field "$f" 'd["compactDiagnosticText"]')"; fi
  fi
done

step "one read per run and server, nothing published"
counts=$(ip netns exec "$B" python3 - <<'PY'
import json, urllib.request
out = []
for port in (8080, 8081):
    log = json.load(urllib.request.urlopen(f"http://10.78.0.1:{port}/_control/log", timeout=5))
    posts = sum(1 for e in log if e.get("method") in ("POST", "PUT"))
    reads = sum(1 for e in log if e.get("method") == "GET" and "poll=1" in e.get("query", ""))
    out.append(f"{port}:{reads}/{posts}")
print(" ".join(out))
PY
)
# :8080 was read by the "ahead" and "one of two" runs, :8081 by "behind".
expect "reads/publishes seen by the stand-ins" "8080:2/0 8081:1/0" "$counts"

step "the text report names the signal stage and its advice"
h="$T/home.text"
mkdir -p "$h"
cp -r "$T/home.closed/cfg" "$h/cfg"
RC=0
(cd "$h" && exec ip netns exec "$A" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$h" \
  "$CORE" --diagnose --config-dir "$h/cfg") >"$T/text.out" 2>"$T/text.err" || RC=$?
expect "text report: exit status" 1 "$RC"
if grep -q "✗ 信令服务器：不可达" "$T/text.out" && grep -q "请检查本机网络连接" "$T/text.out"; then
  ok "text report: unreachable with the advice"
else
  fail "text report: $(tr '\n' ';' <"$T/text.out")"
fi

step "a port in use: the check cannot run (exit 2), the configuration keeps its port"
ip netns exec "$A" python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 40301))
time.sleep(30)" &
HOLDER=$!
PIDS+=("$HOLDER")
wait_for 5 udp_bound "$A" 40301 || fail "the port holder did not bind"
RC=0
(cd "$h" && exec ip netns exec "$A" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$h" \
  "$CORE" --diagnose --json --port 40301 --config-dir "$h/cfg") >"$T/busy.out" 2>"$T/busy.err" || RC=$?
expect "port in use: exit status" 2 "$RC"
if grep -q "40301" "$T/busy.err"; then ok "port in use: the error names the port"; else fail "stderr: $(cat "$T/busy.err")"; fi
expect "port in use: nothing on standard output" 0 "$(wc -c <"$T/busy.out")"
expect "the configured port is unchanged" 40300 "$(python3 -c "import json; print(json.load(open('$h/cfg/config.json'))['port'])")"
kill "$HOLDER" 2>/dev/null

netns_finish
