#!/usr/bin/env bash
# Bridge benchmark: TCP bulk throughput and the round trip of a small
# request/response through the relay's TCP bridge (ombrix-phone tcp ->
# ombrix-core -> LAN service), beside the same over a direct path and over a
# wireguard-go tunnel, in one run, on a zero-delay path and on a 30 ms
# round-trip path (vde_switch + wirefilter on the phone's link).
#
#   ns P (phone)                ns R (relay, router)              ns S (LAN service)
#   p0 10.78.0.3/24 --veth-- r1 -+                              
#   wgbPID 10.99.0.2                br0 10.78.0.1/24 (bridge) -- r0 --veth-- s0 10.78.0.2/24
#   ombrix-phone tcp             wgaPID 10.99.0.1                            10.78.0.12/24
#                                ombrix-core --bind-interface br0     ombrix-bridge-bench serve :7100
#
# Paths to the same service (ombrix-bridge-bench serve on S):
#   direct  P -> 10.78.0.2:7100 through R's bridge (no process in between)
#   tunnel  P -> 10.78.0.12:7100 routed into wireguard-go (P), decrypted by
#           wireguard-go in R, forwarded to S
#   bridge  P -> 127.0.0.1:17100 (ombrix-phone tcp) -> relay session ->
#           ombrix-core in R -> TCP to 10.78.0.2:7100
# The 30 ms path: R's end of the phone's link (r1) moves to a bridge of its
# own with a tap that vde_switch serves; wirefilter joins that switch to a
# second tap on br0, delaying each direction.
#
# Figures: bulk MB/s (one connection, N bytes from the service), the CPU of
# the middle process in R (ombrix-core; wireguard-go) and of the phone-side
# process (ombrix-phone; wireguard-go), MB/s per core of the middle's CPU,
# and p50/p99 of 64-byte round trips. On the 30 ms path the bridge is
# window-limited: 40 frames of 896 bytes per round trip.
#
# Usage: bench/bridge/run.sh <bin dir> [--quick]
#   bin dir holds ombrix-core, ombrix-phone and ombrix-bridge-bench (Release).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib/netns.sh
. "$HERE/../../tests/lib/netns.sh"
# shellcheck source=bench/lib/wg_tunnel.sh
. "$HERE/../lib/wg_tunnel.sh"

BIN=$(realpath "$1")
MODE=${2:-full}
CORE="$BIN/ombrix-core"
PHONE="$BIN/ombrix-phone"
TOOL="$BIN/ombrix-bridge-bench"
for b in "$CORE" "$PHONE" "$TOOL"; do
  [ -x "$b" ] || { echo "missing $b"; exit 1; }
done
if [ "$MODE" = --quick ]; then
  BULK0=$((32 << 20)) BULK30=$((8 << 20)) BULK30_BRIDGE=$((2 << 20)) RR0=500 RR30=30
else
  BULK0=$((256 << 20)) BULK30=$((32 << 20)) BULK30_BRIDGE=$((6 << 20)) RR0=3000 RR30=100
fi
PORT=49295
SVC_PORT=7100
LOCAL_PORT=17100

netns_init obench /tmp/ombrix-bridge-bench
netns_require ip python3 ss
P="$NS_PREFIX-p"
R="$NS_PREFIX-r"
S="$NS_PREFIX-s"
RESULTS="$T/results.jsonl"
: >"$RESULTS"
HZ=$(getconf CLK_TCK)

netns_create "$P" "$R" "$S"
ip link add s0 netns "$S" type veth peer name r0 netns "$R"
ip link add p0 netns "$P" type veth peer name r1 netns "$R"
ip -n "$R" link add br0 type bridge
ip -n "$R" link set r0 master br0
ip -n "$R" link set r1 master br0
ip -n "$S" addr add 10.78.0.2/24 dev s0
ip -n "$S" addr add 10.78.0.12/24 dev s0
ip -n "$R" addr add 10.78.0.1/24 dev br0
ip -n "$P" addr add 10.78.0.3/24 dev p0
for l in "$S s0" "$R r0" "$R r1" "$R br0" "$P p0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
ip -n "$S" route add 10.99.0.0/24 via 10.78.0.1

wg_tunnel_start "$R" "$P" 10.78.0.1 10.78.0.3 10.99.0.1 10.99.0.2 10.99.0.0/24,10.78.0.12/32
if [ -n "$WG_PID_A" ]; then
  ip -n "$P" route add 10.78.0.12/32 dev "$WG_IF_B"
fi

ip netns exec "$S" "$TOOL" serve --listen "0.0.0.0:$SVC_PORT" >"$T/serve.log" 2>&1 &
PIDS+=($!)
mkdir -p "$T/home" "$T/cfg"
(cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
  XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" \
  ip netns exec "$R" "$CORE" --headless --config-dir "$T/cfg" --port "$PORT" --bind-interface br0 \
  --allow-tcp-ports "$SVC_PORT") >"$T/core.out" 2>"$T/core.err" &
CORE_PID=$!
PIDS+=("$CORE_PID")
relay_up() { [ -s "$T/cfg/config.json" ] && udp_bound "$R" "$PORT"; }
wait_for 10 relay_up || { cat "$T/core.err"; echo "the relay did not start"; exit 1; }
ip netns exec "$P" "$PHONE" tcp "$LOCAL_PORT" "10.78.0.2:$SVC_PORT" --to "10.78.0.1:$PORT" "$T/cfg/config.json" \
  >"$T/phone.log" 2>&1 &
PHONE_PID=$!
PIDS+=("$PHONE_PID")
wait_for 10 grep -q forwarding "$T/phone.log" || { cat "$T/phone.log"; echo "ombrix-phone tcp did not start"; exit 1; }

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
now_ns() { date +%s%N; }

# run_path DELAY PATH ADDR BULK RR MIDDLE_PID PHONE_PID
run_path() {
  local delay=$1 path=$2 addr=$3 bulk=$4 rr=$5 mid=$6 ph=$7
  local m0=0 p0=0 t0 t1 out rrout m1=0 p1=0
  [ -n "$mid" ] && m0=$(ticks "$mid")
  [ -n "$ph" ] && p0=$(ticks "$ph")
  t0=$(now_ns)
  out=$(ip netns exec "$P" "$TOOL" bulk --to "$addr" --bytes "$bulk" --timeout 120) || out='{"bytes":0,"seconds":0,"MBps":0}'
  t1=$(now_ns)
  [ -n "$mid" ] && m1=$(ticks "$mid")
  [ -n "$ph" ] && p1=$(ticks "$ph")
  rrout=$(ip netns exec "$P" "$TOOL" rr --to "$addr" --count "$rr" --size 64 --timeout 120) ||
    rrout='{"p50Us":0,"p99Us":0}'
  python3 - "$delay" "$path" "$out" "$rrout" "$m0" "$m1" "$p0" "$p1" "$t0" "$t1" "$HZ" "$RESULTS" <<'EOF'
import json, sys
delay, path, out, rr, m0, m1, p0, p1, t0, t1, hz, results = sys.argv[1:]
b = json.loads(out); r = json.loads(rr)
wall = (int(t1) - int(t0)) / 1e9
mid = (float(m1) - float(m0)) / float(hz) / wall if wall > 0 else 0
ph = (float(p1) - float(p0)) / float(hz) / wall if wall > 0 else 0
rec = {"delay": delay, "path": path, "MBps": b["MBps"], "bytes": b["bytes"],
       "middleCores": round(mid, 3), "phoneCores": round(ph, 3),
       "MBpsPerMiddleCore": round(b["MBps"] / mid, 1) if mid > 0.01 else None,
       "rrP50Us": r["p50Us"], "rrP99Us": r["p99Us"]}
open(results, "a").write(json.dumps(rec) + "\n")
per = "%9.1f" % rec["MBpsPerMiddleCore"] if rec["MBpsPerMiddleCore"] else "        -"
print("%-6s %-7s %9.1f MB/s  middle %5.2f cores  phone %5.2f cores  %s MB/s/core  rr p50 %8.1f us  p99 %8.1f us"
      % (delay, path, rec["MBps"], mid, ph, per, rec["rrP50Us"], rec["rrP99Us"]))
EOF
}

run_all() {
  local delay=$1 bulk=$2 bulkBridge=$3 rr=$4
  run_path "$delay" direct "10.78.0.2:$SVC_PORT" "$bulk" "$rr" "" ""
  if [ -n "$WG_PID_A" ]; then
    run_path "$delay" tunnel "10.78.0.12:$SVC_PORT" "$bulk" "$rr" "$WG_PID_A" "$WG_PID_B"
  else
    echo "$delay tunnel: left out ($WG_NOTE)"
  fi
  run_path "$delay" bridge "127.0.0.1:$LOCAL_PORT" "$bulkBridge" "$rr" "$CORE_PID" "$PHONE_PID"
}

# The path's round trip: the median of 20 small round trips on the direct path, in ms.
ping_rtt() {
  ip netns exec "$P" "$TOOL" rr --to "10.78.0.2:$SVC_PORT" --count 20 --size 64 --timeout 10 |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["p50Us"] / 1000, 2))'
}

echo "== zero-delay path (ping rtt $(ping_rtt) ms)"
run_all 0ms "$BULK0" "$BULK0" "$RR0"

# The 30 ms path: r1 leaves br0 for a bridge of its own with tap A; vde_switch
# serves tap A, wirefilter joins it to tap B on br0 with 15 ms each way.
delayed=0
if command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; then
  TA="vta$$" TB="vtb$$"
  ip netns exec "$R" ip tuntap add dev "$TA" mode tap
  ip netns exec "$R" ip tuntap add dev "$TB" mode tap
  ip -n "$R" link add dly0 type bridge
  ip -n "$R" link set r1 nomaster
  ip -n "$R" link set r1 master dly0
  ip -n "$R" link set "$TA" master dly0
  ip -n "$R" link set "$TB" master br0
  for d in dly0 "$TA" "$TB"; do ip -n "$R" link set "$d" up; done
  mkdir -p "$T/vde"
  ip netns exec "$R" vde_switch --daemon --hub --tap "$TA" --sock "$T/vde" --pidfile "$T/vde.pid" \
    </dev/null >"$T/vde.log" 2>&1
  ip netns exec "$R" setsid -f sh -c "echo \$\$ >'$T/wf.pid'; exec sh -c 'sleep infinity | wirefilter -v $T/vde:tap://$TB -d 15'" \
    </dev/null >"$T/wf.log" 2>&1
  sleep 1
  for f in "$T/vde.pid" "$T/wf.pid"; do [ -s "$f" ] && PIDS+=("$(cat "$f")"); done
  rtt=$(ping_rtt || true)
  if [ -n "$rtt" ]; then
    delayed=1
    echo "== 30 ms path (ping rtt $rtt ms)"
    run_all 30ms "$BULK30" "$BULK30_BRIDGE" "$RR30"
  else
    echo "== 30 ms path: no ping through vde_switch + wirefilter ($(head -c 300 "$T/wf.log"))"
  fi
else
  echo "== 30 ms path: left out (vde_switch / wirefilter not installed)"
fi

python3 - "$RESULTS" "$delayed" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
by = {(r["delay"], r["path"]): r for r in rows}
b0, w0 = by.get(("0ms", "bridge")), by.get(("0ms", "tunnel"))
print()
if b0 and w0 and b0["MBpsPerMiddleCore"] and w0["MBpsPerMiddleCore"]:
    ratio = b0["MBpsPerMiddleCore"] / w0["MBpsPerMiddleCore"]
    print("zero delay: bridge %.1f MB/s per relay core, tunnel %.1f per wireguard-go core: ratio %.2f (goal >= 1)"
          % (b0["MBpsPerMiddleCore"], w0["MBpsPerMiddleCore"], ratio))
b30, w30 = by.get(("30ms", "bridge")), by.get(("30ms", "tunnel"))
if b30:
    limit = 40 * 896 / 0.030 / 1e6
    print("30 ms: bridge %.2f MB/s (window limit 40 x 896 B per 30 ms = %.2f MB/s)%s"
          % (b30["MBps"], limit, ", tunnel %.1f MB/s" % w30["MBps"] if w30 else ""))
    print("       a 64-frame window (the phone's receive window, the largest within the reliable"
          " channel's rules) would allow %.2f MB/s" % (64 * 896 / 0.030 / 1e6))
EOF
if [ "${BENCH_RESULTS:-}" ]; then cp "$RESULTS" "$BENCH_RESULTS"; fi
