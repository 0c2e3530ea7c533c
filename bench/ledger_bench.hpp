#pragma once
// Registration of the ledger benchmarks, whose names carry the generated ledger's size.

namespace zelto_bench {

void register_ledger_benchmarks();

/// Parses, stringifies and hashes every line of a ledger file the way the ledger reads
/// and verifies it, and prints one JSON line with the timing (for bench/side-by-side).
int run_side_by_side(const char* path);

/// Writes the standard ledger to `path`, one row per line.
int write_standard_ledger(const char* path);

}  // namespace zelto_bench
