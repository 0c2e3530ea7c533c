#pragma once
// Two small tests the project judges apply to a term and to the mail they compare it
// with: the mail's words with its links taken out, and the terms too short to name
// anything.

#include <string>
#include <string_view>

namespace ovik_kl::d2 {

/// `normalize_words` of the text after every "https?://\S+" became one space, and then
/// every run of full stops before white space or the end: the words of a link never
/// count as words of the mail, and a word that ends a sentence is still that word.
std::string normalize_words_without_urls(std::string_view text);

/// `normalize_words` of the text after every run of full stops before white space or
/// the end became one space: "v1.2" keeps its stop, a sentence's last word loses its.
std::string normalize_words_unstopped(std::string_view text);

/// True when the term holds no ASCII letter, or fewer than three ASCII letters and
/// digits together; such a term never reaches the judge.
bool is_trivial_term(std::string_view term);

}  // namespace ovik_kl::d2
