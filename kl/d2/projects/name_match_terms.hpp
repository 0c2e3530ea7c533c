#pragma once
// Which "name-match" record facts of a project a struck term takes with it: when the
// term judge rules a term of a project out, every such fact whose matched text is that
// term is retired ("term-retired") before the verdict is written.

#include <string>
#include <string_view>

#include "kl/core/fsl/row.hpp"

namespace ovik_kl::d2 {

/// The two forms of a term that a matched text is compared with; computed once per term.
struct NameMatchTerm {
  /// `normalize_words` of the term.
  std::string words;
  /// `project_match_key` of the term: its Unicode lower case, a-z and 0-9 only.
  std::string key;
};

NameMatchTerm name_match_term(std::string_view term);

/// Whether the fact's `matched` text is the term: its normalised words equal the term's,
/// or else its lower-case a-z/0-9 key equals the term's key. A `matched` that is absent
/// or not a JSON string (a number included) never is.
bool name_match_is_term(std::string_view term_words, std::string_view term_key, core::fsl::RowView fact);

}  // namespace ovik_kl::d2
