/*
 * Builds canonical JSON texts from a claim row and keeps one of them as a fingerprint on a derived
 * row. Both builders take the same three party fields, fold each through the merge map and look
 * the resulting identity up in the index, so the text depends on identity rows as well as on the
 * claim. The record writer finds the current claim, registers the schema, gets the fingerprint
 * through a callback and appends a row only when the newest record does not match. The extraction
 * entry point supplies that writer's constants and callback and turns its errors into plain text.
 */
#include "kl/d2/claims/claim_cards.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

constexpr std::string_view kExtractionIntent = "d2-commitment-extraction-schema";
// The people and parties arrays follow this order, so reordering the fields changes the text and
// stored fingerprints stop matching.
constexpr std::array<std::string_view, 3> kPartyFields = {"subject_slug", "object_slug", "holder"};

// An absent field and a stored null both become JSON null, so a fingerprint cannot tell them
// apart.
json::value field_value(fsl::RowView row, std::string_view name) {
  js::ValueView value = row.if_contains(name);
  return value != nullptr ? value->to_json() : json::value(nullptr);
}

// The identity row the slug folds to, when the ledger has one.
const fsl::StoredRow* identity_row(const fsl::FslIndex& index, std::string_view slug) {
  // The last row under a key is the newest. The returned pointer is borrowed from the index and
  // shares no ownership.
  std::span<const fsl::SharedRow> rows = index.rows_for_key(std::string(kIdentityKeyPrefix) + std::string(slug));
  return rows.empty() ? nullptr : rows.back().get();
}

// The member copied, or null when the row lacks it.
json::value member_or_null(const fsl::StoredRow* row, std::string_view name) {
  return row != nullptr ? field_value(*row, name) : json::value(nullptr);
}

// The person of one party field of a claim card, keys in the order raw, slug, label,
// aliases, handles: the field's text, its identity through the merge map, and that
// identity's label (null without a row), its aliases as texts and its handles as
// stored, both sorted by text in UTF-16 order ([] when the row has none).
json::object person_entry(const fsl::FslIndex& index, const VocabFold& merges, fsl::RowView claim,
                          std::string_view field) {
  // The raw text stays beside the folded slug: if "bob" was merged into "robert", raw is "bob" and
  // slug is "robert", so the merge shows without any change to the claim row.
  std::string raw = fsl::row_field_text(claim, field);
  std::string slug = vocab_canonical(merges, raw);
  const fsl::StoredRow* identity = identity_row(index, slug);
  std::vector<std::string> alias_texts;
  json::array handles;
  if (identity != nullptr) {
    // A member that is absent or not an array leaves its list empty instead of failing; the
    // handles follow the same rule.
    if (js::ValueView aliases = identity->if_contains("aliases"); aliases != nullptr && aliases->is_array())
      alias_texts = js::js_to_strings(aliases->get_array());
    if (js::ValueView stored = identity->if_contains("handles"); stored != nullptr && stored->is_array())
      handles = stored->get_array().to_json();
  }
  // Sorting removes the stored order from the text: aliases ["b","a"] and ["a","b"] give the same
  // card.
  std::ranges::stable_sort(alias_texts, js::js_less);
  std::vector<std::pair<std::string, json::value>> keyed;
  keyed.reserve(handles.size());
  // The sort text is finished before the pair takes over the handle, because std::move is only a
  // cast and the value moves inside the pair's construction.
  for (json::value& handle : handles) keyed.emplace_back(js::js_to_string(handle), std::move(handle));
  // Handles with equal texts keep their stored order, which is why the sort has to be stable.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return js::js_less(a.first, b.first); });
  json::array sorted_aliases;
  for (std::string& alias : alias_texts) sorted_aliases.emplace_back(std::move(alias));
  json::array sorted_handles;
  for (auto& [text, handle] : keyed) sorted_handles.push_back(std::move(handle));

  json::object person;
  person.emplace("raw", std::move(raw));
  person.emplace("slug", std::move(slug));
  person.emplace("label", member_or_null(identity, "label"));
  person.emplace("aliases", std::move(sorted_aliases));
  person.emplace("handles", std::move(sorted_handles));
  return person;
}

// The short summary of one party: slug, label, entity_kind, each null when absent.
json::object party_entry(const fsl::FslIndex& index, const VocabFold& merges, fsl::RowView claim,
                         std::string_view field) {
  // Raw text, aliases and handles are left out here, so a new alias changes the claim card but not
  // the extraction fingerprint.
  std::string slug = vocab_canonical(merges, fsl::row_field_text(claim, field));
  const fsl::StoredRow* identity = identity_row(index, slug);
  json::object party;
  party.emplace("slug", std::move(slug));
  party.emplace("label", member_or_null(identity, "label"));
  party.emplace("entity_kind", member_or_null(identity, "entity_kind"));
  return party;
}

}  // namespace

std::string claim_card(const fsl::FslIndex& index, const VocabFold& merges, fsl::RowView claim) {
  json::array people;
  for (std::string_view field : kPartyFields) people.emplace_back(person_entry(index, merges, claim, field));
  json::object card;
  card.emplace("people", std::move(people));
  card.emplace("value", field_value(claim, "value"));
  card.emplace("kind", field_value(claim, "predicate_kind"));
  card.emplace("settledness", field_value(claim, "settledness"));
  card.emplace("cited_ref", field_value(claim, "cited_ref"));
  card.emplace("cited_quote", field_value(claim, "cited_quote"));
  return value_text(card);
}

std::string extraction_fingerprint_text(const fsl::FslIndex& index, const VocabFold& merges, fsl::RowView claim) {
  json::array parties;
  for (std::string_view field : kPartyFields) parties.emplace_back(party_entry(index, merges, claim, field));
  json::object fields;
  // The three slugs go in as stored, not folded. The text therefore holds both the claim's own
  // wording and, under "parties", the merged identity.
  for (std::string_view name : {"subject_slug", "object_slug", "holder", "value", "predicate_kind", "settledness",
                                "cited_ref", "cited_quote"})
    fields.emplace(name, field_value(claim, name));
  json::object fingerprint;
  fingerprint.emplace("parties", std::move(parties));
  fingerprint.emplace("claim", std::move(fields));
  return value_text(fingerprint);
}

std::expected<void, core::GateError> write_claim_record(
    core::KlRuntime& runtime, const ClaimRecordKind& kind, std::string_view claim_key, std::string_view intent_id,
    std::string_view worker_provider, const std::function<std::string(fsl::RowView)>& fingerprint_of) {
  const fsl::FslIndex& index = runtime.log->index();
  std::span<const fsl::SharedRow> claims = index.rows_for_key(claim_key);
  // Only the newest row decides: a key whose last row has another schema is refused even if an
  // earlier row was an entity claim.
  if (claims.empty() || fsl::row_field_text(*claims.back(), "_schema") != "entity-claim")
    return std::unexpected(core::GateError::rejected(std::string(kind.missing_claim)));
  // The shared pointer is copied because the span only views the index, and the schema write below
  // may add rows to it. The copy keeps the claim alive for the callback.
  const fsl::SharedRow claim = claims.back();

  // This runs before the comparison with the standing record, so a failure here ends the call even
  // when that record would have matched.
  if (auto registered = write_row(runtime, schema_definition_of(kind.schema_symbol), kind.schema_intent); !registered)
    return std::unexpected(std::move(registered.error()));

  std::string fingerprint = fingerprint_of(*claim);
  const std::string key = std::string(claim_key) + std::string(kind.key_suffix);
  // Only the newest record is compared. If the fingerprint goes from A to B and back to A, the
  // third call writes again, because the row it meets carries B.
  std::span<const fsl::SharedRow> standing = index.rows_for_key(key);
  if (!standing.empty()) {
    fsl::RowView row = *standing.back();
    js::ValueView stored = row.if_contains("fingerprint");
    js::ValueView version = row.if_contains(kind.version_field);
    // The types are tested before the values are read. A fingerprint that is not text, or a
    // version that is missing or not 1, counts as no match and leads to a new row.
    if (stored != nullptr && stored->is_string() && stored->as_string() == fingerprint && version != nullptr &&
        version->is_number() && version->to_number<double>() == 1)
      return {};
  }

  json::object payload;
  payload.emplace("claim_ref", claim_key);
  // The fingerprint is moved away here, so the comparison above has to come first.
  payload.emplace("fingerprint", std::move(fingerprint));
  payload.emplace(kind.version_field, 1);
  payload.emplace("worker_provider", worker_provider);
  RowDraft draft(key, std::string(kind.row_kind), std::string(intent_id), fsl::Epistemic::inferred);
  draft.force = true;
  if (auto written = write_derived_row(runtime, std::move(draft).with_fields(std::move(payload))); !written)
    return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, std::string> extraction_record(core::KlRuntime& runtime, std::string_view claim_key,
                                                   std::string_view intent_id, std::string_view worker_provider) {
  static constexpr ClaimRecordKind kExtraction{.schema_symbol = "EXTRACTION_SCHEMA",
                                               .schema_intent = kExtractionIntent,
                                               .key_suffix = ":extraction",
                                               .row_kind = "commitment-extraction",
                                               .version_field = "prompt_version",
                                               .missing_claim = "Cannot record extraction of a missing commitment"};
  // The merge map is loaded once, before any write. The callback holds it by reference, which
  // works because the callback runs only inside the call below.
  const VocabFold merges = load_identity_merges(*runtime.log);
  auto written = write_claim_record(runtime, kExtraction, claim_key, intent_id, worker_provider,
                                    [&](fsl::RowView claim) {
                                      return extraction_fingerprint_text(runtime.log->index(), merges, claim);
                                    });
  if (!written) {
    // The missing claim's refusal is the sentence itself, not a write failure.
    const auto* refused = std::get_if<core::GateError::Rejected>(&written.error().error);
    // Only a rejection with exactly this reason is passed on bare; a rejection with any other
    // reason goes through display() like the other errors.
    if (refused != nullptr && refused->reason == kExtraction.missing_claim) return std::unexpected(refused->reason);
    return std::unexpected(written.error().display());
  }
  return {};
}

}  // namespace ovik_kl::d2
