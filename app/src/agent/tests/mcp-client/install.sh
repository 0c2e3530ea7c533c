#!/usr/bin/env bash
# Installs the locked packages of the MCP client test (the official MCP SDK) when they are
# missing or older than the lock. Without them the agent tests report the client test as
# skipped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "agent mcp-client: Node.js 18 or later and npm are needed (scripts/bootstrap installs npm)" >&2
  exit 1
fi
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "agent mcp-client: Node.js $(node -p 'process.versions.node') is too old; 18 or later is needed" >&2
  exit 1
fi

# npm keeps its own copy of the lock in node_modules; a lock changed since then means a new install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "agent mcp-client: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
fi
