#include "kl/core/fsl/index.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace ovik_kl::core::fsl {
namespace {

// "<schema>/<version>" without a temporary string per lookup.
class SchemaVersionKey {
 public:
  SchemaVersionKey(std::string_view schema, std::uint64_t version) {
    text_.reserve(schema.size() + 21);
    text_.append(schema);
    text_.push_back('/');
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, version).ptr;
    text_.append(digits, end);
  }
  std::string_view view() const { return text_; }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

// `key` views text of `row` itself, or (for owned maps) any text.
template <class Map>
void append_to(Map& map, std::string_view key, const SharedRow& row) {
  auto found = map.find(key);
  if (found == map.end()) found = map.emplace(typename Map::key_type(key), std::vector<SharedRow>{}).first;
  found->second.push_back(row);
}

constexpr std::array<std::uint64_t, 6> kVersions = {1, 2, 3, 4, 5, 6};

}  // namespace

template <class AnyMap>
std::span<const SharedRow> FslIndex::lookup(const AnyMap& map, std::string_view key) {
  auto found = map.find(key);
  if (found == map.end()) return {};
  return found->second;
}

void FslIndex::reserve(std::size_t rows) {
  by_key_.reserve(rows);
  by_intent_.reserve(rows);
}

void FslIndex::insert(const SharedRow& row) {
  append_to(by_key_, row_key(*row), row);
  append_to(by_intent_, row_intent_id(*row), row);
  if (const json::value* trace = row->if_contains("trace_id"); trace && trace->is_string()) {
    append_to(by_trace_, trace->get_string(), row);
  }
  SchemaVersionKey key(row_schema(*row), row_version(*row));
  append_to(by_schema_version_, key.view(), row);
}

std::span<const SharedRow> FslIndex::rows_for_key(std::string_view key) const {
  return lookup(by_key_, key);
}

std::span<const SharedRow> FslIndex::rows_for_intent(std::string_view intent_id) const {
  return lookup(by_intent_, intent_id);
}

std::span<const SharedRow> FslIndex::rows_for_trace(std::string_view trace_id) const {
  return lookup(by_trace_, trace_id);
}

std::span<const SharedRow> FslIndex::rows_of_schema_version(std::string_view schema,
                                                            std::uint64_t version) const {
  SchemaVersionKey key(schema, version);
  return lookup(by_schema_version_, key.view());
}

std::span<const std::uint64_t> known_schema_versions(std::string_view schema) {
  std::size_t count = 1;
  if (schema == "entity-claim") {
    count = 6;
  } else if (schema == "project-suggestion") {
    count = 4;
  } else if (schema == "project-marker" || schema == "subject-article" ||
             schema == "realm-membership" || schema == "artifact-envelope" ||
             schema == "project-term-verdict") {
    count = 2;
  }
  return std::span<const std::uint64_t>(kVersions.data(), count);
}

std::vector<SharedRow> rows_of_schema(const FslIndex& index, std::string_view schema) {
  auto versions = known_schema_versions(schema);
  if (versions.size() == 1) {
    auto rows = index.rows_of_schema_version(schema, versions.front());
    return std::vector<SharedRow>(rows.begin(), rows.end());
  }
  // Each version's list is already in ledger order: merge them by `_seq` instead of
  // sorting the concatenation.
  std::vector<std::span<const SharedRow>> lists;
  std::size_t total = 0;
  for (std::uint64_t version : versions) {
    auto rows = index.rows_of_schema_version(schema, version);
    if (!rows.empty()) {
      lists.push_back(rows);
      total += rows.size();
    }
  }
  std::vector<SharedRow> result;
  result.reserve(total);
  if (lists.size() == 1) {
    result.assign(lists.front().begin(), lists.front().end());
    return result;
  }
  std::vector<std::size_t> heads(lists.size(), 0);
  while (result.size() < total) {
    std::size_t best = lists.size();
    std::uint64_t best_seq = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (heads[i] == lists[i].size()) continue;
      std::uint64_t seq = row_seq(*lists[i][heads[i]]);
      if (best == lists.size() || seq < best_seq) {
        best = i;
        best_seq = seq;
      }
    }
    result.push_back(lists[best][heads[best]++]);
  }
  return result;
}

std::vector<SharedRow> latest_row_per_key(std::span<const SharedRow> rows) {
  std::vector<SharedRow> result;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(rows.size());
  for (const SharedRow& row : rows) {
    auto [slot, inserted] = position.try_emplace(row_key(*row), result.size());
    if (inserted) {
      result.push_back(row);
    } else {
      result[slot->second] = row;
    }
  }
  return result;
}

std::vector<SharedRow> current_rows_of_schema(const FslIndex& index, std::string_view schema) {
  auto versions = known_schema_versions(schema);
  if (versions.size() == 1) {
    return latest_row_per_key(index.rows_of_schema_version(schema, versions.front()));
  }
  return latest_row_per_key(rows_of_schema(index, schema));
}

std::uint64_t max_seq_of_schema(const FslIndex& index, std::string_view schema) {
  std::uint64_t max = 0;
  for (std::uint64_t version : known_schema_versions(schema)) {
    // Each version's list is in ledger order: its last row has its largest `_seq`.
    auto rows = index.rows_of_schema_version(schema, version);
    if (!rows.empty()) max = std::max(max, row_seq(*rows.back()));
  }
  return max;
}

std::optional<std::uint64_t> last_row_seq(std::span<const SharedRow> rows) {
  if (rows.empty()) return std::nullopt;
  return row_seq(*rows.back());
}

SharedRow latest_row_by_key(const FslIndex& index, std::string_view key) {
  auto rows = index.rows_for_key(key);
  return rows.empty() ? nullptr : rows.back();
}

void sort_rows_by_seq(std::vector<SharedRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const SharedRow& a, const SharedRow& b) {
    return row_seq(*a) < row_seq(*b);
  });
}

}  // namespace ovik_kl::core::fsl
