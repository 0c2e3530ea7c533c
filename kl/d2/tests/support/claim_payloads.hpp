#pragma once
// Readers of a stored entity-claim row's payload: its members in the order they stand,
// and the claim key its own fields give, so a test can hold a written claim to its key
// and its member order.

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/claim_keys.hpp"

namespace ovik_kl::d2::testing {

/// The payload members of the row in the order they stand, without the members the
/// writer stamps.
inline std::vector<std::string> claim_payload_members(core::fsl::RowView row) {
  std::vector<std::string> members;
  for (const auto& member : row) {
    if (!member.key().starts_with("_")) members.emplace_back(member.key());
  }
  return members;
}

/// The claim key recomputed from the row's own payload fields.
inline std::string claim_key_of_payload(core::fsl::RowView row) {
  auto text = [&](std::string_view field) { return core::fsl::row_field_text(row, field); };
  static const boost::json::object kNoAttributes;
  js::ValueView stored = row.if_contains("attributes");
  const js::ObjectView attributes =
      stored != nullptr && stored->is_object() ? stored->get_object() : js::ObjectView(kNoAttributes);
  return claim_key(text("subject_slug"), text("predicate_kind"), attributes, text("settledness"), text("value"),
                   text("cited_ref"), text("object_slug"));
}

/// The members the row should stand with, in the read's order: every member the read
/// always writes, and those it writes only when they have a value ("title",
/// "correspondence", "object_slug", "asserted_at") when the row holds them.
inline std::vector<std::string> read_claim_members(core::fsl::RowView row) {
  static constexpr std::string_view kOrder[] = {
      "subject_slug", "subject_label",  "holder",      "predicate_kind", "attributes",     "settledness", "value",
      "title",        "correspondence", "attribution", "confidence",     "terms",          "object_slug", "asserted_at",
      "cited_ref",    "cited_quote",    "cited_span",  "realm",          "worker_provider"};
  static constexpr std::string_view kOptional[] = {"title", "correspondence", "object_slug", "asserted_at"};
  std::vector<std::string> members;
  for (std::string_view member : kOrder) {
    const bool optional = std::ranges::find(kOptional, member) != std::end(kOptional);
    if (!optional || row.contains(member)) members.emplace_back(member);
  }
  return members;
}

}  // namespace ovik_kl::d2::testing
