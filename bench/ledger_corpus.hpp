#pragma once
// A generated ledger with the mix of a real one: mostly short claim and meeting rows,
// and now and then a model prompt row of about 20 KB (long text with newlines and
// quotes). The rows are hash-chained exactly as the ledger writes them. A variant gives
// every row a small nested object whose keys are mostly array indexes, as a peer's
// ledger holds them ({"2":2,"10":1,"z":"ü"}), with non-ASCII text and escapes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto_bench {

struct LedgerCorpus {
  std::vector<std::string> lines;  // each line's text without its line feed
  std::size_t bytes = 0;           // the sum of the line lengths
};

/// Which rows a generated ledger holds.
enum class LedgerMix {
  standard,    // the benchmarks' ledger
  index_keys,  // the same kinds of row, each with a nested object of array-index keys
};

/// The mix a command line names: "standard" or "index-keys"; nothing for another text.
std::optional<LedgerMix> ledger_mix_named(std::string_view name);

/// The same rows for the same count, seed and mix, on every run.
LedgerCorpus generate_ledger(std::size_t rows, std::uint64_t seed = 20240501, LedgerMix mix = LedgerMix::standard);

/// The ledger of the benchmarks and of the side-by-side run: 10^5 rows.
const LedgerCorpus& standard_ledger();

}  // namespace zelto_bench
