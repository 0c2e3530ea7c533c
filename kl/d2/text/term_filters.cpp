#include "kl/d2/text/term_filters.hpp"

#include <algorithm>
#include <cstddef>

#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

std::string normalize_words_without_urls(std::string_view text) {
  // A full stop that ends a sentence would glue to its word ("plans." is no "plans"),
  // so runs of stops before white space or the end go with the links.
  auto words_of = [](std::string_view piece) {
    return normalize_words(TERM_DOTS_RE->replace_all(URL_RE->replace_all(piece, " "), " "));
  };
  // A long text (a whole mail thread) goes in line pieces: no link, run of stops or word
  // reaches across a line break, so the pieces' words joined are the whole text's, and
  // each step copies a piece rather than the text. The words are never longer than the
  // text, so their room is made once.
  if (js::line_piece_end(text, 0) == text.size()) return words_of(text);
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = js::line_piece_end(text, begin);
    const std::string words = words_of(text.substr(begin, end - begin));
    if (!words.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(words);
    }
    begin = end;
  }
  return joined;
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
