#!/usr/bin/env bash
# Console discovery, wake and Wake-on-LAN against simulated consoles, across
# a veth link between two network namespaces of this test's own:
#
#   +------------------------------+        +--------------------------------------+
#   | ns $R (ombrix-discover)      |        | ns $C (ombrix-console-sim)           |
#   |   lo up                      |  veth  |   lo up                              |
#   |   vr 10.77.0.1/24 -----------+--------+-- vc 10.77.0.2/24  ready console     |
#   |      10.78.0.1/23            |        |      10.77.0.3/24  standby, wakeable |
#   |      10.79.0.1/25            |        |      10.79.0.2/24, 10.79.0.130/24    |
#   |      (route 10.79.0.0/24)    |        |                                      |
#   |                              |        |      10.77.0.4/24  answers from .9   |
#   |                              |        |      10.77.0.5/24  invalid UTF-8 name|
#   |                              |        |      10.77.0.9/24  spoof source      |
#   |                              |        |      10.77.0.130/24 outside a /25    |
#   |                              |        |      10.77.0.140/24 PS4, random port |
#   |                              |        |      10.77.0.50/24 WOL unicast target|
#   |                              |        |      10.78.0.20/23 WOL target (/23)  |
#   +------------------------------+        +--------------------------------------+
#
# The simulator answers SRCH/WAKEUP on UDP 9302 and 987 of each console
# address, listens for Wake-on-LAN on 0.0.0.0:9 and :7 and logs every
# datagram as a JSON line; the checks read that log and the driver's output.
# No traffic leaves the two namespaces (there is no route anywhere else).
#
# Usage: netns_discovery.sh <ombrix-console-sim> <ombrix-discover>
# Exit 77 (skipped) without root, ip, python3 or network namespaces.
set -euo pipefail
# shellcheck source=tests/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"

SIM=$1
DISC=$2
netns_init odisc /tmp/ombrix-discovery-test
R="$NS_PREFIX-r"
C="$NS_PREFIX-c"
LOG="$T/sim.jsonl"

netns_require ip python3
netns_create "$R" "$C"
ip link add vr netns "$R" type veth peer name vc netns "$C"
ip -n "$R" addr add 10.77.0.1/24 dev vr
ip -n "$R" addr add 10.78.0.1/23 dev vr
# A /25 LAN address with the rest of its /24 still reachable on the link:
# a scan must stop at the netmask, not at the route.
ip -n "$R" addr add 10.79.0.1/25 dev vr
for a in 10.77.0.2/24 10.77.0.3/24 10.77.0.4/24 10.77.0.5/24 10.77.0.9/24 10.77.0.130/24 \
         10.77.0.140/24 10.77.0.50/24 10.78.0.20/23 10.79.0.2/24 10.79.0.130/24; do
  ip -n "$C" addr add "$a" dev vc
done
ip -n "$R" link set vr up
ip -n "$C" link set vc up
ip -n "$R" route add 10.79.0.0/24 dev vr

inr() { ip netns exec "$R" "$@"; }

# JSON checks over the simulator log and the driver output.
# q FILE 'python expression over L (list of log records) and O (driver record)'
q() {
  python3 - "$@" <<'EOF'
import json, sys
log_path, out_path, expr = sys.argv[1], sys.argv[2], sys.argv[3]
L = [json.loads(l) for l in open(log_path) if l.strip()]
O = {}
if out_path != "-":
    lines = [json.loads(l) for l in open(out_path) if l.strip()]
    O = lines[-1] if lines else {}
    OL = lines
rx = [e for e in L if e["ev"] == "rx"]
def by_ip(ip):
    return [c for c in O.get("consoles", []) if c["ip"] == ip]
res = eval(expr)
if not res:
    print("  check failed:", expr)
    sys.exit(1)
EOF
}
check() {  # check "what" OUTFILE 'expr'
  local what=$1 out=$2 expr=$3
  if q "$LOG" "$out" "$expr"; then ok "$what"; else fail "$what"; fi
}
mark() { wc -l <"$LOG"; }         # log position before a step
since() { tail -n +"$(( $1 + 1 ))" "$LOG" >"$T/part.jsonl"; echo "$T/part.jsonl"; }

SRCH5_HEX=$(printf 'SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n\0' | od -An -v -tx1 | tr -d ' \n')
SRCH4_HEX=$(printf 'SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00020020\n\0' | od -An -v -tx1 | tr -d ' \n')
WAKE_HEX=$(printf 'WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:3735928559\ndevice-discovery-protocol-version:00030010\n\0' | od -An -v -tx1 | tr -d ' \n')

step "start the simulator in $C"
# Started through ip netns exec directly (not a shell function), so $! is the
# simulator itself and cleanup can end it.
ip netns exec "$C" "$SIM" \
  --console ip=10.77.0.2,status=200,name=Living-Room,app=Astro,delay=30 \
  --console ip=10.77.0.3,status=620,name=Bedroom,credential=DEADBEEF,wake-after=1500 \
  --console ip=10.77.0.4,status=200,name=Impostor,reply-from=10.77.0.9 \
  --console ip=10.77.0.5,status=200,name-hex=ff41c328 \
  --console ip=10.77.0.130,status=200,name=Far \
  --console ip=10.77.0.140,status=620,type=PS4,name=Attic,reply-port=random \
  --console ip=10.79.0.2,status=200,name=Near25 \
  --console ip=10.79.0.130,status=200,name=Beyond25 \
  --wol-port 9 --wol-port 7 \
  --stream 10.77.0.2:9296 --bitrate-kbps 8000 \
  --duration 100 --log "$LOG" >"$T/sim.stdout" 2>&1 &
PIDS+=($!)
if wait_for 5 grep -qs '"ev":"ready"' "$LOG"; then ok "simulator ready"; else fail "simulator did not start"; exit 1; fi

step "probe four consoles (PS5 port 9302), one of them answering from a spoofed address"
m=$(mark)
inr "$DISC" probe --source 10.77.0.1 --iface vr 10.77.0.2 10.77.0.3 10.77.0.4 10.77.0.5 >"$T/probe.out"
cat "$T/probe.out"
P=$(since "$m")
check "ready console parsed into its record" "$T/probe.out" \
  'O["ok"] and by_ip("10.77.0.2") and by_ip("10.77.0.2")[0]["state"]=="ready" and by_ip("10.77.0.2")[0]["name"]=="Living-Room" and by_ip("10.77.0.2")[0]["runningAppName"]=="Astro" and by_ip("10.77.0.2")[0]["hostID"]=="5EED0A4D0002" and by_ip("10.77.0.2")[0]["kind"]=="ps5"'
check "round trip measured (the console waits 30 ms)" "$T/probe.out" \
  '30 <= by_ip("10.77.0.2")[0]["roundTripMs"] < 1000'
check "standby console" "$T/probe.out" 'by_ip("10.77.0.3")[0]["state"]=="standby"'
check "reply from an address that was not asked is ignored" "$T/probe.out" \
  'not by_ip("10.77.0.4") and not by_ip("10.77.0.9") and len(O["consoles"])==3'
check "the spoofed reply really was sent" "$T/probe.out" \
  'any(e["ev"]=="reply" and e["console"]=="10.77.0.4" and e["ok"] for e in L)'
check "invalid UTF-8 host name repaired" "$T/probe.out" \
  'by_ip("10.77.0.5")[0]["name"]=="\ufffdA\ufffd("'
check "SRCH bytes, port 9302, from the bound source, 2 cycles + 1 round-trip request" - \
  "len([e for e in rx if e['local']=='10.77.0.2:9302']) == 3 and all(e['hex']=='$SRCH5_HEX' and e['from'].startswith('10.77.0.1:') for e in rx if e['sock']=='ps5')" 
LOG_SAVE=$LOG; LOG=$P
check "nothing else was probed" - "set(e['local'] for e in rx) == {'10.77.0.%d:9302' % i for i in (2,3,4,5)}"
LOG=$LOG_SAVE

step "PS4 probe on port 987"
m=$(mark)
inr "$DISC" probe --kind ps4 --timeout-ms 400 --attempts 1 10.77.0.3 >"$T/probe4.out"
cat "$T/probe4.out"
LOG=$(since "$m")
check "PS4 SRCH bytes on port 987" - \
  "[e['hex'] for e in rx if e['local']=='10.77.0.3:987'] == ['$SRCH4_HEX', '$SRCH4_HEX']"
check "standby console found through 987" "$T/probe4.out" 'by_ip("10.77.0.3")[0]["state"]=="standby"'
LOG=$LOG_SAVE

step "a PS4 answers from a random port of its own, not from 987"
m=$(mark)
inr "$DISC" probe --kind ps4 --timeout-ms 400 --attempts 1 10.77.0.140 >"$T/probe4r.out"
cat "$T/probe4r.out"
LOG=$(since "$m")
check "the simulator answered from another port than 987" - \
  "(lambda r: len(r) >= 1 and all(e['from'].startswith('10.77.0.140:') and e['from'] != '10.77.0.140:987' for e in r))([e for e in L if e['ev']=='reply' and e['console']=='10.77.0.140'])"
check "the PS4 is found all the same, with a round trip" "$T/probe4r.out" \
  'by_ip("10.77.0.140") and by_ip("10.77.0.140")[0]["state"]=="standby" and by_ip("10.77.0.140")[0]["kind"]=="ps4" and by_ip("10.77.0.140")[0].get("roundTripMs")'
LOG=$LOG_SAVE

step "subnet scan with a /25 netmask stays inside the real subnet"
# 10.77.0.9 is left out of the scan, so the impostor's answers from it do
# not come from a probed address either.
m=$(mark)
inr "$DISC" scan --source 10.77.0.1 --lan-ip 10.77.0.1 --netmask 255.255.255.128 --exclude 10.77.0.1 \
  --exclude 10.77.0.9 --timeout-ms 600 --attempts 1 >"$T/scan25.out"
cat "$T/scan25.out"
LOG=$(since "$m")
check "consoles inside the /25 found, the one at .130 not" "$T/scan25.out" \
  'sorted(c["ip"] for c in O["consoles"]) == ["10.77.0.2","10.77.0.3","10.77.0.5"]'
check "no datagram to 10.77.0.130 nor to the excluded 10.77.0.9" - \
  "not any(e['local'].startswith(('10.77.0.130:', '10.77.0.9:')) for e in rx)"
LOG=$LOG_SAVE
m=$(mark)
inr "$DISC" scan --source 10.77.0.1 --lan-ip 10.77.0.1 --netmask 255.255.255.0 --exclude 10.77.0.1 \
  --timeout-ms 600 --attempts 1 >"$T/scan24.out"
LOG=$(since "$m")
check "a /24 scan reaches 10.77.0.130" "$T/scan24.out" 'any(c["ip"]=="10.77.0.130" for c in O["consoles"])'
LOG=$LOG_SAVE

step "prefix scan from a /25 address uses the interface's netmask"
m=$(mark)
inr "$DISC" scan --source 10.79.0.1 --prefix 10.79.0 --exclude 10.79.0.1 --timeout-ms 600 --attempts 1 \
  >"$T/scanp.out"
cat "$T/scanp.out"
LOG=$(since "$m")
check "10.79.0.2 found, 10.79.0.130 (reachable, outside the /25) not probed" "$T/scanp.out" \
  '[c["ip"] for c in O["consoles"]] == ["10.79.0.2"] and not any(e["local"].startswith("10.79.0.130:") for e in rx)'
LOG=$LOG_SAVE
m=$(mark)
inr "$DISC" scan --prefix 10.79.0 --timeout-ms 600 --attempts 1 >"$T/scanp24.out"
LOG=$(since "$m")
check "without a source address the whole /24 is scanned and reaches it" "$T/scanp24.out" \
  'sorted(c["ip"] for c in O["consoles"]) == ["10.79.0.130", "10.79.0.2"]'
LOG=$LOG_SAVE

step "WAKEUP with a wrong credential changes nothing"
m=$(mark)
inr "$DISC" wake --source 10.77.0.1 --credential 1 10.77.0.3 >"$T/wake-bad.out"
sleep 0.2
LOG=$(since "$m")
check "three refused WAKEUPs" - \
  "[e['accepted'] for e in L if e['ev']=='wake'] == [False, False, False]"
LOG=$LOG_SAVE

step "WAKEUP with the right credential, then probing until ready"
m=$(mark)
inr "$DISC" wake --source 10.77.0.1 --credential 00000000DEADBEEF 10.77.0.3 >"$T/wake.out"
cat "$T/wake.out"
inr "$DISC" wait-ready --source 10.77.0.1 --timeout-ms 300 --attempts 1 --interval-ms 200 --max-s 10 \
  10.77.0.3 >"$T/ready.out" || true
cat "$T/ready.out"
LOG=$(since "$m")
check "WAKEUP bytes: three datagrams to 10.77.0.3:9302" - \
  "[e['hex'] for e in rx if e.get('kind')=='WAKEUP'] == ['$WAKE_HEX']*3 and all(e['local']=='10.77.0.3:9302' for e in rx if e.get('kind')=='WAKEUP')"
check "WAKEUPs 120 ms apart" - \
  "(lambda t: len(t)==3 and all(100e6 <= b-a <= 600e6 for a,b in zip(t,t[1:])))([e['t_ns'] for e in rx if e.get('kind')=='WAKEUP'])"
check "accepted" - "[e['accepted'] for e in L if e['ev']=='wake'] == [True]*3"
check "standby first, then ready after the console's 1.5 s" "$T/ready.out" \
  'OL[0]["state"]=="standby" and O["state"]=="ready" and O["t_ms"] >= 1000 and all(c["state"]!="ready" for c in OL[:-1])'
LOG=$LOG_SAVE

step "Wake-on-LAN: targets, ports 9 and 7, bytes identical to wakeonlan"
m=$(mark)
inr "$DISC" wol --target 10.77.0.50 --local 10.77.0.1 --netmask 255.255.255.0 AA:BB:CC:DD:EE:FF >"$T/wol.out"
cat "$T/wol.out"
sleep 0.3
LOG=$(since "$m")
check "designed target list" "$T/wol.out" \
  'O["ok"] and O["targets"]==["10.77.0.50:9","10.77.0.255:9","10.77.0.255:7","255.255.255.255:9"]'
check "unicast and broadcast on port 9, broadcast on port 7, three passes each" - \
  "(lambda w: sum(1 for e in w if e['local']=='0.0.0.0:9' and e.get('dst')=='10.77.0.50')==3 and sum(1 for e in w if e['local']=='0.0.0.0:9' and e.get('dst')=='10.77.0.255')==3 and sum(1 for e in w if e['local']=='0.0.0.0:7' and e.get('dst')=='10.77.0.255')==3)([e for e in rx if e['sock']=='wol'])"
check "every packet is the magic packet of the MAC" - \
  "all(e.get('mac')=='AA:BB:CC:DD:EE:FF' and e['len']==102 for e in rx if e['sock']=='wol')"
OURS=$(python3 -c "import json,sys; print([e for e in map(json.loads, open('$LOG')) if e['ev']=='rx' and e['sock']=='wol'][0]['hex'])")
LOG=$LOG_SAVE
if [ -x /usr/bin/wakeonlan ]; then
  m=$(mark)
  inr /usr/bin/wakeonlan -i 10.77.0.255 -p 9 AA:BB:CC:DD:EE:FF >/dev/null
  sleep 0.3
  LOG=$(since "$m")
  check "wakeonlan's packet is byte-identical" - "[e['hex'] for e in rx if e['sock']=='wol'] == ['$OURS']"
  LOG=$LOG_SAVE
else
  echo "note: /usr/bin/wakeonlan missing, byte comparison skipped"
fi

step "Wake-on-LAN broadcast derived from the interface's real /23 netmask"
m=$(mark)
inr "$DISC" wol --target 10.78.0.20 --local 10.78.0.1 AA:BB:CC:DD:EE:01 >"$T/wol23.out"
cat "$T/wol23.out"
sleep 0.3
LOG=$(since "$m")
check "the interface's netmask was used for the targets" "$T/wol23.out" \
  'O["ok"] and O["netmask"]=="255.255.254.0" and O["targets"]==["10.78.0.20:9","10.78.1.255:9","10.78.1.255:7","255.255.255.255:9"]'
check "sent to the /23 broadcast 10.78.1.255, never to 10.78.0.255" - \
  "any(e.get('dst')=='10.78.1.255' for e in rx) and not any(e.get('dst')=='10.78.0.255' for e in rx)"
LOG=$LOG_SAVE

# stream_rx PORT SECONDS UPLINKS: from ns $R, sends UPLINKS datagrams to
# 10.77.0.2:PORT, receives for SECONDS and prints one JSON summary line.
stream_rx() {
  inr python3 - "$@" <<'PYEOF'
import socket, struct, sys, time, json
port, seconds, uplinks = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("10.77.0.1", 0))
sent = [b"uplink-%d" % i for i in range(uplinks)]
for d in sent:
    s.sendto(d, ("10.77.0.2", port))
s.settimeout(0.3)
t0 = time.monotonic()
video = audio = bad = gaps = echoes = 0
nbytes = max_len = 0
last = {}
keyframes = set()
srcs = {}
while time.monotonic() - t0 < seconds:
    try:
        d, a = s.recvfrom(65536)
    except socket.timeout:
        continue
    srcs[a[0]] = srcs.get(a[0], 0) + 1
    nbytes += len(d)
    max_len = max(max_len, len(d))
    if d in sent:
        echoes += 1
        continue
    if d[0] == 2 and len(d) >= 40:
        video += 1
        c = struct.unpack(">Q", d[9:17])[0]
        if d[1] & 1:
            keyframes.add(struct.unpack(">I", d[25:29])[0])
    elif d[0] == 3 and len(d) >= 24:
        audio += 1
        c = struct.unpack(">Q", d[1:9])[0]
    else:
        bad += 1
        continue
    if c != last.get(a[0], 0) + 1:
        gaps += 1
    last[a[0]] = c
print(json.dumps({"video": video, "audio": audio, "bad": bad, "gaps": gaps, "echoes": echoes,
                  "mbps": nbytes * 8 / 1e6 / seconds, "max_len": max_len,
                  "keyframes": len(keyframes), "srcs": srcs}))
PYEOF
}

step "stream: video frames and audio after the first uplink datagram"
stream_rx 9296 1.0 1 >"$T/stream.out"
cat "$T/stream.out"
check "about 8 Mbit/s of video, ~100 audio packets, keyframes, in order, from the console only" "$T/stream.out" \
  'O["video"] > 250 and 50 <= O["audio"] <= 115 and O["bad"] == 0 and O["gaps"] == 0 and 4 <= O["mbps"] <= 12 and O["keyframes"] >= 1 and list(O["srcs"]) == ["10.77.0.2"] and O["max_len"] <= 1200'
check "uplink datagram logged" - "any(e['sock']=='stream' and e['len']==8 and e['from'].startswith('10.77.0.1:') for e in rx)"
# The receiver has closed its socket: the simulator's next packets come back
# ICMP port unreachable, and it stops streaming to that peer.
if wait_for 3 grep -qs '"ev":"peer-gone"' "$LOG"; then ok "the simulator dropped the peer that went away"; else fail "no peer-gone event"; fi
check "dropped for the port unreachable errors, not for idling" - \
  "any(e['ev']=='peer-gone' and e['why']=='port unreachable' and e['peer'].startswith('10.77.0.1:') for e in L)"

step "stream modes: echo, silence, oversize, spoof (one simulator each)"
port=9300
for mode in echo silence oversize spoof; do
  port=$((port + 1))
  mlog="$T/sim-$mode.jsonl"
  ip netns exec "$C" "$SIM" --stream "10.77.0.2:$port" --stream-mode "$mode" --spoof-from 10.77.0.9 \
    --bitrate-kbps 4000 --duration 20 --log "$mlog" >"$T/sim-$mode.stdout" 2>&1 &
  PIDS+=($!)
  wait_for 5 grep -qs '"ev":"ready"' "$mlog" || true
  stream_rx "$port" 0.6 3 >"$T/stream-$mode.out"
  echo "$mode: $(cat "$T/stream-$mode.out")"
  kill -TERM "${PIDS[-1]}" 2>/dev/null || true
done
check "echo: each uplink datagram comes back, nothing else" "$T/stream-echo.out" \
  'O["echoes"] == 3 and O["video"] == 0 and O["audio"] == 0'
check "silence: nothing comes back" "$T/stream-silence.out" 'sum(O["srcs"].values()) == 0'
check "oversize: datagrams beyond 4096 bytes within the stream" "$T/stream-oversize.out" \
  'O["max_len"] == 6000 and O["video"] > 100 and O["gaps"] == 0'
check "spoof: the same stream from the console and from 10.77.0.9" "$T/stream-spoof.out" \
  'set(O["srcs"]) == {"10.77.0.2", "10.77.0.9"} and abs(O["srcs"]["10.77.0.2"] - O["srcs"]["10.77.0.9"]) <= 40 and O["gaps"] == 0'

netns_finish
