#!/usr/bin/env bash
# Remote play end to end: a phone on the "internet" side, the relay
# (ombrix-core --headless) and two simulated consoles on the home LAN, each
# in a network namespace of this test's own, joined by a router namespace:
#
#  +-----------------------+      +---------------------------------+
#  | ns $PH (ombrix-phone) |      | ns $RT (router)                 |
#  |  ph0 198.51.100.2/24 -+------+- wan0 198.51.100.1/24           |
#  |  default via .1       | veth |  br0 10.77.0.254/24 (bridge)    |
#  |  [nft loss rules]     |      |   |                 |           |
#  +-----------------------+      +---+-----------------+-----------+
#                                     | veth            | veth
#  +----------------------------------+--+  +-----------+--------------------------+
#  | ns $RL (ombrix-core --headless)     |  | ns $CN (ombrix-console-sim)          |
#  |  lan0 10.77.0.1/24, default via .254|  |  con0 10.77.0.2/24 ready, streams    |
#  |  UDP $PORT (phone protocol)         |  |       10.77.0.3/24 standby, BEEF     |
#  +-------------------------------------+  |  stream on 10.77.0.2/.3 :9296        |
#                                           +--------------------------------------+
#
# The router forwards between the phone's network and the LAN and has no
# other link, so the relay's outward attempts (STUN, UPnP, signaling) end
# there: no traffic leaves these namespaces.
#
# Steps: list -> wake the standby console -> it turns ready -> stream:
# media arrives in order and byte for byte as the simulator built it, audio
# overtakes queued video, uplink sent twice reaches the console once, stop,
# a new session's stream starts again at sequence 0, a re-open on one session
# restarts at 0. Then loss on the phone's path (nftables numgen drops of 10 %
# and 30 %): retransmissions, Reed-Solomon parity only, repairs, the residual
# loss per second; NACKs held back beyond the relay's 200 ms ring age get no
# answer.
#
# Usage: netns_stream.sh <ombrix-core> <ombrix-console-sim> <ombrix-phone> [quick]
# Exit 77 (skipped) without root, ip, nft, python3 or network namespaces.
set -euo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

CORE=$(realpath "$1")
SIM=$(realpath "$2")
PHONE=$(realpath "$3")
MODE=${4:-full}
netns_init ostream /tmp/ombrix-stream-test
PH="$NS_PREFIX-ph"
RT="$NS_PREFIX-rt"
RL="$NS_PREFIX-rl"
CN="$NS_PREFIX-cn"
PORT=49295
SIMLOG="$T/sim.jsonl"

netns_require ip nft python3

step "namespaces"
netns_create "$PH" "$RT" "$RL" "$CN"
ip link add ph0 netns "$PH" type veth peer name wan0 netns "$RT"
ip link add lan0 netns "$RL" type veth peer name rl0 netns "$RT"
ip link add con0 netns "$CN" type veth peer name cn0 netns "$RT"
ip -n "$RT" link add br0 type bridge
ip -n "$RT" link set rl0 master br0
ip -n "$RT" link set cn0 master br0
ip -n "$PH" addr add 198.51.100.2/24 dev ph0
ip -n "$RT" addr add 198.51.100.1/24 dev wan0
ip -n "$RT" addr add 10.77.0.254/24 dev br0
ip -n "$RL" addr add 10.77.0.1/24 dev lan0
ip -n "$CN" addr add 10.77.0.2/24 dev con0
ip -n "$CN" addr add 10.77.0.3/24 dev con0
for l in "$PH ph0" "$RT wan0" "$RT rl0" "$RT cn0" "$RT br0" "$RL lan0" "$CN con0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip -n "$PH" route add default via 198.51.100.1
ip -n "$RL" route add default via 10.77.0.254
ip -n "$CN" route add default via 10.77.0.254
ip netns exec "$RT" sysctl -qw net.ipv4.ip_forward=1

step "console simulator and relay"
ip netns exec "$CN" "$SIM" \
  --console ip=10.77.0.2,status=200,id=AAAA0002,name=Living-Room \
  --console ip=10.77.0.3,status=620,id=BBBB0003,name=Study,credential=BEEF,wake-after=800 \
  --stream 10.77.0.3:9296 --bitrate-kbps 40000 --fps 60 --keyframe-every 30 \
  --log "$SIMLOG" >"$T/sim.out" 2>"$T/sim.err" &
PIDS+=($!)
# The second console's stream (one stream per simulator process).
ip netns exec "$CN" "$SIM" --stream 10.77.0.2:9296 --bitrate-kbps 20000 --fps 60 \
  --log "$T/sim2.jsonl" >"$T/sim2.out" 2>"$T/sim2.err" &
PIDS+=($!)
mkdir -p "$T/home" "$T/cfg"
(cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
  XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" \
  ip netns exec "$RL" "$CORE" --headless --config-dir "$T/cfg" --port "$PORT") \
  >"$T/core.out" 2>"$T/core.err" &
PIDS+=($!)
relay_up() { [ -s "$T/cfg/config.json" ] && udp_bound "$RL" "$PORT"; }
wait_for 10 relay_up || true
if ! udp_bound "$RL" "$PORT"; then
  cat "$T/core.err"
  echo "FAIL: the relay did not bind UDP $PORT"
  exit 1
fi
ok "relay bound UDP $PORT"

# ombrix-phone in the phone's namespace, through the router to the relay.
phone() { ip netns exec "$PH" "$PHONE" "$@" --to "10.77.0.1:$PORT" "$T/cfg/config.json"; }

# python3 check helpers read JSON lines on stdin.
py() { python3 -c "$1"; }

step "list: both consoles after the relay's first scan"
found=0
for _ in $(seq 1 40); do
  if phone list --json >"$T/list.json" 2>"$T/list.err" &&
    py 'import json,sys; l=json.load(sys.stdin)["consoles"]; ips={c["ip"]:c["state"] for c in l}; sys.exit(0 if ips.get("10.77.0.2")=="ready" and ips.get("10.77.0.3")=="standby" else 1)' <"$T/list.json"; then
    found=1
    break
  fi
  sleep 0.5
done
cat "$T/list.json" 2>/dev/null || true
[ "$found" = 1 ] && ok "list shows 10.77.0.2 ready and 10.77.0.3 standby" || fail "console list"
phone list >"$T/list.txt" 2>&1 || true
cat "$T/list.txt"
grep -Eq '^10\.77\.0\.3 +standby +ps5 +Study \(BBBB0003\)$' "$T/list.txt" && ok "human-readable list" || fail "human-readable list"

step "wake the standby console by host id (address given wrong on purpose)"
if phone wake --json --ip 10.77.0.99 --host-id bbbb0003 --regist-key BEEF >"$T/wake.json"; then
  ok "wake answered: $(cat "$T/wake.json")"
else
  fail "wake: $(cat "$T/wake.json")"
fi
python3 - "$SIMLOG" <<'EOF' && ok "the simulator accepted the WAKEUP" || fail "no accepted WAKEUP in the simulator log"
import json, sys
n = sum(1 for l in open(sys.argv[1]) if (e := json.loads(l)).get("ev") == "wake" and e.get("accepted"))
sys.exit(0 if n >= 1 else 1)
EOF

step "the woken console turns ready (post-wake follow-up)"
ready=0
for _ in $(seq 1 40); do
  if phone list --json >"$T/list2.json" 2>/dev/null &&
    py 'import json,sys; l=json.load(sys.stdin)["consoles"]; sys.exit(0 if any(c["ip"]=="10.77.0.3" and c["state"]=="ready" for c in l) else 1)' <"$T/list2.json"; then
    ready=1
    break
  fi
  sleep 0.5
done
[ "$ready" = 1 ] && ok "10.77.0.3 is ready" || fail "10.77.0.3 never turned ready: $(cat "$T/list2.json")"

step "stream from the woken console: order, bytes, audio before queued video, uplink de-duplication"
phone stream --json --ip 10.77.0.99 --host-id BBBB0003 --port 9296 --seconds 3 --uplink 5 --dup \
  --restart --new-session --dump "$T/dump1.jsonl" >"$T/stream1.json" 2>"$T/stream1.err" || fail "stream command failed: $(cat "$T/stream1.err")"
cat "$T/stream1.json"
python3 - "$T/stream1.json" "$T/dump1.jsonl" "$SIMLOG" <<'EOF' || fail "clean stream checks"
import json, sys
out = [json.loads(l) for l in open(sys.argv[1]) if l.strip().startswith("{")]
dump = [json.loads(l) for l in open(sys.argv[2])]
bad = 0
def check(cond, what):
    global bad
    print(("ok: " if cond else "FAIL: ") + what)
    if not cond: bad += 1
opens = [o for o in out if "resolvedIP" in o or "error" in o]
check(len(opens) == 2 and all(o.get("ok") and o.get("resolvedIP") == "10.77.0.3" for o in opens),
      "both opens answered ok with resolvedIP 10.77.0.3 (host id resolved)")
totals = [o for o in out if o.get("total")]
check(len(totals) == 2, "two stream rounds")
for t in totals:
    r = t["round"]
    check(t["firstSeq"] == 0, f"round {r}: first media sequence number 0")
    check(t["delivered"] > 300, f"round {r}: {t['delivered']} packets delivered")
    # A clean path: nothing lost; a busy machine may still drop a few
    # datagrams in the kernel, which NACKs repair.
    check(t["lost"] == 0 and t["retransmits"] <= t["delivered"] // 100,
          f"round {r}: no loss on a clean path (lost {t['lost']}, rtx {t['retransmits']})")
    check(t["parityXOR"] == 0 and (t["retransmits"] > 0 or t["parityRS"] == 0),
          f"round {r}: no parity without loss ({t['parityRS']} RS)")
for r in (0, 1):
    d = [x for x in dump if x["round"] == r]
    check(all(x["sim"] for x in d), f"round {r}: every delivered packet byte-identical to the simulator's ({len(d)})")
    check([x["seq"] for x in d] == list(range(len(d))), f"round {r}: delivered in sequence order without gaps")
    for kind, name in ((2, "video"), (3, "audio")):
        c = [x["ctr"] for x in d if x.get("kind") == kind]
        check(len(c) > 10 and all(b > a for a, b in zip(c, c[1:])), f"round {r}: {name} counters increase ({len(c)} packets)")
    # Audio overtakes queued video: an audio packet delivered before a video
    # packet the simulator built earlier.
    overtakes = 0
    for i, x in enumerate(d):
        if x.get("kind") != 3: continue
        later = [y["ctr"] for y in d[i + 1:] if y.get("kind") == 2 and y["ctr"] < x["ctr"]]
        if later: overtakes += 1
    check(overtakes > 0, f"round {r}: {overtakes} audio packets overtook video built before them")
# Uplink: 5 packets sent twice with the duplicate flag, per round.
ups = {}
for l in open(sys.argv[3]):
    e = json.loads(l)
    if e.get("ev") == "rx" and e.get("sock") == "stream":
        h = e.get("hex", "")
        try:
            t = bytes.fromhex(h).decode()
        except Exception:
            continue
        if t.startswith("ombrix-uplink"):
            ups[(e.get("from"), t)] = ups.get((e.get("from"), t), 0) + 1
per_text = {}
for (frm, t), n in ups.items():
    per_text.setdefault(t, []).append(n)
check(len(per_text) == 5 and all(v == [1, 1] for v in per_text.values()),
      f"each uplink packet reached the console once per round: {sorted(per_text.items())}")
sys.exit(1 if bad else 0)
EOF

step "re-open on one session: the second stream restarts at sequence 0"
phone stream --json --ip 10.77.0.2 --port 9296 --seconds 1 --reopen >"$T/stream2.json" 2>"$T/stream2.err" || fail "re-open stream failed"
python3 - "$T/stream2.json" <<'EOF' || fail "re-open checks"
import json, sys
t = [json.loads(l) for l in open(sys.argv[1]) if '"total"' in l]
ok = len(t) == 2 and all(x["firstSeq"] == 0 and x["delivered"] > 50 for x in t)
print(("ok: " if ok else "FAIL: ") + "two streams on one session, each from sequence 0: " + json.dumps(t))
sys.exit(0 if ok else 1)
EOF

step "a stop ends the session's media: a later open on it is refused"
phone stream --json --ip 10.77.0.2 --port 9296 --seconds 1 --restart >"$T/stream3.json" 2>"$T/stream3.err" && fail "open after stop was accepted" || true
if grep -q '本会话的串流已停止，请重新连接后再打开' "$T/stream3.json"; then ok "open after stop refused with its text"; else fail "open after stop: $(cat "$T/stream3.json")"; fi

step "refusals: a private host that is no console, a port outside the allow-set"
phone stream --json --ip 10.99.0.5 --port 9296 --seconds 1 >"$T/r1.json" 2>/dev/null || true
grep -q '目标地址不在家庭局域网内：10.99.0.5' "$T/r1.json" && ok "private address outside the LAN refused" || fail "10.99.0.5: $(cat "$T/r1.json")"
phone stream --json --ip 10.77.0.2 --port 53 --seconds 1 >"$T/r2.json" 2>/dev/null || true
grep -q '不允许转发到该 UDP 端口：53' "$T/r2.json" && ok "port 53 refused" || fail "port 53: $(cat "$T/r2.json")"

if [ "$MODE" = quick ]; then netns_finish; fi

# Random loss on the phone's downlink: nftables in the phone's namespace
# drops a share of the relay's datagrams on arrival.
loss() {
  ip netns exec "$PH" nft delete table inet ombrixloss 2>/dev/null || true
  if [ "$1" -gt 0 ]; then
    ip netns exec "$PH" nft -f - <<EOF
table inet ombrixloss {
  chain in {
    type filter hook input priority 0;
    udp sport $PORT numgen random mod 100 < $1 drop
  }
}
EOF
  fi
}

for pct in 10 30; do
  step "stream with $pct % random loss on the phone's path (per second: packets, parity, repaired, residual loss)"
  loss "$pct"
  # Probe and hello are single datagrams: on a lossy path the phone tries
  # more often, as a real phone would.
  phone stream --json --attempts 10 --ip 10.77.0.2 --port 9296 --seconds 6 --dump "$T/dump$pct.jsonl" >"$T/loss$pct.json" 2>"$T/loss$pct.err" || true
  loss 0
  python3 - "$T/loss$pct.json" "$T/dump$pct.jsonl" "$pct" <<'EOF' || fail "$pct % loss checks"
import json, os, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip().startswith("{")]
pct = int(sys.argv[3])
secs = [l for l in lines if "second" in l]
tot = [l for l in lines if l.get("total")]
print(" s  packets  parityRS parityXOR  rtx  rsFix xorFix  lost  residual%")
for s in secs:
    exp = s["packets"] + s["retransmits"] + s["recoveredRS"] + s["recoveredXOR"] + s["lost"]
    res = 100.0 * s["lost"] / exp if exp else 0
    print(f"{s['second']:2d} {s['packets']:8d} {s['parityRS']:9d} {s['parityXOR']:9d} {s['retransmits']:4d} {s['recoveredRS']:6d} {s['recoveredXOR']:6d} {s['lost']:5d}  {res:8.2f}")
bad = 0
def check(c, w):
    global bad
    print(("ok: " if c else "FAIL: ") + w)
    bad += 0 if c else 1
t = tot[0] if tot else {}
if not tot:
    print("phone said:", [l for l in lines if l.get("type") == "error"] or open(sys.argv[1]).read()[-400:])
check(bool(tot), "stream finished")
check(t.get("parityXOR", 1) == 0 and (pct >= 25 or t.get("parityRS", 0) > 0),
      f"Reed-Solomon parity only ({t.get('parityRS')} RS, {t.get('parityXOR')} XOR)")
check(t.get("retransmits", 0) > 0, f"NACKed packets came back as retransmissions ({t.get('retransmits')})")
if pct < 25:
    check(t.get("recoveredRS", 0) > 0, f"parity repaired packets ({t.get('recoveredRS')})")
later = secs[1:]
if pct < 25:
    # Random loss below the congestion thresholds: the controller raises
    # protection at once and keeps it while the loss lasts (a delay spike
    # on a busy machine may brake it for a moment).
    prot = [s for s in later if s["parityRS"] > 0.2 * s["packets"]]
    check(len(later) >= 2 and len(prot) * 2 > len(later),
          f"protection raised after the first loss and kept (parity > 20 % of the packets in {len(prot)} of {len(later)} seconds)")
else:
    # A loss rate of 250 per mille or more reads as congestion: the brake
    # switches parity off (from the first report on, or after a short
    # burst of parity) and NACK retransmissions carry the repair.
    check(len(later) >= 2 and all(s["parityRS"] == 0 for s in later[1:]),
          "congestion brake: no parity after the first seconds")
res = sum(s["lost"] for s in secs) / max(1, sum(s["packets"] + s["retransmits"] + s["recoveredRS"] + s["lost"] for s in secs))
check(res < 0.05, f"residual loss {100 * res:.2f} % of the expected packets")
dump = [json.loads(l) for l in open(sys.argv[2])] if os.path.exists(sys.argv[2]) else []
check(all(x["sim"] for x in dump if x["how"] != "lost"), "every delivered or repaired packet is byte-identical")
check(t.get("badParity", 0) == 0, "no parity frame disagreed with the sources")
sys.exit(1 if bad else 0)
EOF
done

step "NACKs held back 300 ms (beyond the ring's 200 ms age) get no retransmission"
loss 10
phone stream --json --attempts 10 --ip 10.77.0.2 --port 9296 --seconds 3 --caps 0x14 --nack-delay-ms 300 >"$T/late.json" 2>/dev/null || true
phone stream --json --attempts 10 --ip 10.77.0.2 --port 9296 --seconds 3 --caps 0x14 --nack-delay-ms 120 >"$T/early.json" 2>/dev/null || true
loss 0
python3 - "$T/late.json" "$T/early.json" <<'EOF' || fail "NACK age limit"
import json, sys
def total(p):
    return [json.loads(l) for l in open(p) if '"total"' in l][0]
late, early = total(sys.argv[1]), total(sys.argv[2])
print("late:", late)
print("early:", early)
ok = late["lost"] > 0 and late["retransmits"] == 0 and early["retransmits"] > 0
print(("ok: " if ok else "FAIL: ") + "no retransmission for NACKs older than 200 ms, retransmissions for 120 ms old ones")
sys.exit(0 if ok else 1)
EOF

netns_finish
