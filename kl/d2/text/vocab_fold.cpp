#include "kl/d2/text/vocab_fold.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/orderings.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

VocabFold vocab_fold_resolve(RawFoldMap raw) {
  // The raw map loses entries while cycles are cut; a working map over views of its
  // texts, with a "cut" mark, stands in for deletion (the ordered map has no erase).
  struct Entry {
    std::string_view master;
    bool cut = false;
  };
  std::unordered_map<std::string_view, Entry, core::TextHash, std::equal_to<>> pairs;
  pairs.reserve(raw.size());
  std::vector<std::string_view> keys;
  keys.reserve(raw.size());
  for (const auto& [synonym, master] : raw.entries()) {
    pairs.emplace(synonym, Entry{master});
    keys.push_back(synonym);
  }
  // UTF-16 order equals byte order unless a text holds a character from U+E000 up (lead
  // byte 0xEE or more); the plain comparison spares decoding every slug on each compare.
  const bool plain_order = std::none_of(keys.begin(), keys.end(), [](std::string_view key) {
    return std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
  });
  if (plain_order) {
    std::stable_sort(keys.begin(), keys.end());
  } else {
    std::stable_sort(keys.begin(), keys.end(), js::js_less);
  }

  auto live = [&](std::string_view slug) -> Entry* {
    auto found = pairs.find(slug);
    return found == pairs.end() || found->second.cut ? nullptr : &found->second;
  };

  // Walks are short; the visited set is a plain list until a walk grows long.
  constexpr std::size_t kShortWalk = 32;
  std::vector<std::string_view> visited_list;
  std::unordered_set<std::string_view> visited_set;
  auto seen = [&](std::string_view slug) {
    if (!visited_set.empty()) return visited_set.contains(slug);
    return std::find(visited_list.begin(), visited_list.end(), slug) != visited_list.end();
  };
  auto visit = [&](std::string_view slug) {
    if (visited_set.empty() && visited_list.size() < kShortWalk) {
      visited_list.push_back(slug);
      return;
    }
    if (visited_set.empty()) visited_set.insert(visited_list.begin(), visited_list.end());
    visited_set.insert(slug);
  };

  VocabFold result;
  for (std::string_view key : keys) {
    Entry* start = live(key);
    if (start == nullptr) continue;
    visited_list.clear();
    visited_set.clear();
    visit(key);
    std::string_view current = start->master;
    while (Entry* next = live(current)) {
      if (seen(current)) {
        next->cut = true;
        break;
      }
      visit(current);
      current = next->master;
    }
    if (current != key) result.put(std::string(key), std::string(current));
  }
  return result;
}

std::string vocab_canonical(const VocabFold& fold, std::string_view slug) {
  const std::string* mapped = fold.find(slug);
  return mapped != nullptr ? *mapped : std::string(slug);
}

VocabFold vocab_merges(const core::fsl::FslIndex& index) {
  std::vector<core::fsl::SharedRow> rows = core::fsl::current_rows_of_schema(index, "vocab-merge");
  for (const core::fsl::SharedRow& row : rows) {
    js::ValueView key = row->if_contains("_key");
    if (key == nullptr || !key->is_string()) {
      throw InternalFault("a vocab-merge row's _key is text (the row shape check guarantees it)");
    }
  }
  core::order_rows_by_key_collated(rows);
  RawFoldMap raw;
  for (const core::fsl::SharedRow& row : rows) {
    js::ValueView status = row->if_contains("status");
    if (status == nullptr || !status->is_string() || status->get_string() != "adopted") continue;
    std::string synonym = core::fsl::row_field_text(*row, "synonym_slug");
    std::string master = core::fsl::row_field_text(*row, "master_slug");
    if (synonym.empty() || master.empty() || synonym == master) continue;
    raw.put(std::move(synonym), std::move(master));
  }
  return vocab_fold_resolve(std::move(raw));
}

}  // namespace ovik_kl::d2
