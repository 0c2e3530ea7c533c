#include "kl/d2/text/term_filters.hpp"

#include <algorithm>
#include <cstddef>

#include "kl/d2/text/term_normaliser.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

std::string normalize_words_without_urls(std::string_view text) {
  // A full stop that ends a sentence would glue to its word ("plans." is no "plans"),
  // so runs of stops before white space or the end go with the links.
  return normalize_words(TERM_DOTS_RE->replace_all(URL_RE->replace_all(text, " "), " "));
}

std::string normalize_words_unstopped(std::string_view text) {
  return normalize_words(TERM_DOTS_RE->replace_all(text, " "));
}

bool is_trivial_term(std::string_view term) {
  std::size_t letters = 0;
  std::size_t digits = 0;
  for (char c : term) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      ++letters;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    }
  }
  return letters == 0 || letters + digits < 3;
}

std::vector<std::string> terms_outside_stop_list(std::span<const std::string> texts,
                                                 std::span<const std::string> stop_list) {
  std::vector<std::string> terms;
  for (const std::string& text : texts) {
    std::string term = normalize_words(text);
    if (term.empty() || std::ranges::find(stop_list, term) != stop_list.end()) continue;
    terms.push_back(std::move(term));
  }
  return terms;
}

}  // namespace ovik_kl::d2
