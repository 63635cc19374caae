#!/usr/bin/env bash
# Installs the page tests' npm packages (playwright-core and axe-core; the browser is Debian's chromium).
# Idempotent and quiet: runs npm only when node_modules is missing or older than the lock file.
set -euo pipefail
dir="$(cd "$(dirname "$0")/../../tests/frontend" && pwd)"
stamp="$dir/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ -d "$dir/node_modules/playwright-core" ] && [ -d "$dir/node_modules/axe-core" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ]; then
  exit 0
fi
cd "$dir"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null
