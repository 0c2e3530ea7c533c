#pragma once
// Small selection steps the commitment and card passes share. Each is a pure
// function of what it is handed: the filters keep their input's order and give
// pointers to the kept records, never copies, and nothing here writes a row.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// Appends `text` to `out` once: only when it is not empty, is allowed and was not seen
/// before (it is then marked seen). Collects allowed names in first-seen order.
inline void append_allowed_once(const core::OrderedTextSet& allowed, core::OrderedTextSet& seen,
                                std::vector<std::string>& out, std::string_view text) {
  if (text.empty() || !allowed.contains(text) || seen.contains(text)) return;
  seen.insert(text);
  out.emplace_back(text);
}

/// The records whose name, or any of whose aliases, passes `test`: the name is tried
/// first, then the aliases in order, and one passing text keeps the record. `Record`
/// gives the name and the alias list through the two member pointers.
template <class Record, class NameTest>
std::vector<const Record*> records_naming(std::span<const Record> records, std::string Record::*name,
                                          std::vector<std::string> Record::*aliases, NameTest&& test) {
  std::vector<const Record*> kept;
  for (const Record& record : records) {
    bool named = test(std::string_view(record.*name));
    for (auto alias = (record.*aliases).begin(); !named && alias != (record.*aliases).end(); ++alias) {
      named = test(std::string_view(*alias));
    }
    if (named) kept.push_back(&record);
  }
  return kept;
}

/// The claim records whose `predicate_kind` is exactly "due" or "commits-to" (no case
/// folding, no trimming).
template <class Record>
std::vector<const Record*> commitment_claim_records(std::span<const Record> records) {
  std::vector<const Record*> kept;
  for (const Record& record : records) {
    if (record.predicate_kind == "due" || record.predicate_kind == "commits-to") kept.push_back(&record);
  }
  return kept;
}

}  // namespace ovik_kl::d2
