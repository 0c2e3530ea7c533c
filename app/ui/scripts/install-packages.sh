#!/usr/bin/env bash
# Installs the page package's locked packages when they are missing or stale, after
# checking that Node.js and npm are new enough.
set -euo pipefail

ui=$(cd "$(dirname "$0")/.." && pwd)
cd "$ui"

if ! reason=$("$ui/scripts/node-check.sh" 2>&1); then
  echo "ui: $reason" >&2
  exit 1
fi

# npm keeps its own copy of the lock in node_modules; a lock changed since then means a new install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "ui: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
fi
