/*
 * Helpers for the read stages: two write to the ledger under the caller's intent id, and three
 * answer yes-or-no questions about handles, claims and texts. `write_claim_join_row` writes a
 * claim again with a row reference added, and `record_join_abstention` records a malformed answer
 * about such a row. The last two functions return predicates that carry their settings with them,
 * to be called later.
 */
#include "kl/d2/read/read_stage_rows.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

// The version a join row is written under: the claim row's own when it reads as a
// whole number (ECMAScript ToNumber), else 5.
std::uint64_t join_row_version(const core::fsl::Row& row) {
  constexpr std::uint64_t kFallback = 5;
  const json::value* version = row.if_contains("_version");
  // Null has to be caught here: ToNumber turns null into 0, which would pass the test below as
  // version 0.
  if (version == nullptr || version->is_null()) return kFallback;
  double number = js::js_to_number(version);
  constexpr double kMaxSafe = 9007199254740991.0;
  // The range test is negated so that NaN, for which every comparison is false, also ends in the
  // fallback. A version of 7 or "7" gives 7; -1, 2.5 and "abc" give 5.
  if (!(number >= 0 && number <= kMaxSafe) || std::trunc(number) != number) return kFallback;
  return static_cast<std::uint64_t>(number);
}

}  // namespace

std::expected<bool, core::GateError> write_claim_join_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                          std::string_view claim_key, std::string_view row_ref) {
  core::fsl::SharedRow newest = core::fsl::latest_row_by_key(runtime.log->index(), claim_key);
  // False means that no row has this key and nothing was written; it is not an error.
  if (!newest) return false;

  json::object members;
  // Leaves out the underscore members of the old row; the key, intent and version of the new one
  // are set through the draft.
  for (const auto& member : *newest) {
    if (!member.key().starts_with('_')) members.emplace(member.key(), member.value());
  }
  json::object attributes;
  // Works on a copy of the old attributes, so the others survive and only "row" is set or
  // replaced. Attributes that are missing or not an object start out empty.
  if (const json::value* old = newest->if_contains("attributes"); old && old->is_object()) {
    attributes = old->get_object();
  }
  attributes["row"] = row_ref;
  members["attributes"] = std::move(attributes);

  RowDraft draft(std::string(claim_key), "entity-claim", std::string(intent_id), core::fsl::Epistemic::inferred);
  draft.version = join_row_version(*newest);
  draft.force = true;
  draft.payload = std::move(members);
  auto written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

std::expected<void, core::GateError> record_join_abstention(core::KlRuntime& runtime, std::string_view intent_id,
                                                            std::string_view worker_provider, std::string_view row_ref,
                                                            std::string_view code, std::string_view explanation) {
  Abstention abstention{
      .stage = AbstentionStage::recognition,
      .reason = AbstentionReason::malformed_output,
      .subject = fmt::format("row:{}", row_ref),
      .detail = fmt::format("{}: {}", code, explanation),
      .worker_provider = std::string(worker_provider),
      .count = std::nullopt,
  };
  auto recorded = record_abstention(runtime, intent_id, abstention, /*with_retry=*/false);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

bool owner_has_mail_address(std::span<const std::string> handles) {
  for (const std::string& handle : handles) {
    if (canonical_address(handle)) return true;
  }
  return false;
}

std::function<bool(std::string_view claim_key)> newest_counterparty_is(const core::KlRuntime& runtime,
                                                                       SlugResolver resolve, std::string expected) {
  // Holds `runtime` by reference, so the predicate must not outlive it. The index is read at each
  // call, so rows written after the predicate was made count too. A claim with no row or no group
  // gives false.
  return [&runtime, resolve = std::move(resolve), expected = std::move(expected)](std::string_view claim_key) {
    core::fsl::SharedRow newest = core::fsl::latest_row_by_key(runtime.log->index(), claim_key);
    if (!newest) return false;
    std::optional<std::string> group = commitment_group_id(*newest, resolve);
    return group.has_value() && *group == expected;
  };
}

std::function<bool(std::string_view text)> text_outside_terms(TextSet normalised_terms) {
  // Only the text is normalised here, so the terms must already have gone through
  // `normalize_words`, or equal words could fail to match. A blank text gives false, though it is
  // in no term.
  return [terms = std::move(normalised_terms)](std::string_view text) {
    if (js::js_trim(text).empty()) return false;
    return !terms.contains(normalize_words(text));
  };
}

}  // namespace ovik_kl::d2
