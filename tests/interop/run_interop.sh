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

NS="ombx-interop-$$"
WORK=$(mktemp -d /tmp/ombx-interop-$$.XXXXXX)
CORE_PID=""
cleanup() {
  if [ -n "$CORE_PID" ] && kill -0 "$CORE_PID" 2>/dev/null; then
    kill -TERM "$CORE_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$CORE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$CORE_PID" 2>/dev/null
    wait "$CORE_PID" 2>/dev/null
  fi
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS" || { echo "SKIP: cannot create a network namespace"; exit 77; }
ip -n "$NS" link set lo up

PORT=$((40000 + $$ % 20000))
# The relay's own state stays in the work dir (log, lock, cache).
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$WORK/home" \
    XDG_CONFIG_HOME="$WORK/xdg-config" XDG_STATE_HOME="$WORK/xdg-state" \
    XDG_CACHE_HOME="$WORK/xdg-cache" \
    ip netns exec "$NS" "$CORE" --headless --config-dir "$WORK/cfg" --port "$PORT" \
    >"$WORK/core.log" 2>&1 &
CORE_PID=$!

up=0
for _ in $(seq 100); do
  if ip netns exec "$NS" ss -Hulnp 2>/dev/null | grep -q ":$PORT "; then up=1; break; fi
  kill -0 "$CORE_PID" 2>/dev/null || break
  sleep 0.1
done
if [ "$up" != 1 ] || [ ! -s "$WORK/cfg/config.json" ]; then
  echo "FAIL: ombrix-core did not bind UDP port $PORT"; cat "$WORK/core.log"; exit 1
fi

ip netns exec "$NS" env OMBRIX_INTEROP_CONFIG="$WORK/cfg/config.json" \
    OMBRIX_INTEROP_ADDR="127.0.0.1:$PORT" \
    "$PY" "$HERE/test_interop.py" "$@"
rc=$?
if ! kill -0 "$CORE_PID" 2>/dev/null; then
  echo "FAIL: ombrix-core exited during the tests"; cat "$WORK/core.log"; rc=1
fi
if [ "$rc" != 0 ]; then echo "--- ombrix-core output ---"; tail -50 "$WORK/core.log"; fi
exit $rc
