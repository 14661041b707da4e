#!/usr/bin/env bash
# Sets up and builds Ombrix, then runs the relay in the foreground, headless,
# with the default configuration directory and port. Extra arguments are
# passed to ombrix-core.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
exec build/release/bin/ombrix-core --headless "$@"
