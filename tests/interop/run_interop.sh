#!/bin/bash
# Runs the independent Python phone client against ombrix-core inside a
# network namespace of its own.
#   run_interop.sh <bin dir holding ombrix-core> [unittest arguments...]
# Exit 77 (skipped) when not root, without ip netns, or when
# /usr/bin/python3 lacks the cryptography package.
set -u
BIN_DIR=${1:?usage: run_interop.sh <bin dir> [test names...]}
shift
HERE=$(cd "$(dirname "$0")" && pwd)
CORE="$BIN_DIR/ombrix-core"
PY=/usr/bin/python3

if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for ip netns"; exit 77; fi
if ! command -v ip >/dev/null; then echo "SKIP: no ip command"; exit 77; fi
if [ ! -x "$PY" ] || ! "$PY" -c 'from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305' 2>/dev/null; then
  echo "SKIP: $PY lacks python3-cryptography"; exit 77
fi
if [ ! -x "$CORE" ]; then echo "FAIL: no $CORE"; exit 1; fi

NS="ombx-interop-$$"        # phase 1: loopback only
NS_R="ombx-interop-$$-r"    # phase 2: the relay with a LAN ...
NS_L="ombx-interop-$$-l"    # ... where the test plays the console
VETH_R="oxi$$r"; VETH_L="oxi$$l"
WORK=$(mktemp -d /tmp/ombx-interop-$$.XXXXXX)
CORE_PID=""
stop_core() {
  if [ -n "$CORE_PID" ] && kill -0 "$CORE_PID" 2>/dev/null; then
    kill -TERM "$CORE_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$CORE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$CORE_PID" 2>/dev/null
  fi
  [ -n "$CORE_PID" ] && wait "$CORE_PID" 2>/dev/null
  CORE_PID=""
}
cleanup() {
  stop_core
  ip netns del "$NS" 2>/dev/null
  ip netns del "$NS_R" 2>/dev/null
  ip netns del "$NS_L" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_core <netns> <port> <dir>: runs ombrix-core there and waits for its port.
start_core() {
  local ns=$1 port=$2 dir=$3
  mkdir -p "$dir"
  # The relay's own state stays in the work dir (log, lock, cache).
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir/home" \
      XDG_CONFIG_HOME="$dir/xdg-config" XDG_STATE_HOME="$dir/xdg-state" \
      XDG_CACHE_HOME="$dir/xdg-cache" \
      ip netns exec "$ns" "$CORE" --headless --config-dir "$dir/cfg" --port "$port" \
      >"$dir/core.log" 2>&1 &
  CORE_PID=$!
  for _ in $(seq 100); do
    if ip netns exec "$ns" ss -Huln 2>/dev/null | grep -q ":$port "; then
      [ -s "$dir/cfg/config.json" ] && return 0
    fi
    kill -0 "$CORE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: ombrix-core did not bind UDP port $port"; cat "$dir/core.log"
  return 1
}

# run_phase <netns> <dir> <relay address> <env...> -- <test names...>
run_phase() {
  local ns=$1 dir=$2 addr=$3; shift 3
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  ip netns exec "$ns" env OMBRIX_INTEROP_CONFIG="$dir/cfg/config.json" \
      OMBRIX_INTEROP_ADDR="$addr" "${envs[@]}" "$PY" "$HERE/test_interop.py" "$@"
  local rc=$?
  if ! kill -0 "$CORE_PID" 2>/dev/null; then
    echo "FAIL: ombrix-core exited during the tests"; rc=1
  fi
  if [ "$rc" != 0 ]; then echo "--- ombrix-core output ---"; tail -50 "$dir/core.log"; fi
  return $rc
}

PORT=$((40000 + $$ % 20000))
ip netns add "$NS" || { echo "SKIP: cannot create a network namespace"; exit 77; }
ip -n "$NS" link set lo up

# Phase 1: a relay with loopback only (no LAN, so no consoles).
if [ $# -gt 0 ]; then PHASE1=("$@"); else
  PHASE1=(DocumentExamples RelayPreSession RelaySession RelayReliable); fi
start_core "$NS" "$PORT" "$WORK/p1" || exit 1
run_phase "$NS" "$WORK/p1" "127.0.0.1:$PORT" -- "${PHASE1[@]}"
rc1=$?
stop_core
[ $# -gt 0 ] && exit $rc1

# Phase 2: the relay on a LAN 192.168.77.0/24 whose other end is the test's
# console (.2) and a stranger host (.3); the phone speaks to the relay's LAN
# address from the relay's namespace.
ip netns add "$NS_R" && ip netns add "$NS_L" || { echo "FAIL: namespaces"; exit 1; }
ip -n "$NS_R" link set lo up
ip -n "$NS_L" link set lo up
ip link add "$VETH_R" netns "$NS_R" type veth peer name "$VETH_L" netns "$NS_L" || exit 1
ip -n "$NS_R" addr add 192.168.77.1/24 dev "$VETH_R"
ip -n "$NS_L" addr add 192.168.77.2/24 dev "$VETH_L"
ip -n "$NS_L" addr add 192.168.77.3/24 dev "$VETH_L"
ip -n "$NS_R" link set "$VETH_R" up
ip -n "$NS_L" link set "$VETH_L" up
start_core "$NS_R" "$PORT" "$WORK/p2" || exit 1
run_phase "$NS_R" "$WORK/p2" "192.168.77.1:$PORT" OMBRIX_INTEROP_LAN_NS="$NS_L" \
    OMBRIX_INTEROP_CONSOLE_IP=192.168.77.2 OMBRIX_INTEROP_STRANGER_IP=192.168.77.3 -- RelayMedia RelayBridges
rc2=$?
stop_core
[ "$rc1" = 0 ] && [ "$rc2" = 0 ]
