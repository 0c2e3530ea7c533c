#pragma once
// A mailbox-wide candidate word of the term judge: a word the mail uses across programs,
// with one claim that carries it and how widely it is spread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

struct MailboxTermCandidate {
  /// The word as the mail writes it.
  std::string wording;
  /// The normalised word.
  std::string term;
  /// One claim that carries the word: the mail it cites and its quote.
  std::string cited_ref;
  std::string cited_quote;
  /// The rationale of the word's existing suggestion; empty when there is none.
  std::string rationale;
  /// The `_key` of the word's existing project-suggestion row.
  std::optional<std::string> suggestion_key;
  /// The claims and the threads that carry the word.
  std::uint64_t claims = 0;
  std::uint64_t threads = 0;

  bool operator==(const MailboxTermCandidate&) const = default;
};

/// Drops, in place, every candidate without a suggestion of its own whose term the set
/// holds; the others keep their order. A word a program's judge kept in a pass belongs
/// to that program, so the mailbox-wide judge is not asked it again; one whose
/// suggestion stands is still asked, so the suggestion can be put to the owner again or
/// dropped.
inline void drop_judged_candidates(std::vector<MailboxTermCandidate>& candidates, const core::OrderedTextSet& judged) {
  std::erase_if(candidates, [&judged](const MailboxTermCandidate& candidate) {
    return !candidate.suggestion_key && judged.contains(candidate.term);
  });
}

}  // namespace ovik_kl::d2
