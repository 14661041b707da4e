# Shared pieces of the network-namespace tests; a test sources this file
# (it runs nothing by itself):
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib/netns.sh"
#   netns_init ostream /tmp/ombrix-stream-test   # NS_PREFIX, T, PIDS, FAILS, exit trap
#   netns_require ip nft python3                 # root and tools, else exit 77
#   netns_create "$NS_PREFIX-a" "$NS_PREFIX-b"   # namespaces (lo up), else exit 77
#   step "..."; ok "..."; fail "..."             # the test's visible record
#   netns_finish                                 # summary and exit code
#
# On exit (any exit), the processes in PIDS are ended (TERM, then KILL), the
# namespaces made by netns_create are deleted and the scratch directory T is
# removed (kept with KEEP=1, for a look after a failure).

# netns_init TAG TMP_TEMPLATE: NS_PREFIX="TAG-<pid>" names this run's
# namespaces uniquely, T is a fresh scratch directory, PIDS collects the
# background processes to end on exit, FAILS counts failed checks.
netns_init() {
  NS_PREFIX="$1-$$"
  T=$(mktemp -d "$2.XXXXXX")
  PIDS=()
  FAILS=0
  NETNS_CREATED=()
  trap netns_cleanup EXIT
}

netns_cleanup() {
  set +e
  local p n
  if [ "${#PIDS[@]}" -gt 0 ]; then
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    sleep 0.2
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  fi
  for n in "${NETNS_CREATED[@]}"; do ip netns del "$n" 2>/dev/null; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $T"; else rm -rf "$T"; fi
}

# netns_require CMD...: exit 77 (skipped) unless run as root with every CMD.
netns_require() {
  local c
  if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
  for c in "$@"; do
    if ! command -v "$c" >/dev/null; then echo "skipped: needs $c"; exit 77; fi
  done
}

# netns_create NAME...: adds the namespaces with their loopback up. When the
# first cannot be made, this machine has no network namespaces: exit 77.
netns_create() {
  local n
  for n in "$@"; do
    if ! ip netns add "$n" 2>/dev/null; then
      if [ "${#NETNS_CREATED[@]}" -eq 0 ]; then
        echo "skipped: cannot create network namespaces"
        exit 77
      fi
      echo "FAIL: cannot create network namespace $n"
      exit 1
    fi
    NETNS_CREATED+=("$n")
    ip -n "$n" link set lo up
  done
}

step() { printf "\n== [%s] %s\n" "$(date +%T.%N | cut -c1-12)" "$*"; }
fail() { printf 'FAIL: %s\n' "$*"; FAILS=$((FAILS + 1)); }
ok() { printf 'ok: %s\n' "$*"; }

# wait_for SECONDS CMD...: runs CMD every 100 ms until it succeeds (0) or
# SECONDS have passed (1).
wait_for() {
  local limit=$1
  shift
  local end=$(($(date +%s%N) + limit * 1000000000))
  while [ "$(date +%s%N)" -lt "$end" ]; do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# udp_bound NS PORT: some socket in namespace NS is bound to UDP PORT.
udp_bound() { ip netns exec "$1" ss -Huln "sport = :$2" | grep -q .; }

# netns_finish: the summary line; exit 1 when a check failed, else 0.
netns_finish() {
  printf '\n'
  if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
