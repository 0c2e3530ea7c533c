/*
 * Puts lists of rows, values, entries and references into a fixed order. Apart from the judge-item
 * sort, the list functions read their text keys once per element, sort positions against those
 * keys through `stable_order`, and then move the elements into place with `apply_order`.
 * Comparators therefore index the key vector and the still unmoved list by the same position. The
 * last function sorts nothing: it derives the number that a caller can sort a joins row by.
 */
#include "kl/core/orderings.hpp"

#include "kl/js/collate.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::core {

void order_rows_by_key(std::vector<SharedRow>& rows) {
  stable_sort_by_text(rows, [](const SharedRow& row) { return row_field_text(*row, "_key"); });
}

void order_rows_by_slug(std::vector<SharedRow>& rows) {
  stable_sort_by_text(rows, [](const SharedRow& row) { return row_field_text(*row, "slug"); });
}

// The collator's verdict is the whole comparison: two different keys that it ranks equal stay in
// incoming order, with no code-unit tie-break.
void order_rows_by_key_collated(std::vector<SharedRow>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const SharedRow& row : rows) keys.push_back(row_field_text(*row, "_key"));
  apply_order(rows, stable_order(rows.size(), [&](std::size_t a, std::size_t b) {
    return js::root_collator_compare(keys[a], keys[b]) < 0;
  }));
}

void order_values_by_text(std::vector<boost::json::value>& values) {
  stable_sort_by_text(values, [](const boost::json::value& value) { return js::js_to_string(value); });
}

void order_text_pairs(std::vector<TextPair>& pairs) {
  stable_sort_by_text(pairs, [](const TextPair& pair) {
    std::string joined;
    joined.reserve(pair.first.size() + 1 + pair.second.size());
    // The separator takes part in the comparison. ("a", "z") gives "a\nz" and ("a!", "b") gives
    // "a!\nb"; they first differ at U+000A against '!', so ("a", "z") comes first. A first text
    // that goes on with a character below U+000A, such as a tab, sorts ahead of the shorter one.
    joined.append(pair.first).push_back('\n');
    joined.append(pair.second);
    return joined;
  });
}

int standing_class_of_row(fsl::RowView row, const StandingClassifier& classify) {
  std::string predicate_kind = row_field_text(row, "predicate_kind");
  std::string name;
  // When `attributes` is missing or not an object the name stays empty, and the classifier is
  // still asked with the predicate kind.
  if (js::ValueView attributes = row.if_contains("attributes");
      attributes != nullptr && attributes->is_object()) {
    name = row_field_text(attributes->get_object(), "name");
  }
  return classify(predicate_kind, name);
}

void order_standing_entries(std::vector<StandingEntry>& entries, const StandingClassifier& classify) {
  struct Key {
    int standing;
    std::string row_key;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (const StandingEntry& entry : entries) {
    keys.push_back({standing_class_of_row(*entry.row, classify), row_field_text(*entry.row, "_key")});
  }
  // The comparator reads `entries[a].text` in place, which works because the full order is
  // computed before `apply_order` moves the first entry out.
  apply_order(entries, stable_order(entries.size(), [&](std::size_t a, std::size_t b) {
    // Class outranks text: an entry of class 0 with text "z" precedes one of class 1 with text
    // "a".
    if (keys[a].standing != keys[b].standing) return keys[a].standing < keys[b].standing;
    auto by_text = js::js_compare_strings(entries[a].text, entries[b].text);
    if (by_text != 0) return by_text < 0;
    return js::js_less(keys[a].row_key, keys[b].row_key);
  }));
}

void order_deliveries_by_key(
    std::vector<DeliveryEntry>& entries,
    const std::function<std::string(std::string_view provider, std::string_view id)>& row_key_of) {
  stable_sort_by_text(entries, [&](const DeliveryEntry& entry) {
    return row_key_of(entry.source_provider, entry.source_id);
  });
}

void order_judge_items(std::vector<std::size_t>& indexes,
                       const std::function<std::optional<std::string_view>(std::size_t)>& label_of,
                       const std::function<std::string_view(std::size_t)>& main_of) {
  // An absent label reads as the single character U+FFFF, so unlabelled items follow
  // every labelled one.
  static constexpr std::string_view kNoLabel = "\xEF\xBF\xBF";
  // Sorts the indexes themselves, with no key vector. Both callables run again on each comparison,
  // so they must give the same answer for an index throughout the sort.
  std::stable_sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
    // U+FFFF is the highest UTF-16 code unit; characters beyond it are stored as surrogates from
    // U+D800 to U+DFFF and so still compare lower.
    auto label_a = label_of(a).value_or(kNoLabel);
    auto label_b = label_of(b).value_or(kNoLabel);
    auto by_label = js::js_compare_strings(label_a, label_b);
    if (by_label != 0) return by_label < 0;
    return js::js_less(main_of(a), main_of(b));
  });
}

void order_artifacts_by_sent_at(std::vector<std::string>& refs,
                                const std::function<std::string(std::string_view ref)>& sent_at_of) {
  std::vector<std::string> sent;
  sent.reserve(refs.size());
  for (const std::string& ref : refs) sent.push_back(sent_at_of(ref));
  apply_order(refs, stable_order(refs.size(), [&](std::size_t a, std::size_t b) {
    auto by_sent = js::js_compare_strings(sent[a], sent[b]);
    if (by_sent != 0) return by_sent < 0;
    return js::js_less(refs[a], refs[b]);
  }));
}

void order_refs_by_entry_text(
    std::vector<std::string>& refs,
    const std::function<std::optional<RefEntryText>(std::string_view ref)>& entry_of) {
  std::vector<std::string> keys;
  keys.reserve(refs.size());
  for (const std::string& ref : refs) {
    // A reference without an entry keeps the empty key and sorts before those with one, whose key
    // holds at least the space: text "b" with no second text gives "b ".
    std::string key;
    if (auto entry = entry_of(ref)) {
      key.append(entry->text).push_back(' ');
      key.append(entry->second.value_or(std::string_view{}));
    }
    keys.push_back(std::move(key));
  }
  apply_order(refs, stable_order(refs.size(), [&](std::size_t a, std::size_t b) {
    auto by_text = js::js_compare_strings(keys[a], keys[b]);
    if (by_text != 0) return by_text < 0;
    return js::js_less(refs[a], refs[b]);
  }));
}

std::int64_t joins_row_position(
    fsl::RowView row,
    const std::function<std::optional<std::string_view>(std::string_view claim)>& claim_row_ref,
    const std::function<std::optional<std::int64_t>(std::string_view row_ref)>& offered_position) {
  std::string claim = row_field_text(row, "claim");
  auto ref = claim_row_ref(js::js_trim(claim));
  // A claim that the index does not know ends here, without asking `offered_position`. Real
  // positions start apart from -1, so a row at position 0 is not mistaken for a failed lookup.
  if (!ref) return -1;
  return offered_position(*ref).value_or(-1);
}

}  // namespace ovik_kl::core
