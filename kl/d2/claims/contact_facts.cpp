/*
 * Tests whether a claim row states a contact fact about a stored identity, and builds the values
 * that cards and folds start from. The claim test looks at the claim's own shape first and turns
 * to the identity index only once the predicate qualifies. The card helpers fall back to the key,
 * or to an empty set, when a lookup misses.
 */
#include "kl/d2/claims/contact_facts.hpp"

#include <utility>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/claim_lists.hpp"
#include "kl/d2/text/text_ops.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

bool is_contact_fact_about(const RecordIdentityIndex& identities, js::ObjectView claim) {
  if (!claim.contains("predicate_kind")) return false;
  const std::string predicate = core::fsl::row_field_text(claim, "predicate_kind");
  // Only a JSON string names an attribute: ["role"] would read as "role" through ToString.
  std::optional<std::string_view> name;
  if (js::ValueView attributes = claim.if_contains("attributes"); attributes != nullptr && attributes->is_object()) {
    if (js::ValueView field = attributes->get_object().if_contains("name"); field != nullptr && field->is_string())
      name = field->get_string();
  }
  if (!is_identity_claim(predicate, name)) return false;
  // Folding the slug first lets a claim filed under a merged synonym count: with "a-lee" merged
  // into "ann-lee", it matches when the index holds only "ann-lee".
  return identities.slugs.contains(vocab_canonical(identities.merges, core::fsl::row_field_text(claim, "subject_slug")));
}

namespace {

std::string label_or_key(const core::OrderedTextMap<std::string>& labels, const std::string& key) {
  const std::string* label = labels.find(key);
  return label != nullptr && !label->empty() ? *label : key;
}

}  // namespace

std::vector<CardLine> card_line(std::span<const std::string> keys, const core::OrderedTextMap<std::string>& labels,
                                const core::OrderedTextMap<std::vector<std::string>>& lists) {
  std::vector<CardLine> lines;
  lines.reserve(keys.size());
  for (const std::string& key : keys) {
    std::string text = label_or_key(labels, key);
    const std::vector<std::string>* listed = lists.find(key);
    // A missing list and an empty one both leave the bare label, without a dangling colon. For key
    // "acme" labelled "Acme", a list of "ann" labelled "Ann Lee" gives "Acme: Ann".
    if (listed != nullptr && !listed->empty()) {
      text += ": ";
      text += joined_texts(first_words_through_map(*listed, labels), ", ");
    }
    lines.push_back(CardLine{key, std::move(text), true});
  }
  return lines;
}

core::OrderedTextSet index_entry_or_empty(const core::OrderedTextMap<core::OrderedTextSet>& index,
                                          std::string_view key) {
  const core::OrderedTextSet* entry = index.find(key);
  return entry != nullptr ? *entry : core::OrderedTextSet{};
}

TextRecord text_record_new(std::string text) { return TextRecord{std::move(text), std::nullopt, true}; }

}  // namespace ovik_kl::d2
