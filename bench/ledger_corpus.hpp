#pragma once
// A generated ledger with the mix of a real one: mostly short claim and meeting rows,
// and now and then a model prompt row of about 20 KB (long text with newlines and
// quotes). The rows are hash-chained exactly as the ledger writes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelto_bench {

struct LedgerCorpus {
  std::vector<std::string> lines;  // each line's text without its line feed
  std::size_t bytes = 0;           // the sum of the line lengths
};

/// The same rows for the same count and seed, on every run.
LedgerCorpus generate_ledger(std::size_t rows, std::uint64_t seed = 20240501);

/// The ledger of the benchmarks and of the side-by-side run: 10^5 rows.
const LedgerCorpus& standard_ledger();

}  // namespace zelto_bench
