#!/usr/bin/env bash
# ombrix-core as a systemd service, without a running systemd:
#  1. scripts/install.sh into a scratch root; systemd-analyze verify accepts
#     the installed unit, and systemd-analyze security scores it OK or better
#     (the score is printed);
#  2. a real core reports to a stand-in NOTIFY_SOCKET (a datagram socket this
#     test reads): READY=1 once its UDP port is bound, WATCHDOG=1 at half of
#     WATCHDOG_USEC, STOPPING=1 on SIGTERM, then exit status 0; its standard
#     error, with JOURNAL_STREAM naming it, never shows the pairing secret.
# The core runs in a namespace of its own with one LAN peer:
#
#   +------------------------------+        +---------------------------+
#   | ns $NS (ombrix-core)         |  veth  | ns $NS-lan                |
#   |   core0 192.168.78.1/24 -----+--------+-- lan0 192.168.78.2/24    |
#   +------------------------------+        +---------------------------+
#
# Usage: platform_service_netns.sh <path to ombrix-core> <source dir>
# Exit 77 (skipped) without root, network namespaces or systemd-analyze.
set -euo pipefail

BIN=$(realpath "$1")
SRC=$(realpath "$2")
. "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"
netns_init ombrix-svc /tmp/ombrix-svc-test
NS="$NS_PREFIX"
LANNS="$NS_PREFIX-lan"
PORT=50177
netns_require ip ss python3 systemd-analyze

step "install.sh into a scratch root"
ROOT="$T/root"
if DESTDIR="$ROOT" "$SRC/scripts/install.sh" --bin "$BIN" >"$T/install.out" 2>&1; then
  ok "installed"
else
  fail "install.sh: $(cat "$T/install.out")"
fi
UNIT="$ROOT/etc/systemd/system/ombrix.service"
for f in usr/local/bin/ombrix-core:755 etc/systemd/system/ombrix.service:644 \
         etc/ombrix/ombrix.env:600 usr/local/share/doc/ombrix/running-as-a-service.md:644 \
         usr/local/share/applications/ombrix.desktop:644 \
         usr/local/share/icons/hicolor/scalable/apps/ombrix.svg:644; do
  path="$ROOT/${f%%:*}"
  want=${f##*:}
  if [ "$(stat -c %a "$path" 2>/dev/null)" = "$want" ]; then ok "$path mode $want"; else fail "$path missing or not mode $want"; fi
done
if cmp -s "$UNIT" "$SRC/packaging/systemd/ombrix.service"; then ok "unit installed as shipped"; else fail "installed unit differs"; fi
# The desktop shell goes beside the core when it was built there.
if [ -x "$(dirname "$BIN")/ombrix-desktop" ]; then
  if [ -x "$ROOT/usr/local/bin/ombrix-desktop" ]; then ok "ombrix-desktop installed"; else fail "ombrix-desktop not installed"; fi
fi
DESTDIR="$ROOT" "$SRC/scripts/install.sh" --bin "$BIN" --prefix /opt/ombrix >/dev/null
if grep -q '^ExecStart=/opt/ombrix/bin/ombrix-core ' "$UNIT"; then ok "--prefix rewrites ExecStart"; else fail "ExecStart with --prefix: $(grep ExecStart "$UNIT")"; fi
DESTDIR="$ROOT" "$SRC/scripts/install.sh" --bin "$BIN" >/dev/null

step "systemd-analyze verify"
# The scratch root gets the system's own units, so the unit's dependencies
# (sysinit.target, network-online.target...) resolve inside it.
mkdir -p "$ROOT/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$ROOT/usr/lib/systemd/"
if out=$(systemd-analyze verify --root="$ROOT" /etc/systemd/system/ombrix.service 2>&1) && [ -z "$out" ]; then
  ok "verify is clean"
else
  fail "verify: $out"
fi

step "systemd-analyze security"
set +e
sec=$(systemd-analyze security --offline=yes --threshold=49 "$SRC/packaging/systemd/ombrix.service" 2>&1)
sec_rc=$?
set -e
score=$(printf '%s\n' "$sec" | grep 'Overall exposure level' || true)
echo "$score"
if [ "$sec_rc" -eq 0 ] && printf '%s' "$score" | grep -Eq ' (OK|SAFE|PERFECT)'; then
  ok "exposure OK or better"
else
  fail "security: rc $sec_rc, $score"
fi

step "notifications from a real core"
netns_create "$NS" "$LANNS"
ip link add core0 netns "$NS" type veth peer name lan0 netns "$LANNS"
ip -n "$NS" addr add 192.168.78.1/24 dev core0
ip -n "$LANNS" addr add 192.168.78.2/24 dev lan0
ip -n "$NS" link set core0 up
ip -n "$LANNS" link set lan0 up
H="$T/home"
mkdir -p "$H"
cat >"$T/notify.py" <<'PY'
import json, os, socket, subprocess, sys, time
ns, bin_, home, port, out = sys.argv[1:6]
sock_path = os.path.join(home, "notify.sock")
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sock_path)
s.settimeout(0.2)
err = open(os.path.join(home, "core.err"), "wb")
st = os.fstat(err.fileno())
env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home,
       "XDG_CONFIG_HOME": home + "/config", "XDG_STATE_HOME": home + "/state",
       "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/run", "TMPDIR": "/tmp",
       "NOTIFY_SOCKET": sock_path, "WATCHDOG_USEC": "600000",
       "JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino),
       "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
       "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}
p = subprocess.Popen(["ip", "netns", "exec", ns, bin_, "--headless", "--config-dir", home + "/cfg",
                      "--port", port], env=env, stdout=subprocess.DEVNULL, stderr=err, cwd=home)
res = {"ready": None, "bound_at_ready": False, "watchdog": [], "stopping": None, "rc": None}
def bound():
    r = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Huln", "sport = :" + port],
                       capture_output=True, text=True)
    return r.stdout.strip() != ""
t0 = time.monotonic()
term_at = None
while time.monotonic() - t0 < 30:
    try:
        msg = s.recv(4096).decode()
    except socket.timeout:
        msg = None
    now = time.monotonic() - t0
    if msg:
        for line in msg.split("\n"):
            if line == "READY=1" and res["ready"] is None:
                res["ready"] = now
                res["bound_at_ready"] = bound()
            elif line == "WATCHDOG=1":
                res["watchdog"].append(now)
            elif line == "STOPPING=1" and res["stopping"] is None:
                res["stopping"] = now
    if res["ready"] is not None and term_at is None and len([w for w in res["watchdog"] if w >= res["ready"]]) >= 4:
        p.terminate()  # SIGTERM to ip netns exec, which execs the core: the core itself
        term_at = now
        res["term"] = now
    if p.poll() is not None:
        # late datagrams
        try:
            while True:
                for line in s.recv(4096).decode().split("\n"):
                    if line == "STOPPING=1" and res["stopping"] is None:
                        res["stopping"] = now
        except socket.timeout:
            pass
        break
if p.poll() is None:
    p.kill()
res["rc"] = p.wait()
json.dump(res, open(out, "w"))
PY
python3 "$T/notify.py" "$NS" "$BIN" "$H" "$PORT" "$T/notify.json" || fail "notify listener failed"
python3 - "$T/notify.json" <<'PY' >"$T/notify.check" || true
import json, sys
r = json.load(open(sys.argv[1]))
def say(ok, what): print(("ok: " if ok else "FAIL: ") + what)
say(r["ready"] is not None, "READY=1 received")
say(r["bound_at_ready"], "UDP port bound when READY=1 arrived")
w = [x for x in r["watchdog"] if r["ready"] is None or x >= r["ready"]]
gaps = [round(b - a, 3) for a, b in zip(w, w[1:])]
say(len(w) >= 4 and all(0.15 <= g <= 0.6 for g in gaps), "WATCHDOG=1 every ~0.3 s (half of 0.6 s): gaps %s" % gaps)
say(r["stopping"] is not None and r["stopping"] >= r.get("term", 0), "STOPPING=1 after SIGTERM")
say(r["rc"] == 0, "exit status 0 (got %s)" % r["rc"])
PY
cat "$T/notify.check"
FAILS=$((FAILS + $(grep -c '^FAIL' "$T/notify.check" || true)))
secret=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("secret",""))' "$H/cfg/config.json" 2>/dev/null || true)
if [ -n "$secret" ] && ! grep -qF -e "$secret" "$H/core.err"; then
  ok "the pairing secret is not on standard error"
else
  fail "no secret in config.json, or it appears on standard error"
fi

netns_finish
