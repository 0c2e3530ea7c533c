#pragma once
// After a claims answer, the sentences of the batch's mails that carry commitment
// language (promises, requests, thanks for work done, approvals and decisions) and that
// no claim of the answer quotes. The claims stage asks the model once more about them,
// so the list is short (at most eight) and ordered by mail, then by position in the
// mail. Sentences and quotes meet in the grounding normal form, and only their ASCII
// letters, digits and spaces are compared: punctuation and non-ASCII letters never
// decide coverage. Pure functions: nothing is written or kept.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/d2/claims/prompts.hpp"

namespace ovik_kl::d2 {

/// A commitment sentence that no claim quote covers.
struct UncoveredSentence {
  std::string artifact_ref;
  /// As written in the mail, trimmed.
  std::string sentence;
  bool operator==(const UncoveredSentence&) const = default;
};

/// The most sentences one scan returns.
inline constexpr std::size_t kMaxUncoveredSentences = 8;

/// The `quote` texts of the object elements that have a non-null `quote`, empty texts
/// dropped, order kept; other elements are skipped.
std::vector<std::string> collect_row_quotes(std::span<const boost::json::value> claims);
std::vector<std::string> collect_row_quotes(const boost::json::array& claims);

/// Only the lower-case ASCII letters, ASCII digits and spaces of the text.
std::string keep_ascii_words(std::string_view text);

/// Every run of five consecutive words of `keep_ascii_words(text)` joined by one space;
/// one key of all the words when there are one to five; none without words.
std::vector<std::string> commitment_keys(std::string_view text);

/// The trimmed pieces of the mail text, split after sentence-ending punctuation
/// followed by white space and at runs of line feeds, that are 24 to 400 UTF-16 code
/// units long, in text order. When the matcher fails on the text, the pieces found
/// before the failure are all there is.
std::vector<std::string> candidate_sentences(std::string_view text);

/// At least one of the six commitment-language cues matches the sentence.
bool has_commitment_language(std::string_view sentence);

/// The uncovered commitment sentences of the batch's mails (each its artifact ref and
/// text), in mail order and then text order, at most `kMaxUncoveredSentences`.
std::vector<UncoveredSentence> commitment_sentences(std::span<const PromptMail> mails,
                                                    std::span<const std::string> claim_quotes);

}  // namespace ovik_kl::d2
