#!/usr/bin/env bash
# Builds every fuzz target with clang-14 and libFuzzer into build/fuzz and
# runs each for a while over a scratch copy of its seed corpus (the seeds in
# fuzz/corpus stay untouched). Crashes are left in build/fuzz/crashes/<name>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target-name...]
#
# A target named "x" is built as x_fuzz from fuzz/x_fuzz.cc with seeds in
# fuzz/corpus/x. Default: 60 seconds, every target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
build="$root/build/fuzz"

# Instrument all code for coverage (libraries too), not only the fuzz
# programs: without it libFuzzer cannot see into the code under test.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DOMBRIX_FUZZ=ON -DOMBRIX_TESTS=OFF -DOMBRIX_BENCH=OFF >/dev/null

if [ "$#" -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(sed -n 's/^[[:space:]]*ombrix_fuzzer(\([A-Za-z0-9_]*\)_fuzz.*/\1/p' fuzz/*.cmake | sort -u)
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzz"); done
cmake --build "$build" -j4 --target "${targets[@]}"

status=0
for n in "${names[@]}"; do
  work="$build/corpus/$n"
  crashes="$build/crashes/$n"
  rm -rf "$work"
  mkdir -p "$work" "$crashes"
  if [ -d "fuzz/corpus/$n" ]; then cp -r "fuzz/corpus/$n/." "$work/"; fi
  echo "== $n: ${seconds}s"
  if ! "$build/bin/${n}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$work" 2>"$build/$n.log"; then
    echo "!! $n failed; see $build/$n.log and $crashes/"
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/$n.log" || true
done
exit $status
