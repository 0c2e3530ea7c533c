#!/usr/bin/env bash
# The checks of the page package: installs its locked packages when they are missing or
# stale, type-checks, lints the shared modules' boundary, checks the briefing script's
# bundle, runs the rule tables under Debian's jsc when it is installed, then runs Vitest
# under two zones with DST. Exits non-zero on the first failure.
#
#   app/ui/scripts/ci.sh             ZELTO_UI_SKIP_JSC=1 leaves the jsc run out
set -euo pipefail

ui=$(cd "$(dirname "$0")/.." && pwd)
cd "$ui"

"$ui/scripts/install-packages.sh"

echo "ui: type check"
npx --no-install vue-tsc --noEmit -p tsconfig.json
npx --no-install tsc --noEmit -p tsconfig.lib.json
# The command-line briefing script imports the shared modules; CTest runs its tests.
npx --no-install tsc --noEmit -p ../../scripts/briefing-headless/tsconfig.json

echo "ui: lint of the shared modules"
node scripts/lint-lib.mjs src/lib src/kl

echo "ui: bundle of src/lib/briefing-days.ts for Node"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
npx --no-install esbuild src/lib/briefing-days.ts --bundle --platform=node --target=node18 --format=esm \
  --metafile="$out/meta.json" --outfile="$out/briefing-days.mjs" --log-level=warning
node -e '
  const meta = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const imports = Object.values(meta.outputs).flatMap((output) => output.imports.map((i) => i.path));
  if (imports.length > 0) { console.error("ui: the bundle imports " + imports.join(", ")); process.exit(1); }
' "$out/meta.json"
node --input-type=module -e "const m = await import('$out/briefing-days.mjs'); if (typeof m.briefingStack !== 'function') process.exit(1);"
echo "ui: bundle has no import"

if [ "${ZELTO_UI_SKIP_JSC:-0}" != 1 ] && command -v jsc >/dev/null; then
  for zone in Europe/Berlin America/New_York; do
    echo "ui: rule tables under jsc in $zone"
    TZ=$zone node scripts/jsc-tables.mjs
  done
else
  echo "ui: jsc not found (Debian package libjavascriptcoregtk-4.0-bin); the engine parity run is skipped"
fi

echo "ui: vitest in America/New_York"
TZ=America/New_York npx --no-install vitest run
echo "ui: vitest in Europe/Berlin"
TZ=Europe/Berlin npx --no-install vitest run
