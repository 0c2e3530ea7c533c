#pragma once
// Lookups kept beside the ledger's rows, and the row queries built on them: the history
// of one `_key`, every row of one type over its accepted versions, and the current row
// of every key of a type. Lists share rows with the ledger; nothing is copied.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core::fsl {

class FslIndex {
 public:
  FslIndex() = default;

  /// Files the row under its key, intent, trace id (a string `trace_id` only) and
  /// schema/version, in that order.
  void insert(const SharedRow& row);

  /// Makes room for about `rows` rows, so filing a loaded ledger does not rehash.
  void reserve(std::size_t rows);

  /// Oldest first; the last one is the key's current row. Empty when unknown.
  std::span<const SharedRow> rows_for_key(std::string_view key) const;
  std::span<const SharedRow> rows_for_intent(std::string_view intent_id) const;
  std::span<const SharedRow> rows_for_trace(std::string_view trace_id) const;
  std::span<const SharedRow> rows_of_schema_version(std::string_view schema,
                                                    std::uint64_t version) const;

 private:
  // Keys view text inside the first row of their own list: rows are immutable and a
  // list only grows, so the view lives as long as the entry, and filing a row copies
  // no text. Only the schema/version map owns its keys (they are composed). The tables
  // are open-addressed, the lists in them, so filing a new key makes one allocation (its
  // list's); a list's rows stay where they are when the table grows.
  using Map = boost::unordered_flat_map<std::string_view, std::vector<SharedRow>, TextHash, std::equal_to<>>;
  using OwnedMap = TextMap<std::vector<SharedRow>>;
  template <class AnyMap>
  static std::span<const SharedRow> lookup(const AnyMap& map, std::string_view key);

  Map by_key_;
  Map by_intent_;
  Map by_trace_;
  OwnedMap by_schema_version_;
};

/// The versions of a row type that the readers accept, ascending.
std::span<const std::uint64_t> known_schema_versions(std::string_view schema);

/// Every row of the type over its accepted versions, in ledger order.
std::vector<SharedRow> rows_of_schema(const FslIndex& index, std::string_view schema);

/// One row per `_key`: the last of each key, at the position of the key's first row.
std::vector<SharedRow> latest_row_per_key(std::span<const SharedRow> rows);

/// The current row of every key of the type.
std::vector<SharedRow> current_rows_of_schema(const FslIndex& index, std::string_view schema);

/// The largest `_seq` among the rows of the type over its accepted versions; 0 when none.
std::uint64_t max_seq_of_schema(const FslIndex& index, std::string_view schema);

/// The `_seq` of the list's last row; nothing for an empty list.
std::optional<std::uint64_t> last_row_seq(std::span<const SharedRow> rows);

/// The last row stored under the key, or null.
SharedRow latest_row_by_key(const FslIndex& index, std::string_view key);

/// Stable sorts by system fields: `_seq`; `_key` in UTF-16 order; `_key` collated.
void sort_rows_by_seq(std::vector<SharedRow>& rows);

}  // namespace ovik_kl::core::fsl
