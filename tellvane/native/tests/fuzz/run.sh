#!/usr/bin/env bash
# Builds the minidump reader's fuzz target (clang, libFuzzer, ASan and UBSan) and runs
# it for a fixed time from a fresh seed corpus. Fails on a crash, a hang (an input that
# runs longer than 10 s) or a sanitizer report; the failing input is kept in the build
# folder and the end of the run's log is printed.
#
#   ZELTO_FUZZ_BUILD_DIR  build folder (default: build/fuzz)
#   ZELTO_FUZZ_SECONDS    run time (default: 20)
set -euo pipefail

root=$(cd "$(dirname "$0")/../../../.." && pwd)
dir=${ZELTO_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${ZELTO_FUZZ_SECONDS:-20}

cmake -S "$root/tellvane/native/tests/fuzz" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir"

corpus="$dir/corpus"
rm -rf "$corpus" "$dir"/crash-* "$dir"/timeout-* "$dir"/leak-* "$dir"/oom-*
mkdir -p "$corpus/seeds" "$corpus/found"
"$dir/minidump_write_seeds" "$corpus/seeds"

log="$dir/fuzz.log"
if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/minidump_reader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$dir/" "$corpus/found" "$corpus/seeds" >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "minidump reader fuzz: failed; the input is in $dir (crash-*, timeout-*, leak-* or oom-*)" >&2
  exit 1
fi
echo "minidump reader fuzz: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1)s, no crash, hang or sanitizer report"
