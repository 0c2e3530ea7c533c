#pragma once
// The fixed orders in which lists are written to the ledger, shown to the model or
// served, so the same ledger always yields the same rows, prompts and hashes. Texts
// compare in UTF-16 code-unit order unless a name says "collated". Every sort here is
// stable: elements that compare equal keep the order in which they were collected.
//
// Orderings over records of other modules take the keys through small callables, so
// the owning module keeps its own record type.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::core {

using fsl::SharedRow;
using fsl::row_field_text;

/// The positions 0..n-1 stably sorted by `less` over positions.
template <class Less>
std::vector<std::size_t> stable_order(std::size_t n, Less less) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  return order;
}

/// Rearranges `items` so that item i of the result is the old item order[i].
template <class T>
void apply_order(std::vector<T>& items, const std::vector<std::size_t>& order) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

/// Stable sort of `items` by one precomputed text key each, in UTF-16 order.
template <class T, class KeyOf>
void stable_sort_by_text(std::vector<T>& items, KeyOf key_of) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(key_of(item));
  apply_order(items, stable_order(items.size(), [&](std::size_t a, std::size_t b) {
                return js::js_less(keys[a], keys[b]);
              }));
}

/// `_key` as text, UTF-16 order.
void order_rows_by_key(std::vector<SharedRow>& rows);
/// `slug` as text, UTF-16 order.
void order_rows_by_slug(std::vector<SharedRow>& rows);
/// `_key` as text, root collation.
void order_rows_by_key_collated(std::vector<SharedRow>& rows);
/// Values by their ToString text.
void order_values_by_text(std::vector<boost::json::value>& values);

struct TextPair {
  std::string first;
  std::string second;
};
/// first + "\n" + second, UTF-16 order.
void order_text_pairs(std::vector<TextPair>& pairs);

/// An entry of the joins stage's standing view.
struct StandingEntry {
  SharedRow row;
  std::string text;
};
/// The joins stage's standing classifier: (predicate kind, attributes.name) -> 0..3.
using StandingClassifier = std::function<int(std::string_view predicate_kind, std::string_view name)>;
/// The row's predicate kind and `attributes.name` as the classifier takes them.
int standing_class_of_row(fsl::RowView row, const StandingClassifier& classify);
/// Standing class ascending, then the entry's text, then the row's `_key`.
void order_standing_entries(std::vector<StandingEntry>& entries, const StandingClassifier& classify);

/// The keys of one identity card of the claims stage.
struct IdentityCardKeys {
  std::string_view slug;
  std::string_view main;
  std::optional<std::string_view> second;
};
/// Cards whose slug (resolved through `resolve`, the caller's two slug maps in turn)
/// satisfies `in_set` come first; then the optional second text descending (cards
/// without it last); then the main text ascending.
template <class Card, class KeysOf, class Resolve, class InSet>
void order_identity_cards(std::vector<Card>& cards, KeysOf keys_of, Resolve resolve, InSet in_set) {
  struct Key {
    bool in_set;
    IdentityCardKeys keys;
  };
  std::vector<Key> keys;
  keys.reserve(cards.size());
  for (const Card& card : cards) {
    IdentityCardKeys k = keys_of(card);
    keys.push_back({static_cast<bool>(in_set(resolve(k.slug))), k});
  }
  apply_order(cards, stable_order(cards.size(), [&](std::size_t ia, std::size_t ib) {
    const Key& a = keys[ia];
    const Key& b = keys[ib];
    if (a.in_set != b.in_set) return a.in_set;
    if (a.keys.second.has_value() != b.keys.second.has_value()) return a.keys.second.has_value();
    if (a.keys.second) {
      auto c = js::js_compare_strings(*a.keys.second, *b.keys.second);
      if (c != 0) return c > 0;
    }
    return js::js_less(a.keys.main, b.keys.main);
  }));
}

/// One step of slug resolution: the map's value when the slug is a key, else the slug.
template <class Map>
std::string_view resolve_slug_step(const Map& map, std::string_view slug) {
  auto found = map.find(typename Map::key_type(slug));
  return found == map.end() ? slug : std::string_view(found->second);
}

/// A delivery of one batch: (source provider, source id).
struct DeliveryEntry {
  std::string source_provider;
  std::string source_id;
};
/// By the delivery-row key the delivery writer derives from the pair.
void order_deliveries_by_key(
    std::vector<DeliveryEntry>& entries,
    const std::function<std::string(std::string_view provider, std::string_view id)>& row_key_of);

/// Indexes into the backfill judge's items: label (absent reads as U+FFFF), then main text.
void order_judge_items(std::vector<std::size_t>& indexes,
                       const std::function<std::optional<std::string_view>(std::size_t)>& label_of,
                       const std::function<std::string_view(std::size_t)>& main_of);

/// By the envelope's `sent_at` ("" when none), then by the reference itself.
void order_artifacts_by_sent_at(std::vector<std::string>& refs,
                                const std::function<std::string(std::string_view ref)>& sent_at_of);

/// An entry found for a reference: its text and optional second text.
struct RefEntryText {
  std::string_view text;
  std::optional<std::string_view> second;
};
/// By "<text> <second>" of the found entry ("" when not found), then by the reference.
void order_refs_by_entry_text(
    std::vector<std::string>& refs,
    const std::function<std::optional<RefEntryText>(std::string_view ref)>& entry_of);

/// The sort key of a row named in a joins answer: the trimmed `claim` text looked up in
/// the answer's claim index, its row reference in the index of offered rows; -1 when
/// either lookup fails.
std::int64_t joins_row_position(
    fsl::RowView row,
    const std::function<std::optional<std::string_view>(std::string_view claim)>& claim_row_ref,
    const std::function<std::optional<std::int64_t>(std::string_view row_ref)>& offered_position);

}  // namespace ovik_kl::core
