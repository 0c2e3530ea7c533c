#pragma once
// The item of the append broadcast: which row the ledger just took.

#include <cstdint>
#include <string>

namespace ovik_kl::engine {

/// One appended ledger row, named by its `_schema`, `_key` and `_seq`.
struct AppendEvent {
  std::string schema;
  std::string key;
  std::uint64_t seq = 0;

  friend bool operator==(const AppendEvent&, const AppendEvent&) = default;
};

}  // namespace ovik_kl::engine
