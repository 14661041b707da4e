#!/usr/bin/env bash
# A LAN host floods the relay's console stream socket with datagrams that
# carry the console's own address (here: sent from the console's namespace
# and address on another port, which the relay cannot tell from the
# console) while a phone streams. The first byte 0x00 makes each one a
# control-class packet, which the downlink treats as immediate. The relay's
# resident memory must stay within a fixed bound (its immediate queues are
# bounded by packets and bytes; the pump reads a bounded batch per pass) and
# the phone's stream from the real console must go on.
#
#  ns $PH (ombrix-phone) 10.77.0.9 --+
#  ns $RL (ombrix-core)  10.77.0.1 --+-- br0 in ns $RT
#  ns $CN (console sim + flooder) 10.77.0.2 --+
#
# Usage: netns_media_flood.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone>
# Exit 77 (skipped) without root, ip, python3 or network namespaces.
set -euo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(realpath "$1")
SIM=$(realpath "$2")
PHONE=$(realpath "$3")
netns_init oflood /tmp/ombrix-flood-test
PH="$NS_PREFIX-ph"
RT="$NS_PREFIX-rt"
RL="$NS_PREFIX-rl"
CN="$NS_PREFIX-cn"
PORT=49295
SIMLOG="$T/sim.jsonl"
# Resident memory may grow by at most this much while the flood lasts.
BOUND_KIB=$((48 * 1024))
FLOOD_SECONDS=4

netns_require ip python3

step "namespaces"
netns_create "$PH" "$RT" "$RL" "$CN"
ip -n "$RT" link add br0 type bridge
for n in "$PH ph0 10.77.0.9" "$RL lan0 10.77.0.1" "$CN con0 10.77.0.2"; do
  set -- $n
  ip link add "$2" netns "$1" type veth peer name "x$2" netns "$RT"
  ip -n "$RT" link set "x$2" master br0
  ip -n "$RT" link set "x$2" up
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
done
ip -n "$RT" link set br0 up

step "console simulator and relay"
ip netns exec "$CN" "$SIM" --console ip=10.77.0.2,status=200,id=AAAA0002,name=Living-Room \
  --stream 10.77.0.2:9296 --bitrate-kbps 20000 --fps 60 --keyframe-every 30 \
  --log "$SIMLOG" >"$T/sim.out" 2>"$T/sim.err" &
PIDS+=($!)
mkdir -p "$T/home" "$T/cfg"
(cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
  XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" \
  ip netns exec "$RL" "$CORE" --headless --config-dir "$T/cfg" --port "$PORT") \
  >"$T/core.out" 2>"$T/core.err" &
CORE_PID=$!
PIDS+=($CORE_PID)
relay_up() { [ -s "$T/cfg/config.json" ] && udp_bound "$RL" "$PORT"; }
wait_for 10 relay_up || true
udp_bound "$RL" "$PORT" || { cat "$T/core.err"; echo "FAIL: the relay did not bind UDP $PORT"; exit 1; }
ok "relay bound UDP $PORT"
# The relay process itself (ip netns exec execs it in place).
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$CORE_PID/status"; }
phone() { ip netns exec "$PH" "$PHONE" "$@" --to "10.77.0.1:$PORT" "$T/cfg/config.json"; }
seen=0
for _ in $(seq 1 40); do
  if phone list --json 2>/dev/null | grep -q '"10.77.0.2"'; then seen=1; break; fi
  sleep 0.5
done
[ "$seen" = 1 ] && ok "the relay sees the console" || fail "console never listed"

step "stream, then a ${FLOOD_SECONDS} s flood of control-class datagrams from the console's address"
phone stream --json --ip 10.77.0.2 --port 9296 --seconds $((FLOOD_SECONDS + 5)) --uplink 3 \
  --dump "$T/dump.jsonl" >"$T/stream.json" 2>"$T/stream.err" &
STREAM_PID=$!
PIDS+=($STREAM_PID)
# The relay's stream socket: where the phone's uplink reached the console from.
target=""
for _ in $(seq 1 60); do
  target=$(python3 - "$SIMLOG" <<'EOF' || true
import json, sys
for l in open(sys.argv[1]):
    try:
        e = json.loads(l)
    except Exception:
        continue
    if e.get("ev") == "rx" and e.get("sock") == "stream" and str(e.get("from", "")).startswith("10.77.0.1:"):
        print(e["from"]); break
EOF
)
  [ -n "$target" ] && break
  sleep 0.1
done
[ -n "$target" ] || { fail "no uplink reached the console"; netns_finish; }
ok "relay stream socket $target"
sleep 1
before=$(rss)
ip netns exec "$CN" python3 - "$target" "$FLOOD_SECONDS" >"$T/flood.out" <<'EOF' &
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
until = time.monotonic() + float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.2", 0))
s.setblocking(False)
pkt = b"\x00" + b"F" * 1399
n = 0
# Bounded in time and count.
while n < 5_000_000 and time.monotonic() < until:
    for _ in range(256):
        try:
            s.sendto(pkt, (host, int(port)))
            n += 1
        except BlockingIOError:
            pass
print(n)
EOF
FLOOD_PID=$!
PIDS+=($FLOOD_PID)
peak=$before
while kill -0 "$FLOOD_PID" 2>/dev/null; do
  r=$(rss)
  [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.1
done
sent=$(cat "$T/flood.out")
after=$(rss)
printf 'resident memory: before the flood %d KiB, peak during it %d KiB (+%d KiB, bound +%d KiB), after %d KiB; %s datagrams flooded\n' \
  "$before" "$peak" $((peak - before)) "$BOUND_KIB" "$after" "$sent"
[ $((peak - before)) -le "$BOUND_KIB" ] && ok "resident memory within the bound" || fail "resident memory grew by $((peak - before)) KiB"
wait "$STREAM_PID" || true
python3 - "$T/stream.json" "$T/dump.jsonl" <<'EOF' || fail "the phone's stream during the flood"
import json, sys
tot = [json.loads(l) for l in open(sys.argv[1]) if '"total"' in l]
dump = [json.loads(l) for l in open(sys.argv[2])]
sim = [x for x in dump if x.get("sim") and x.get("how") != "lost"]
ctrs = sorted(x["ctr"] for x in sim)
span = ctrs[-1] - ctrs[0] + 1 if ctrs else 1
print("stream total:", tot[0] if tot else None)
print(f"console packets delivered: {len(ctrs)} of the {span} the console sent in that time ({100 * len(ctrs) / span:.1f} %)")
ok = bool(tot) and len(ctrs) > 1000 and len(ctrs) >= 0.5 * span
print(("ok: " if ok else "FAIL: ") + "the console's stream went on through the flood")
sys.exit(0 if ok else 1)
EOF
kill -0 "$CORE_PID" 2>/dev/null && ok "relay still running" || fail "relay died"

netns_finish
