/*
 * Reduces a term to two comparison forms and tests a fact's matched text against them.
 */
#include "kl/d2/projects/name_match_terms.hpp"

#include <boost/json/value.hpp>

#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/text/term_normaliser.hpp"

namespace ovik_kl::d2 {

NameMatchTerm name_match_term(std::string_view term) {
  return NameMatchTerm{normalize_words(term), project_match_key(term)};
}

// Both forms must come from the same term. The text's key is worked out only when its words
// differ.
bool name_match_is_term(std::string_view term_words, std::string_view term_key, core::fsl::RowView fact) {
  js::ValueView matched = fact.if_contains("matched");
  if (matched == nullptr || !matched->is_string()) return false;
  const std::string_view text = matched->get_string();
  if (normalize_words(text) == term_words) return true;
  return project_match_key(text) == term_key;
}

}  // namespace ovik_kl::d2
