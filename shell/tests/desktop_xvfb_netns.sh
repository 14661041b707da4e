#!/usr/bin/env bash
# ombrix-desktop as a desktop user runs it: under Xvfb with a D-Bus session,
# inside a network namespace of its own, with the stand-in core
# (standin_core.py) as its child. Checked: the child's arguments,
# environment, signal mask and descriptors; the ready file found and its
# directory removed; the window showing the page (document.title and a
# screenshot); the tray menu following a pause and a resume; copy link on
# the clipboard; links to another loopback port going to the system opener;
# a second launch leaving the first alone; a killed core noticed and reported
# once, the menu's stopped state and a restart from the menu; quit ending
# the core within 2 s, and a core that ignores SIGTERM killed after 2 s.
# Printed, not asserted: start-up time to the page and the shell's memory.
#
# The shell runs with --test-hooks DIR (events, menu dumps, commands; see
# shell/app/main.cc) and OMBRIX_DESKTOP_CORE pointing at the stand-in.
#
# Usage: desktop_xvfb_netns.sh <path to ombrix-desktop> <source dir>
# Exit 77 (skipped) without root, network namespaces, Xvfb, dbus or xclip.
set -euo pipefail

BIN=$1
SRC=$2
STANDIN="$SRC/shell/tests/standin_core.py"
. "$SRC/tests/lib/netns.sh"
netns_init ombrix-desk /tmp/ombrix-desktop-test
NS="$NS_PREFIX"
netns_require ip Xvfb dbus-run-session xclip python3
netns_create "$NS"

H="$T/home"
mkdir -p "$H/run" "$H/state" "$H/Downloads"
chmod 700 "$H/run"
XDG_DIRS=(XDG_RUNTIME_DIR="$H/run" XDG_STATE_HOME="$H/state" XDG_CONFIG_HOME="$H/config"
  XDG_CACHE_HOME="$H/cache" XDG_DOWNLOAD_DIR="$H/Downloads")

# The X server, in the namespace (its sockets are the namespace's).
ip netns exec "$NS" Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
  3>"$T/display" 2>"$T/xvfb.err" &
PIDS+=($!)
wait_for 10 test -s "$T/display" || { echo "FAIL: Xvfb did not start"; cat "$T/xvfb.err"; exit 1; }
DISPLAY_NUM=":$(cat "$T/display")"

# run_in_ns CMD...: CMD in the namespace with the test's clean environment.
run_in_ns() {
  ip netns exec "$NS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$H" "${XDG_DIRS[@]}" \
    DISPLAY="$DISPLAY_NUM" LANG=C.UTF-8 ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$@"
}

# start_shell TAG [VAR=value...]: the shell (in its own D-Bus session) with
# hooks in $T/TAG; SHELL_WRAP is the session's pid.
start_shell() {
  local tag=$1
  shift
  HOOKS="$T/$tag"
  mkdir -p "$HOOKS"
  run_in_ns OMBRIX_NAME=leaked OMBRIX_PORT=1 OMBRIX_DESKTOP_CORE="$STANDIN" \
    STANDIN_RECORD="$HOOKS/record.json" "$@" \
    dbus-run-session -- "$BIN" --test-hooks "$HOOKS" ${SHELL_ARGS:-} >"$HOOKS/shell.out" 2>&1 &
  SHELL_WRAP=$!
  PIDS+=("$SHELL_WRAP")
}

events() { cat "$HOOKS/events.log" 2>/dev/null || true; }
has_event() { events | grep -q -- "$1"; }
wait_event() { wait_for "${2:-15}" has_event "$1"; }
menu_line() { grep "^$1	" "$HOOKS/menu.txt" 2>/dev/null | cut -f2; }
menu_is() { [ "$(menu_line "$1")" = "$2" ]; }
CMDSEQ=0
command_shell() {
  CMDSEQ=$((CMDSEQ + 1))
  local f
  f="$HOOKS/cmd.$(printf %06d "$CMDSEQ")"
  printf '%s\n' "$@" >"$f.tmp" && mv "$f.tmp" "$f"
}
count_events() { events | grep -c -- "$1" || true; }
# title_is TEXT: asks the shell for document.title and looks for TEXT.
title_is() { has_event " page-shown $1" && return 0; command_shell title; sleep 0.2; has_event " page-shown $1"; }
test_count_above() { [ "$(count_events "$1")" -gt "$2" ]; }
cores_started_is() { [ "$(count_events ' core-started ')" = "$1" ]; }
json_field() { python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$@"; }

step "start: the shell launches the stand-in core"
start_shell run1
if wait_event " page-shown " 30; then
  ok "page shown: $(events | grep ' page-shown ' | head -1 | cut -d' ' -f3-)"
else
  fail "page not shown"
  events
  tail -30 "$HOOKS/shell.out"
fi
events | grep -q ' page-shown 家庭直连 · Ombrix' && ok "document.title is the page's" || fail "wrong title"
STARTUP_MS=$(events | grep ' page-shown ' | head -1 | cut -d' ' -f1)
CORE1=$(events | grep ' core-started ' | head -1 | cut -d' ' -f3)

step "the child's arguments, environment, signal mask and descriptors"
wait_for 5 test -s "$HOOKS/record.json" || fail "no record of the child"
READY=$(json_field "$HOOKS/record.json" 'r["argv"][6]')
ARGS=$(json_field "$HOOKS/record.json" '" ".join(r["argv"][:6] + r["argv"][7:])')
[ "$ARGS" = "--headless --platform linux --ui-addr 127.0.0.1:0 --ready-file --watch-parent" ] &&
  ok "arguments: $ARGS" || fail "arguments: $ARGS"
case "$READY" in
  "$H/run/ombrix-ready-"*/ombrix-ready-*-*.json) ok "ready file under XDG_RUNTIME_DIR: ${READY#"$H"/}" ;;
  *) fail "ready file path $READY" ;;
esac
LEAKED=$(json_field "$HOOKS/record.json" '",".join(k for k in r["env"] if k.startswith("OMBRIX_") and k != "OMBRIX_APP_BUNDLE")')
[ -z "$LEAKED" ] && ok "no inherited OMBRIX_* variable" || fail "inherited: $LEAKED"
BUNDLE=$(json_field "$HOOKS/record.json" 'r["env"].get("OMBRIX_APP_BUNDLE", "")')
[ "$BUNDLE" = "$(readlink -f "$BIN")" ] && ok "OMBRIX_APP_BUNDLE is the shell" || fail "OMBRIX_APP_BUNDLE=$BUNDLE"
[ "$(json_field "$HOOKS/record.json" 'r["sig"]["SigBlk"]')" = 0000000000000000 ] &&
  ok "clean signal mask" || fail "blocked signals in the child"
# Python's listing of /proc/self/fd holds one descriptor of its own.
[ "$(json_field "$HOOKS/record.json" 'len(r["fds"])')" -le 4 ] &&
  ok "descriptors: $(json_field "$HOOKS/record.json" 'r["fds"]')" || fail "inherited descriptors $(json_field "$HOOKS/record.json" 'r["fds"]')"
SHELL_PID=$(json_field "$HOOKS/record.json" 'r["ppid"]')
has_event " ready http://127.0.0.1:" && ok "ready file read and checked" || fail "no ready event"
[ -n "$READY" ] && [ ! -e "$(dirname "$READY")" ] && ok "ready file and its directory removed" || fail "ready directory left"
LOGDIR="$H/state/Ombrix"
[ "$(stat -c %a "$LOGDIR")" = 700 ] && [ "$(stat -c %a "$LOGDIR/core.log")" = 600 ] &&
  grep -q 'standin: console on' "$LOGDIR/core.log" && ok "core output in the 0600 core.log" ||
  fail "core log: $(stat -c '%a %n' "$LOGDIR" "$LOGDIR/core.log" 2>&1)"

step "the window shows the page (screenshot)"
command_shell "snapshot $T/window.png"
if wait_event " snapshot $T/window.png" 10 && python3 "$SRC/shell/tests/png_check.py" "$T/window.png" 780 560; then
  ok "screenshot checked"
  [ -n "${SHOT_DIR:-}" ] && cp "$T/window.png" "$SHOT_DIR/ombrix-desktop-window.png"
else
  fail "screenshot"
fi

step "the page's prompt and confirm are GTK dialogs"
command_shell "js setTimeout(function(){document.title='p:'+prompt('请手动复制配对链接','ombrix://pair?k=1')},0)"
wait_event "alert 请手动复制配对链接 | " 10 && ok "prompt shown" || fail "no prompt"
command_shell "dialog ok"
wait_for 10 title_is "p:ombrix://pair?k=1" && ok "prompt answered with its text" || fail "prompt answer"
command_shell "js setTimeout(function(){document.title='c:'+confirm('确定要重新生成密钥吗？')},0)"
wait_event "alert 确认 | 确定要重新生成密钥吗？" 10 && ok "confirm shown" || fail "no confirm"
command_shell "dialog cancel"
wait_for 10 title_is "c:false" && ok "confirm cancelled gives false" || fail "confirm answer"

step "tray menu follows a pause and a resume"
wait_for 10 menu_is header "● 家庭直连运行中 · UDP 49295" && ok "header: $(menu_line header)" ||
  fail "header: $(menu_line header)"
menu_is toggle "暂停家庭直连" || fail "toggle reads $(menu_line toggle)"
command_shell "activate toggle"
wait_for 10 menu_is header "○ 家庭直连已暂停" && ok "paused: $(menu_line header)" || fail "header after pause: $(menu_line header)"
has_event 'post /api/toggle {"enabled":false}' && ok "pause sent enabled false" || fail "pause request"
menu_is toggle "开启家庭直连" || fail "toggle after pause reads $(menu_line toggle)"
# The page polls the stand-in's state and posts its summary when it changes.
wait_event 'relayState isRunning=false' 10 && ok "the page's relayState message reached the shell" ||
  fail "no relayState message from the page"
command_shell "activate toggle"
wait_for 10 menu_is header "● 家庭直连运行中 · UDP 49295" && ok "resumed: $(menu_line header)" ||
  fail "header after resume: $(menu_line header)"
has_event 'post /api/toggle {"enabled":true}' && ok "resume sent enabled true" || fail "resume request"

step "login start follows the state the item shows"
grep -q '^autostart	.*	enabled	\[ \]' "$HOOKS/menu.txt" || fail "auto-start item: $(grep ^autostart "$HOOKS/menu.txt")"
command_shell "activate autostart"
wait_for 10 grep -q '^autostart	.*	enabled	\[x\]' "$HOOKS/menu.txt" && ok "auto-start checked" ||
  fail "auto-start item: $(grep ^autostart "$HOOKS/menu.txt")"
has_event 'post /api/autostart {"enabled":true}' && ok "auto-start sent enabled true" || fail "auto-start request"

step "the log export downloads into XDG_DOWNLOAD_DIR"
command_shell "click /api/logs/export"
if wait_event " download-finished" 10; then
  F=$(events | grep ' download /' | head -1 | cut -d' ' -f3-)
  case "$F" in
    "$H/Downloads/Ombrix-Linux-"*.txt) [ "$(cat "$F")" = "standin log export" ] && ok "saved ${F#"$H"/}" || fail "content of $F" ;;
    *) fail "saved as $F" ;;
  esac
else
  fail "no download"
fi

step "copy link puts the pairing link on the clipboard"
command_shell "activate copy"
wait_event " copied" 10 || fail "no copy"
CLIP=$(run_in_ns timeout 5 xclip -o -selection clipboard 2>/dev/null || true)
[ "$CLIP" = "ombrix://pair?h=127.0.0.1&p=49295&k=standin" ] && ok "clipboard: $CLIP" || fail "clipboard: '$CLIP'"

step "links: another loopback port and the web go to the system opener"
PORT=$(events | grep ' ready ' | head -1 | sed 's/.*:\([0-9]*\)$/\1/')
OTHER=$((PORT == 65535 ? PORT - 1 : PORT + 1))
command_shell "click http://127.0.0.1:$OTHER/steal" "click https://example.invalid/privacy"
wait_event "opener https://example.invalid/privacy" 10 && ok "web link to the opener" || fail "web link"
has_event "opener http://127.0.0.1:$OTHER/steal" && ok "loopback port $OTHER to the opener" || fail "other port"
has_event "inside http://127.0.0.1:$OTHER" && fail "other port loaded inside the window" || true

step "closing the window releases the web view; reopening loads the page anew"
SHOWN=$(count_events ' page-shown 家庭直连')
command_shell close
wait_event " webview-released" 10 && ok "web view released" || fail "web view kept"
command_shell "activate open"
wait_for 15 test_count_above ' page-shown 家庭直连' "$SHOWN" && ok "page shown again from the menu" ||
  fail "no page after reopening"

step "a second launch leaves the running one alone"
run_in_ns DBUS_SESSION_BUS_ADDRESS="$(tr '\0' '\n' </proc/"$SHELL_PID"/environ | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')" \
  OMBRIX_DESKTOP_CORE="$STANDIN" timeout 20 "$BIN" >"$T/second.out" 2>&1 && ok "second launch exited 0" ||
  fail "second launch: $(tail -3 "$T/second.out")"
[ "$(count_events ' core-started ')" = 1 ] && ok "no second core" || fail "a second core started"

command_shell rss
wait_event " rss " 5 || true
RSS=$(events | grep ' rss ' | tail -1 | cut -d' ' -f3-)

step "a killed core is noticed once and restarted from the menu"
kill -KILL "$CORE1"
wait_event " core-exited 9" 10 && ok "exit noticed" || fail "exit not noticed"
wait_for 5 menu_is header "○ 基站核心已退出" && ok "menu: $(menu_line header)" || fail "menu: $(menu_line header)"
sleep 0.5
[ "$(count_events ' core-exited ')" = 1 ] && [ "$(count_events 'alert Ombrix 基站核心已退出（状态码 9）')" = 1 ] &&
  ok "reported once" || fail "reported $(count_events ' core-exited ') times"
grep -q '^restart	.*	enabled' "$HOOKS/menu.txt" && grep -q '^toggle	.*	disabled' "$HOOKS/menu.txt" &&
  ok "restart enabled, toggle disabled" || fail "menu items after exit"
command_shell "activate restart"
wait_for 15 cores_started_is 2 && ok "a new core started" || fail "no restart"
wait_for 15 menu_is header "● 家庭直连运行中 · UDP 49295" && ok "menu after restart: $(menu_line header)" ||
  fail "menu after restart: $(menu_line header)"
CORE2=$(events | grep ' core-started ' | tail -1 | cut -d' ' -f3)
[ "$CORE2" != "$CORE1" ] || fail "same core pid"

step "quit ends the core within 2 s"
T0=$(date +%s%N)
command_shell "activate quit"
wait_for 5 sh -c "! kill -0 $CORE2 2>/dev/null" || true
QUIT_MS=$((($(date +%s%N) - T0) / 1000000))
if kill -0 "$CORE2" 2>/dev/null; then fail "core still running"; else
  [ "$QUIT_MS" -le 2100 ] && ok "core ended after ${QUIT_MS} ms" || fail "core ended after ${QUIT_MS} ms"
fi
wait_for 10 sh -c "! kill -0 $SHELL_WRAP 2>/dev/null" && ok "shell ended" || fail "shell still running"
[ "$(count_events ' core-exited ')" = 1 ] || fail "quit reported as a core exit"

step "--minimized: tray only; a core that ignores SIGTERM is killed after 2 s"
SHELL_ARGS=--minimized start_shell run2 STANDIN_MODE=ignore-term
wait_event " ready " 30 || fail "second run not ready"
wait_for 10 menu_is header "● 家庭直连运行中 · UDP 49295" && ok "menu without a window: $(menu_line header)" ||
  fail "menu: $(menu_line header)"
sleep 0.5
has_event " page-shown " && fail "a window was shown with --minimized" || ok "no window"
CORE3=$(events | grep ' core-started ' | head -1 | cut -d' ' -f3)
T0=$(date +%s%N)
command_shell "activate quit"
wait_for 6 sh -c "! kill -0 $CORE3 2>/dev/null" || true
KILL_MS=$((($(date +%s%N) - T0) / 1000000))
if kill -0 "$CORE3" 2>/dev/null; then fail "stubborn core still running"; else
  [ "$KILL_MS" -ge 1900 ] && [ "$KILL_MS" -le 3500 ] && ok "stubborn core killed after ${KILL_MS} ms" ||
    fail "stubborn core ended after ${KILL_MS} ms"
fi
wait_for 10 sh -c "! kill -0 $SHELL_WRAP 2>/dev/null" && ok "shell ended" || fail "shell still running"
has_event " core-exited " && fail "quit reported as a core exit" || true

step "a core failing before its ready file is reported once"
start_shell run3 STANDIN_MODE=exit1
wait_event " core-exited 1" 30 && ok "exit noticed" || fail "exit not noticed"
wait_for 5 menu_is header "○ 基站核心已退出" && ok "menu: $(menu_line header)" || fail "menu: $(menu_line header)"
sleep 0.5
[ "$(count_events ' core-exited ')" = 1 ] && [ "$(count_events 'alert Ombrix 基站核心已退出（状态码 1）')" = 1 ] &&
  ok "reported once" || fail "reported $(count_events ' core-exited ') times"
command_shell "activate quit"
wait_for 10 sh -c "! kill -0 $SHELL_WRAP 2>/dev/null" && ok "shell ended" || fail "shell still running"

step "figures"
echo "start-up to page shown: ${STARTUP_MS:-?} ms"
echo "shell resident memory with the page shown: ${RSS:-?}"
echo "quit to core gone: ${QUIT_MS:-?} ms; with SIGTERM ignored: ${KILL_MS:-?} ms"

netns_finish
