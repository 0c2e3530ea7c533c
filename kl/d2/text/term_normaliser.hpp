#pragma once
// The term normaliser and two small routines several modules share. Term matching,
// project names and term verdicts compare phrases only through `normalize_words`, so a
// plural phrase and its singular, or two spellings that differ in case and punctuation,
// meet as one term.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/patterns/patterns.hpp"  // is_term_word, the stop-word test beside the term patterns

namespace ovik_kl::d2 {

/// The words of an already cleaned text (lower case, single spaces, trimmed) as the term
/// filter keeps them: stop words dropped, a word of 5 or more bytes made only of a-z and
/// ending in "s" without that "s". Each is a view into `cleaned`.
std::vector<std::string_view> term_words(std::string_view cleaned);

/// The canonical lower-case word string of a phrase: only a-z, 0-9, "%", "." and "-" in
/// words joined by one space, stop words dropped and plain plurals singular; "" when
/// nothing is left.
std::string normalize_words(std::string_view text);

/// What the preference test reads of a network-membership record.
struct GroundOrderFields {
  std::string_view slug;
  std::string_view created_at;
};

/// Whether the candidate membership record should replace the kept one: the later
/// `_created_at` wins; on a tie the record whose slug is the canonical slug, when only
/// one is; otherwise the smaller slug in UTF-16 order.
bool ground_order_less(const GroundOrderFields& candidate, const GroundOrderFields& kept,
                       std::string_view canonical_slug);

/// One side of a claim tension: {"cited_ref", "summary"}, in that order.
boost::json::object tension_side(std::string_view cited_ref, std::string_view summary);

}  // namespace ovik_kl::d2
