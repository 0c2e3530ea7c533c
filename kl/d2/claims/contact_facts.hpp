#pragma once
// Small operations of the contact cards and of the record facts: whether a claim is a
// contact fact about a party on file, the lines of one card entry, and the two records
// the card and fold steps start from.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/text_map.hpp"
#include "kl/js/json_view.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

/// The identities a subject record can exist for: the identity merge map and the slug of
/// every identity-marker row ever stored.
struct RecordIdentityIndex {
  VocabFold merges;
  core::OrderedTextSet slugs;
};

/// A contact fact about a party on file: "represents", "member-of", or an "attribute"
/// whose `attributes.name` is the JSON string "role", "title", "phone", "email",
/// "address" or "location" (exact bytes), and whose `subject_slug` (as text, "" when
/// absent or null), taken through the merge map, is one of the index's slugs. A claim
/// without `predicate_kind` is none.
bool is_contact_fact_about(const RecordIdentityIndex& identities, js::ObjectView claim);

/// One entry line of a card.
struct CardLine {
  std::string key;
  std::string text;
  bool flag = true;

  bool operator==(const CardLine&) const = default;
};

/// For each key in order: its label (the label map's entry when non-empty, else the key),
/// followed, when the key's list holds slugs, by ": " and their short labels joined with
/// ", ". A short label is the first word of the slug's label (or of the slug when it has
/// no label), after trimming. Every key must be one that `lists` holds.
std::vector<CardLine> card_line(std::span<const std::string> keys, const core::OrderedTextMap<std::string>& labels,
                                const core::OrderedTextMap<std::vector<std::string>>& lists);

/// A copy of the set stored under the key, or an empty set.
core::OrderedTextSet index_entry_or_empty(const core::OrderedTextMap<core::OrderedTextSet>& index,
                                          std::string_view key);

/// A text with its field map, once there is one.
struct TextRecord {
  std::string text;
  std::optional<boost::json::object> fields;
  bool flag = true;

  bool operator==(const TextRecord&) const = default;
};

/// A new record holding the text, with no field map yet and its flag set.
TextRecord text_record_new(std::string text);

}  // namespace ovik_kl::d2
