#!/usr/bin/env bash
# Builds the page the desktop program embeds into app/ui/dist (the C++ build reads it
# from there): installs the locked packages when needed, then builds and checks the
# five files.
set -euo pipefail

ui=$(cd "$(dirname "$0")/.." && pwd)
"$ui/scripts/install-packages.sh"
cd "$ui"
echo "ui: npm run build"
npm run build --silent
