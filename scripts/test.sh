#!/usr/bin/env bash
# Sets up and builds Ombrix with AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
cd build/test
jobs=$(nproc)
ctest --output-on-failure -j "$jobs" "$@"
