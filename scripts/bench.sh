#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) and runs every one, each
# printing its figures beside the baseline measured in the same run.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh --quick    short runs (a smoke check of the programs)
#   scripts/bench.sh e2e [--quick]
#                               only the end-to-end media benchmark: the real
#                               ombrix-core between console and phone in network
#                               namespaces beside bare floors and a wireguard-go
#                               tunnel (root; a few minutes, ~1 with --quick;
#                               see bench/e2e/README.md)
#   scripts/bench.sh bridge [--quick]
#                               only the bridge benchmark: TCP through the relay's
#                               bridge beside a direct path and a wireguard-go
#                               tunnel, at 0 and 30 ms (root; bench/bridge/run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test >/dev/null  # installs the packages the benchmarks need
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_TESTS=ON -DOMBRIX_BENCH=ON >/dev/null
if [ "${1:-}" = e2e ]; then
  shift
  cmake --build build/bench --target ombrix-core ombrix-console-sim ombrix-e2e
  exec bench/e2e/run.sh build/bench/bin "$@"
fi
if [ "${1:-}" = bridge ]; then
  shift
  cmake --build build/bench --target ombrix-core ombrix-phone ombrix-bridge-bench
  exec bench/bridge/run.sh build/bench/bin "$@"
fi
cmake --build build/bench --target protocol_seal_bench protocol_channel_bench fec_bench sessions_bench media_bench console_bench
quick=()
gbench=()
if [ "${1:-}" = "--quick" ]; then
  quick=(--quick)
  gbench=(--benchmark_min_time=0.01)
fi
for b in protocol_seal_bench protocol_channel_bench fec_bench; do
  echo "== $b"
  build/bench/bin/$b "${gbench[@]}"
done
echo "== sessions_bench"
build/bench/bin/sessions_bench "${gbench[@]}"
echo "== media_bench"
build/bench/bin/media_bench "${quick[@]}"
echo "== console_bench"
build/bench/bin/console_bench "${quick[@]}"
