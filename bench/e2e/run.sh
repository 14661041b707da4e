#!/usr/bin/env bash
# End-to-end media benchmark: the real ombrix-core between a console and a
# phone, each in a network namespace of this run's own, beside a bare
# forwarding floor and a wireguard-go tunnel on the same topology and traffic.
#
#   ns C (console)          ns R (middle)                      ns P (phone)
#   c0 10.77.0.2/24 --veth-- r0 -+                               
#                                br0 10.77.0.1/24 (bridge)
#                            r1 -+ ---------------------veth---- p0 10.77.0.3/24
#                            owrPID 10.99.0.1/24 (tunnel)        owpPID 10.99.0.2/24
#
# The phone reaches the relay on the relay's LAN interface (the relay binds
# its socket to that interface), so both links are ports of a bridge in R.
#
# Paths (the middle process is the one whose CPU is measured):
#   direct   kernel forwarding in R, no process (the latency reference)
#   floor1   ombrix-e2e floor: recv + seal + send, one packet per syscall
#   floor32  the same with recvmmsg/sendmmsg batches of 32
#   wg       wireguard-go in R (and one in P), the traffic sent into the tunnel
#   core     ombrix-core --headless in R; the phone opens the console's stream
#
# Traffic (ombrix-e2e gen): 60 fps bursts of 1200-byte video packets (a
# keyframe three times a frame every 60 frames) + 160-byte audio every 10 ms,
# the console simulator's payload layout. The receiver (ombrix-e2e recv)
# counts the simulator counters that arrived, so loss is what the console
# sent and the phone never got, whatever the relay numbered.
#
# Usage: bench/e2e/run.sh <bin dir> [--quick]
#   bin dir holds ombrix-core, ombrix-console-sim and ombrix-e2e of a Release build.
# Needs root, ip and python3 (exit 77 without); wireguard-go and wg for the
# tunnel path (left out with a note when missing or without /dev/net/tun).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib/netns.sh
. "$HERE/../../tests/lib/netns.sh"

BIN=$(realpath "$1")
MODE=${2:-full}
CORE="$BIN/ombrix-core"
SIM="$BIN/ombrix-console-sim"
E2E="$BIN/ombrix-e2e"
for b in "$CORE" "$SIM" "$E2E"; do
  [ -x "$b" ] || { echo "missing $b"; exit 1; }
done

if [ "$MODE" = --quick ]; then
  REPS=1 RATE_SECS=1.5 SEARCH_SECS=1 SEARCH_STEPS=4 MULTI_SECS=2
else
  REPS=3 RATE_SECS=3 SEARCH_SECS=1.5 SEARCH_STEPS=6 MULTI_SECS=4
fi
SESSIONS=16
PORT=49295
# E2E_PERF_ONLY=1 (with E2E_PERF): only the profile, no measured reps.
[ -n "${E2E_PERF_ONLY:-}" ] && REPS=0

netns_init oe2e /tmp/ombrix-e2e
netns_require ip python3 ss
C="$NS_PREFIX-c"
R="$NS_PREFIX-r"
P="$NS_PREFIX-p"
RESULTS="$T/results.jsonl"
: >"$RESULTS"

netns_create "$C" "$R" "$P"
ip link add c0 netns "$C" type veth peer name r0 netns "$R"
ip link add p0 netns "$P" type veth peer name r1 netns "$R"
ip -n "$R" link add br0 type bridge
ip -n "$R" link set r0 master br0
ip -n "$R" link set r1 master br0
ip -n "$C" addr add 10.77.0.2/24 dev c0
ip -n "$R" addr add 10.77.0.1/24 dev br0
ip -n "$P" addr add 10.77.0.3/24 dev p0
for l in "$C c0" "$R r0" "$R r1" "$R br0" "$P p0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
# One more console address per session of the many-sessions run (a console
# serves one stream at a time).
for ((i = 0; i < SESSIONS; i++)); do ip -n "$C" addr add "10.77.0.$((10 + i))/24" dev c0; done
# The tunnel's inner addresses are reached through R.
ip -n "$C" route add 10.99.0.0/24 via 10.77.0.1
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1

# The tunnel: wireguard-go on both ends of the R-P link; the console's
# packets to 10.99.0.2 enter it in R.
WG_PID=""
WG_NOTE=""
# wireguard-go's control sockets (/var/run/wireguard/NAME.sock) are shared by
# all namespaces: the two ends need names of their own.
WGR="owr$$"
WGP="owp$$"
start_wg() {
  if ! command -v wireguard-go >/dev/null || ! command -v wg >/dev/null; then
    WG_NOTE="wireguard-go or wg not installed"
    return
  fi
  if [ ! -c /dev/net/tun ]; then
    WG_NOTE="no /dev/net/tun"
    return
  fi
  local kr kp
  umask 077
  kr=$(wg genkey)
  kp=$(wg genkey)
  echo "$kr" >"$T/wg-r.key"
  echo "$kp" >"$T/wg-p.key"
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  ip netns exec "$R" wireguard-go -f "$WGR" >"$T/wg-r.log" 2>&1 &
  WG_PID=$!
  PIDS+=("$WG_PID")
  ip netns exec "$P" wireguard-go -f "$WGP" >"$T/wg-p.log" 2>&1 &
  PIDS+=($!)
  if ! wait_for 5 ip -n "$R" link show "$WGR" >/dev/null 2>&1 || ! wait_for 5 ip -n "$P" link show "$WGP" >/dev/null 2>&1; then
    WG_NOTE="wireguard-go did not create its interface: $(head -c 300 "$T/wg-r.log")"
    WG_PID=""
    return
  fi
  ip netns exec "$R" wg set "$WGR" private-key "$T/wg-r.key" listen-port 51820 \
    peer "$(wg pubkey <"$T/wg-p.key")" endpoint 10.77.0.3:51820 allowed-ips 10.99.0.2/32
  ip netns exec "$P" wg set "$WGP" private-key "$T/wg-p.key" listen-port 51820 \
    peer "$(wg pubkey <"$T/wg-r.key")" endpoint 10.77.0.1:51820 allowed-ips 10.99.0.0/24,10.77.0.0/24
  ip -n "$R" addr add 10.99.0.1/24 dev "$WGR"
  ip -n "$P" addr add 10.99.0.2/24 dev "$WGP"
  ip -n "$R" link set "$WGR" up
  ip -n "$P" link set "$WGP" up
}
start_wg

# The relay and a console that answers its discovery (the stream itself
# comes from ombrix-e2e gen on the console's stream port).
consoles=(--console ip=10.77.0.2,status=200,name=E2E-Console)
for ((i = 0; i < SESSIONS; i++)); do consoles+=(--console "ip=10.77.0.$((10 + i)),status=200,name=E2E-$i"); done
ip netns exec "$C" "$SIM" "${consoles[@]}" \
  --log "$T/sim.jsonl" >"$T/sim.out" 2>"$T/sim.err" &
PIDS+=($!)
mkdir -p "$T/home" "$T/cfg"
(cd "$T/home" && exec env -i PATH="$PATH" HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" \
  XDG_STATE_HOME="$T/home/.state" XDG_CACHE_HOME="$T/home/.cache" \
  ip netns exec "$R" "$CORE" --headless --config-dir "$T/cfg" --port "$PORT" --bind-interface br0 --max-sessions "$SESSIONS") \
  >"$T/core.out" 2>"$T/core.err" &
CORE_PID=$!
PIDS+=("$CORE_PID")
relay_up() { [ -s "$T/cfg/config.json" ] && udp_bound "$R" "$PORT"; }
if ! wait_for 10 relay_up; then
  cat "$T/core.err"
  echo "the relay did not start"
  exit 1
fi

# trial_once PATH KIND REP RATEFLAG RATE SECONDS [SESSIONS]: one measured
# run; appends a JSON line to RESULTS and prints the loss fraction (-1 when
# the stream did not run at all: kept as kind "failed:KIND").
trial_once() {
  local path=$1 kind=$2 rep=$3 rflag=$4 rate=$5 secs=$6 n=${7:-1}
  local tag="$T/t$$.$RANDOM"
  local rsecs middle="" gpid i
  # Receivers end 0.5 s after the stream's last datagram; the limit is a bound.
  rsecs=$(awk -v s="$secs" 'BEGIN{print s + 3}')
  local rss0=-1
  case $path in
    direct)
      ip netns exec "$P" "$E2E" recv --mode plain --bind 0.0.0.0:7000 --seconds "$rsecs" >"$tag.r0" &
      gpid=$!
      sleep 0.2
      ip netns exec "$C" "$E2E" gen --to 10.77.0.3:7000 "--$rflag" "$rate" --seconds "$secs" >"$tag.g"
      wait "$gpid" || true
      ;;
    floor1 | floor32)
      local batch=${path#floor}
      ip netns exec "$R" "$E2E" floor --bind 10.77.0.1:7100 --to 10.77.0.3:7001 --batch "$batch" \
        --seconds 30 >"$tag.f" &
      middle=$!
      ip netns exec "$P" "$E2E" recv --mode sealed --bind 0.0.0.0:7001 --seconds "$rsecs" >"$tag.r0" &
      gpid=$!
      sleep 0.2
      ip netns exec "$C" "$E2E" gen --to 10.77.0.1:7100 "--$rflag" "$rate" --seconds "$secs" --cpu-pid "$middle" >"$tag.g"
      wait "$gpid" || true
      kill -TERM "$middle" 2>/dev/null || true
      wait "$middle" 2>/dev/null || true
      ;;
    wg)
      # A few packets first, so the tunnel's handshake is done before the
      # measured stream (packets queued during a handshake are dropped).
      ip netns exec "$C" "$E2E" gen --to 10.99.0.2:7009 --pps 300 --seconds 0.3 >/dev/null || true
      ip netns exec "$P" "$E2E" recv --mode plain --bind 10.99.0.2:7002 --seconds "$rsecs" >"$tag.r0" &
      gpid=$!
      sleep 0.2
      ip netns exec "$C" "$E2E" gen --to 10.99.0.2:7002 "--$rflag" "$rate" --seconds "$secs" --cpu-pid "$WG_PID" >"$tag.g"
      wait "$gpid" || true
      ;;
    core)
      rss0=$(awk '/^VmRSS:/{print $2}' "/proc/$CORE_PID/status")
      local binds=10.77.0.2:9296 console=10.77.0.2
      if [ "$n" -gt 1 ]; then
        binds=$(for ((i = 0; i < n; i++)); do printf '10.77.0.%d:9296,' $((10 + i)); done)
        binds=${binds%,}
      fi
      ip netns exec "$C" "$E2E" gen --bind "$binds" --peers "$n" --wait 10 --settle 1.5 "--$rflag" "$rate" \
        --seconds "$secs" --cpu-pid "$CORE_PID" >"$tag.g" &
      gpid=$!
      local rp=()
      for ((i = 0; i < n; i++)); do
        [ "$n" -gt 1 ] && console=10.77.0.$((10 + i))
        ip netns exec "$P" "$E2E" recv --mode core --pairing "$T/cfg/config.json" --to "10.77.0.1:$PORT" \
          --console-ip "$console" --seconds "$(awk -v s="$rsecs" -v n="$n" 'BEGIN{print s + 2 + 0.1 * n}')" \
          >"$tag.r$i" 2>>"$T/recv.err" &
        rp+=($!)
        # Sessions one after another, as phones would connect.
        [ "$n" -gt 1 ] && sleep 0.1
      done
      for i in "${rp[@]}"; do wait "$i" || true; done
      wait "$gpid" || true
      ;;
  esac
  python3 "$HERE/report.py" combine "$path" "$kind" "$rep" "$rate" "$rss0" "$n" "$tag.g" "$tag".r* >>"$RESULTS"
  tail -n 1 "$RESULTS" | python3 -c 'import json,sys; print(json.load(sys.stdin)["loss"])'
  rm -f "$tag".*
}

# trial ...: trial_once, again (at most twice more) when the stream did not run.
trial() {
  local l a
  for a in 1 2 3; do
    l=$(trial_once "$@")
    [ "$l" != -1 ] && break
    sleep 0.5
  done
  echo "$l"
}

PATHS=(direct floor1 floor32)
[ -n "$WG_PID" ] && PATHS+=(wg)
PATHS+=(core)

# A first short core run: the relay has seen the console and the phone's
# session works (its figures are not kept).
ok_core=0
for _ in 1 2 3 4 5; do
  l=$(trial core warmup 0 mbps 10 1)
  if awk -v l="$l" 'BEGIN{exit !(l >= 0 && l < 0.5)}'; then ok_core=1; break; fi
  sleep 1
done
[ "$ok_core" = 1 ] || { echo "the core path does not stream:"; tail -n 5 "$T/recv.err" "$RESULTS"; exit 1; }

echo "machine: $(nproc) CPUs, load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "reps $REPS, rate trials ${RATE_SECS}s, search ${SEARCH_STEPS} steps of ${SEARCH_SECS}s, paths: ${PATHS[*]}" >&2
for ((rep = 1; rep <= REPS; rep++)); do
  echo "rep $rep: 40 and 80 Mbit/s" >&2
  for mbps in 40 80; do
    for p in "${PATHS[@]}"; do trial "$p" "rate$mbps" "$rep" mbps "$mbps" "$RATE_SECS" >/dev/null; done
  done
  echo "rep $rep: loss-limit search" >&2
  for p in "${PATHS[@]}"; do
    [ "$p" = direct ] && continue
    # Geometric bisection between 500 and 160 k packets/s.
    lo=500 hi=160000
    for ((s = 0; s < SEARCH_STEPS; s++)); do
      mid=$(awk -v a="$lo" -v b="$hi" 'BEGIN{printf "%d", sqrt(a * b)}')
      l=$(trial "$p" search "$rep" pps "$mid" "$SEARCH_SECS")
      if awk -v l="$l" 'BEGIN{exit !(l >= 0 && l < 0.001)}'; then lo=$mid; else hi=$mid; fi
    done
  done
  echo "rep $rep: $SESSIONS sessions x 40 Mbit/s" >&2
  trial core multi "$rep" mbps 40 "$MULTI_SECS" "$SESSIONS" >/dev/null
done

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
[ "$REPS" -gt 0 ] && python3 "$HERE/report.py" report "$RESULTS" "${WG_NOTE:-}"
# E2E_PERF=FILE: one more core trial at 40 Mbit/s under perf (software
# cpu-clock sampling, so it works without hardware counters); the top
# symbols of ombrix-core go to FILE.
if [ -n "${E2E_PERF:-}" ] && command -v perf >/dev/null; then
  echo "perf profile of ombrix-core at 40 Mbit/s -> $E2E_PERF" >&2
  # System-wide, then the core's threads only: -p would miss the threads a
  # new session starts after perf attached.
  perf record -a -e cpu-clock -F 2000 -o "$T/perf.data" -- \
    sleep 60 >/dev/null 2>&1 &
  perf_pid=$!
  trial core perf 0 mbps 40 5 >/dev/null
  # The whole trial is in the profile: perf ends (and writes) on SIGINT.
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" || true
  perf report -i "$T/perf.data" --pid "$CORE_PID" --percentage relative --no-children --sort dso,symbol --stdio 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -n 30 >"$E2E_PERF" || true
fi
if [ -n "${E2E_RESULTS:-}" ]; then cp "$RESULTS" "$E2E_RESULTS"; fi
exit 0
