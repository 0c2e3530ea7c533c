/*
 * Derives a claim's key from its content, then builds the row stored under that key and the record
 * handed back for it. Attributes go through normalise_claim_attributes before claim_row_draft,
 * which stores them as they stand. The tests for single-valued attributes and for obligations
 * steer the rest: they decide what enters the digest, which members are dropped and whether the
 * write is forced. No state is kept between calls, so equal fields give an equal key.
 */
#include "kl/d2/claims/claim_keys.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr std::string_view kEntityClaim = "entity-claim";
constexpr std::uint64_t kEntityClaimVersion = 6;

// Keys that the read manages itself and that never enter a claim's identity.
constexpr std::string_view kProposalKind = "proposal_kind";
constexpr std::string_view kRow = "row";
// claim_key skips these members while claim_row_draft stores them, so a proposal re-read as
// "offer" instead of "ask", with all else equal, keeps its key and changes only its payload.
constexpr std::array<std::string_view, 2> kNotIdentifying = {kProposalKind, kRow};

constexpr std::array<std::string_view, 6> kSingleValuedNames = {"role", "title", "phone", "email", "address",
                                                                "location"};

}  // namespace

// The name is compared as stored, neither trimmed nor lower-cased: "Phone" is not in the list, so
// such a claim is keyed per cited mail.
bool is_single_valued_attribute(std::string_view predicate_kind, js::ObjectView attributes) {
  if (predicate_kind != "attribute") return false;
  js::ValueView name = attributes.if_contains("name");
  if (name == nullptr || !name->is_string()) return false;
  const std::string_view text = name->get_string();
  return std::find(kSingleValuedNames.begin(), kSingleValuedNames.end(), text) != kSingleValuedNames.end();
}

bool is_obligation_kind(std::string_view predicate_kind) {
  return predicate_kind == "commits-to" || predicate_kind == "due";
}

std::string claim_tag(std::string_view subject_slug, std::string_view predicate_kind) {
  return fmt::format("claim:{}:{}", subject_slug, predicate_kind);
}

std::string claim_key(std::string_view subject_slug, std::string_view predicate_kind, js::ObjectView attributes,
                      std::string_view settledness, std::string_view value, std::string_view cited_ref,
                      std::string_view object_slug) {
  std::string text;
  text.reserve(64 + settledness.size() + value.size() + cited_ref.size() + object_slug.size());
  append_object_text_without(text, attributes, kNotIdentifying);
  // The line feed marks where one part ends: settledness "ab" with value "c" and settledness "a"
  // with value "bc" would otherwise give the same text.
  text.push_back('\n');
  text.append(settledness);
  text.push_back('\n');
  text.append(value);
  // The same phone number with the same settledness, found in two mails, lands on one key; a
  // commitment cited from two mails gets two.
  if (!is_single_valued_attribute(predicate_kind, attributes)) {
    text.push_back('\n');
    text.append(cited_ref);
  }
  // The same promise to two known counterparties gets two keys. With an empty slug nothing is
  // added, not even the separator, and the text ends at the cited mail.
  if (is_obligation_kind(predicate_kind) && !object_slug.empty()) {
    text.push_back('\n');
    text.append(object_slug);
  }
  constexpr std::size_t kKeyDigits = 16;  // the first 8 bytes of the digest
  const std::string digest = core::fsl::sha256_hex(text);
  return fmt::format("d2:claim:{}:{}:{}", subject_slug, predicate_kind, std::string_view(digest).substr(0, kKeyDigits));
}

std::optional<std::string> normalise_claim_attributes(json::object& attributes, std::string_view predicate_kind,
                                                      std::string_view settledness) {
  // Other kinds return before any erase, so a `row` member on them survives into the payload.
  if (!is_obligation_kind(predicate_kind)) return std::nullopt;
  if (predicate_kind == "commits-to" && settledness == "proposed") {
    const std::string kind = core::fsl::row_field_text(attributes, kProposalKind);
    // This is a view into `kind`, which has to outlive the message formatted below. Only the
    // comparison is trimmed: " ask " passes and stays stored with its blanks.
    const std::string_view trimmed = js::js_trim(kind);
    if (!trimmed.empty() && trimmed != "ask" && trimmed != "conditional" && trimmed != "offer") {
      return fmt::format("proposal_kind \"{}\" not one of ask/conditional/offer", trimmed);
    }
  } else {
    // A plain `erase` on a boost::json object fills the gap with the last member; the stable form
    // keeps the remaining members in order. Both members erased here are ones the digest skips, so
    // erasing them does not alter the key.
    js::stable_erase(attributes, kProposalKind);
  }
  js::stable_erase(attributes, kRow);
  return std::nullopt;
}

bool claim_row_forced(std::string_view predicate_kind, js::ObjectView attributes) {
  // Rests on the same test as claim_key, so the claims written without force are exactly those
  // whose key leaves out the cited mail.
  return !is_single_valued_attribute(predicate_kind, attributes);
}

RowDraft claim_row_draft(const ClaimFields& claim, std::string intent_id) {
  // JSON.stringify would write a non-finite confidence as null, which the row kind's
  // number field refuses; the claims apply checks the range before it builds a row.
  if (!(claim.confidence >= 0 && claim.confidence <= 1)) {
    // The range test is negated so that NaN, which fails both comparisons, ends up here too; 0 and
    // 1 themselves pass.
    throw InternalFault("a claim's confidence lies between 0 and 1");
  }
  RowDraft draft(claim_key(claim.subject_slug, claim.predicate_kind, claim.attributes, claim.settledness, claim.value,
                           claim.cited_ref, claim.object_slug),
                 std::string(kEntityClaim), std::move(intent_id), core::fsl::Epistemic::inferred);
  draft.version = kEntityClaimVersion;
  draft.force = claim_row_forced(claim.predicate_kind, claim.attributes);

  json::object& payload = draft.payload;
  // Room for all nineteen members, the four optional ones included. The order of the emplace calls
  // below is the stored order, so moving one changes the row's text.
  payload.reserve(19);
  payload.emplace("subject_slug", claim.subject_slug);
  payload.emplace("subject_label", claim.subject_label);
  payload.emplace("holder", claim.holder);
  payload.emplace("predicate_kind", claim.predicate_kind);
  payload.emplace("attributes", claim.attributes);
  payload.emplace("settledness", claim.settledness);
  payload.emplace("value", claim.value);
  if (const std::string_view title = js::js_trim(claim.title); !title.empty()) payload.emplace("title", title);
  // A present but empty string is treated like an absent one, here and for `asserted_at`, so a
  // reader finds either real text or no member.
  if (claim.correspondence && !claim.correspondence->empty()) payload.emplace("correspondence", *claim.correspondence);
  payload.emplace("attribution", claim.attribution);
  payload.emplace("confidence", claim.confidence);
  json::array terms;
  terms.reserve(claim.terms.size());
  for (const std::string& term : claim.terms) terms.emplace_back(term);
  payload.emplace("terms", std::move(terms));
  if (!claim.object_slug.empty()) payload.emplace("object_slug", claim.object_slug);
  if (claim.asserted_at && !claim.asserted_at->empty()) payload.emplace("asserted_at", *claim.asserted_at);
  payload.emplace("cited_ref", claim.cited_ref);
  payload.emplace("cited_quote", claim.cited_quote);
  payload.emplace("cited_span", cited_span_value(claim.cited_start, claim.cited_end));
  payload.emplace("realm", "business-ground");
  payload.emplace("worker_provider", claim.worker_provider);
  return draft;
}

WrittenClaim written_claim(const ClaimFields& claim, std::string key, std::string object_label) {
  std::optional<std::string> raw_temporal;
  // A `raw_temporal` that is a number, null or an object leaves the field unset; it is not
  // converted to text.
  if (js::ValueView raw = claim.attributes.if_contains("raw_temporal"); raw != nullptr && raw->is_string()) {
    raw_temporal = std::string(raw->get_string());
  }
  return WrittenClaim{
      .key = std::move(key),
      .predicate_kind = claim.predicate_kind,
      .subject_slug = claim.subject_slug,
      .subject_label = claim.subject_label,
      .object_slug = claim.object_slug,
      .object_label = std::move(object_label),
      .settledness = claim.settledness,
      .value = claim.value,
      .cited_quote = claim.cited_quote,
      .cited_ref = claim.cited_ref,
      .raw_temporal = std::move(raw_temporal),
  };
}

}  // namespace ovik_kl::d2
