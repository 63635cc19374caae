#!/usr/bin/env bash
# The independent HPKE implementation that tests/crypto checks ours against (npm, pinned by the
# committed package-lock.json). Idempotent: npm runs only when the installed tree is missing or older
# than the lock file.
set -euo pipefail
dir="$(cd "$(dirname "$0")/../.." && pwd)/tests/crypto"
stamp="$dir/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund --silent >/dev/null)
fi
