#pragma once
// The fixed texts of article re-projection: the prompt that has the model rewrite a
// neighbour of an edited article, the prompt of the dedicated contradiction check, and
// the abstention records that say why a re-projection kept something out. The builders
// are pure and never fail; every prompt and detail text lives in this module alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/js/json_view.hpp"

namespace ovik_kl::d2 {

/// One primary text shown to the model: the path it must cite and the text itself.
struct ContextSource {
  std::string source_file;
  std::string text;

  bool operator==(const ContextSource&) const = default;
};

/// One grounded fact as the contradiction check lists it.
struct CheckFact {
  std::string text;
  std::string source_file;
  std::string quote;
};

/// The re-projection's system text (1872 characters, 1882 UTF-8 bytes, no final break).
extern const std::string_view kReprojectSystemText;
/// The contradiction check's system text (1024 UTF-8 bytes).
extern const std::string_view kContradictionCheckSystemText;

/// The subject's own source, the context sources in order and the standing claims
/// numbered from 1; texts go in as they are.
PromptTexts reproject_article_prompt(const ContextSource& subject, std::span<const ContextSource> contexts,
                                     std::span<const std::string> claims);

/// The standing claims numbered from 0 and the grounded facts, each list "  (none)"
/// when empty.
PromptTexts contradiction_check_prompt(std::span<const std::string> claims, std::span<const CheckFact> facts);

/// An abstention ready for `record_abstention`, with whether the retry row is bumped.
struct OutcomeRecord {
  Abstention abstention;
  bool with_retry = true;

  bool operator==(const OutcomeRecord&) const = default;
};

// The records of a re-projection (stage "article", retry row bumped) and of the backfill
// judge. Cuts count UTF-16 units; a pair split by a cut ends in U+FFFD.

/// D1: the model call failed ("re-projection worker threw: <error, 120 units>").
OutcomeRecord model_failure_record(std::string_view slug, std::string_view error, std::string_view provider);
/// D2: no readable article in the answer (raw answer cut to 120 units).
OutcomeRecord unparseable_article_record(std::string_view slug, std::string_view answer, std::string_view provider);
/// D3: one fact whose quote did not ground; subject "<slug>: <fact text, 40 units>".
OutcomeRecord ungrounded_fact_record(std::string_view slug, std::string_view fact_text, std::string_view failure_word,
                                     std::string_view failure_message, std::string_view provider);
/// D4: a volunteered conflict naming no standing claim (claim text cut to 80 units).
OutcomeRecord unmatched_volunteered_record(std::string_view slug, std::string_view claim_text,
                                           std::string_view provider);
/// D5: a volunteered conflict whose quote is not located in the cited file.
OutcomeRecord ungrounded_volunteered_record(std::string_view slug, std::string_view quote,
                                            std::string_view source_file, std::string_view claim_text,
                                            std::string_view provider);
/// D6: a dedicated conflict whose claim_index names no listed claim; the index as
/// ECMAScript text, "" when it is null or absent (an empty view).
OutcomeRecord unmatched_dedicated_record(std::string_view slug, js::ValueView claim_index,
                                         std::string_view provider);
/// D7: a dedicated conflict whose quote is not located in the cited file.
OutcomeRecord ungrounded_dedicated_record(std::string_view slug, std::string_view quote,
                                          std::string_view source_file, std::string_view claim_text,
                                          std::string_view provider);
/// D8: nothing taken from the edited seed and no conflict.
OutcomeRecord not_coupled_record(std::string_view slug, std::string_view provider);
/// D9: no grounded fact and no authored claim to keep.
OutcomeRecord nothing_to_preserve_record(std::string_view slug, std::string_view provider);
/// D10: the backfill judge answered without JSON (stage "recognition", no retry row): the
/// judge's own `judge_without_json_abstention`.
OutcomeRecord judge_without_json_record(std::string_view program_slug, std::string_view cut_answer,
                                        std::uint64_t claim_count, std::string_view provider);

/// Writes the record through `record_abstention` under the intent id.
std::expected<std::string, core::GateError> write_outcome_record(core::KlRuntime& runtime, std::string_view intent_id,
                                                                 const OutcomeRecord& record);

/// claim_index read with ECMAScript ToNumber (absent NaN, null 0, "2" 2, true 1): the
/// index when it is a whole number from 0 below `count`.
std::optional<std::size_t> listed_claim_index(js::ValueView claim_index, std::size_t count);

/// The first `count` UTF-16 units of the text (a split pair ends in U+FFFD).
std::string first_units(std::string_view text, std::size_t count);

}  // namespace ovik_kl::d2
