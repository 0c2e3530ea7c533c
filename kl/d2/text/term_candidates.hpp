#pragma once
// A mailbox-wide candidate word of the term judge: a word the mail uses across programs,
// with one claim that carries it and how widely it is spread.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace ovik_kl::d2
