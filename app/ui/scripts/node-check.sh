#!/usr/bin/env bash
# Whether this machine has the page's tools: Node.js 20.19 or later (Vite 7 and Vitest 4
# need it) and npm. Silent when they are there; otherwise says what is missing and how
# to get it, and exits 1.
set -euo pipefail

remedy="install Node.js 20.19 or later (the Node.js 20 LTS build from nodejs.org, or a Node version manager) and put it first on PATH; Debian bookworm's nodejs is 18"
if ! command -v node >/dev/null; then
  echo "Node.js is not installed: $remedy" >&2
  exit 1
fi
version=$(node -p 'process.versions.node')
if ! node -e 'const [major, minor] = process.versions.node.split(".").map(Number); process.exit(major > 20 || (major === 20 && minor >= 19) ? 0 : 1)'; then
  echo "Node.js $version is too old: $remedy" >&2
  exit 1
fi
if ! command -v npm >/dev/null; then
  echo "npm is not installed beside Node.js $version: install the npm that comes with it" >&2
  exit 1
fi
