#!/usr/bin/env bash
# Runs the console page's browser tests: node's test runner, playwright-core
# driving the system Chromium against the stand-in console server.
#   tests/browser/run.sh [screenshot dir]
# Exits 77 (skipped) when node, Chromium or the npm packages are missing
# (scripts/setup.sh test installs all three).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
shots=${1:-${OMBRIX_SCREENSHOT_DIR:-${TMPDIR:-/tmp}/ombrix-browser-screenshots}}

command -v node >/dev/null 2>&1 || { echo "skip: node not installed"; exit 77; }
chromium=${OMBRIX_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "skip: chromium not installed"; exit 77; }
[ -f "$here/node_modules/playwright-core/package.json" ] ||
  { echo "skip: npm packages missing (run scripts/setup.sh test)"; exit 77; }

mkdir -p "$shots"
export OMBRIX_CHROMIUM="$chromium" OMBRIX_SCREENSHOT_DIR="$shots"
export OMBRIX_ASSETS_DIR=${OMBRIX_ASSETS_DIR:-$here/../../src/webui/assets}
cd "$here"
node --test --test-concurrency=1 page.test.js
echo "screenshots: $shots"
