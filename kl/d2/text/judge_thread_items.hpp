#pragma once
// How the backfill judge sees one mail thread, what one judged batch counts, and the
// normalised text a judge's quote is checked against. The same quote locator serves the
// name-match tier, which cites the span of a matched quote in the mail's raw content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik_kl::d2 {

/// One claim as the judge is shown it.
struct JudgeThreadClaim {
  std::string key;
  std::string sentence;
  std::string quote;
  bool operator==(const JudgeThreadClaim&) const = default;
};

/// One thread as the judge prompt shows it. `mail` is given only to threads that hold
/// fewer than three claims.
struct JudgeThreadItem {
  std::string subject;
  std::vector<JudgeThreadClaim> claims;
  std::optional<std::string> mail;
  bool operator==(const JudgeThreadItem&) const = default;
};

/// What one judged batch did; the run adds it to its tier's report.
struct JudgeTally {
  std::uint64_t linked = 0;
  std::uint64_t declined = 0;
  std::uint64_t outranked = 0;
  std::uint64_t failed = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t input_tokens = 0;
  bool operator==(const JudgeTally&) const = default;
};

/// Full Unicode lower case, each run of white space (U+0009..U+000D, U+0020, U+00A0,
/// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF; not U+0085)
/// one space, no space at either end.
std::string normalize_quote_text(std::string_view text);

/// The subject, each claim's sentence and quote, and the mail text ("" without one),
/// joined by line feeds and normalised.
std::string thread_grounding_text(const JudgeThreadItem& item);

/// The UTF-16 span [start, end) of the quote's normalised form in the content's. The
/// content is lower-cased one BMP code unit at a time, without context (no final sigma,
/// characters above U+FFFF keep their case), so a span maps back unit for unit: a
/// character whose lower case is longer repeats its own offset for each extra unit, and
/// a match ending inside it ends after that character. None for an empty content or
/// quote, or when the quote does not occur.
std::optional<std::pair<std::size_t, std::size_t>> find_normalized_quote(std::string_view quote,
                                                                         std::string_view content);

}  // namespace ovik_kl::d2
