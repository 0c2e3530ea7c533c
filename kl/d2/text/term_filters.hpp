#pragma once
// Small filters the project judges and the owner's project acts apply to terms and to
// the mail they compare them with: the mail's words with its links taken out, the terms
// too short to name anything, and the normalised terms a stop list does not hold.

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// `normalize_words` of each text, in order, without the empty ones and those the stop
/// list holds (duplicates among the texts stay).
std::vector<std::string> terms_outside_stop_list(std::span<const std::string> texts,
                                                 std::span<const std::string> stop_list);

}  // namespace ovik_kl::d2
