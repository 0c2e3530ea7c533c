/*
 * Cuts texts into words and match keys, and filters word lists by tests on their characters. One
 * scanner, `split_slug_tokens`, does the cutting; `lower_alnum_words` lower-cases first and then
 * calls it, and the index filters expect tokens already in that form. The character tests know
 * only ASCII a-z and 0-9, so capitals must be lowered before they are reached.
 */
#include "kl/d2/text/word_tokens.hpp"

#include <algorithm>

#include "kl/d2/text/term_normaliser.hpp"
#include "kl/patterns/patterns.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// Of the English stop words only these are longer than three characters.
bool is_token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// "Q3-apollo x9" gives "3", "apollo", "x9": the capital Q separates like the hyphen does.
std::vector<std::string> split_slug_tokens(std::string_view text) {
  // Bytes of a multi-byte character are never ASCII, so classifying bytes classifies
  // characters.
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_token_char(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    // After trailing separators, or in a text with no token at all, `start` equals `i` at the end,
    // and no empty token may be added.
    if (i > start) tokens.emplace_back(text.substr(start, i - start));
  }
  return tokens;
}

std::vector<std::string> lower_alnum_words(std::string_view text) {
  return split_slug_tokens(js::js_to_lower_case(text));
}

std::vector<std::string> multi_unit_texts(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    // Units are counted, not bytes: "é" takes two bytes but is one unit and drops out.
    if (js::utf16_length(text) >= 2) out.push_back(text);
  }
  return out;
}

bool mixes_letters_and_digits(std::string_view word) {
  if (word.size() <= 2) return false;
  bool letter = std::ranges::any_of(word, [](char c) { return c >= 'a' && c <= 'z'; });
  bool digit = std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; });
  return letter && digit;
}

bool is_significant_word(std::string_view word) {
  if (word.size() <= 3) return false;
  if (!std::ranges::any_of(word, [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  return !is_stop_word(word);
}

std::vector<std::string> code_like_tokens(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (mixes_letters_and_digits(text)) out.push_back(text);
  }
  return out;
}

std::vector<std::string> marker_index_tokens(std::span<const std::string> tokens) {
  std::vector<std::string> kept;
  for (const std::string& token : tokens)
    if (mixes_letters_and_digits(token) || is_significant_word(token)) kept.push_back(token);
  return kept;
}

std::vector<std::string> claim_index_tokens(std::span<const std::string> tokens) {
  std::vector<std::string> kept;
  for (const std::string& token : tokens)
    if (is_significant_word(token)) kept.push_back(token);
  return kept;
}

core::OrderedTextSet normalized_word_set(std::span<const std::string> texts) {
  core::OrderedTextSet words;
  for (const std::string& text : texts)
    if (std::string normal = normalize_words(text); !normal.empty()) words.insert(std::move(normal));
  return words;
}

std::vector<std::string_view> new_term_texts(std::string_view first, std::span<const std::string> others,
                                             std::span<const std::string> excluded_forms) {
  std::vector<std::string_view> kept;
  auto consider = [&](std::string_view text) {
    if (js::js_trim(text).empty()) return;
    // The excluded forms are compared as they stand, so the caller must pass them already put
    // through `normalize_words`.
    if (std::ranges::find(excluded_forms, normalize_words(text)) != excluded_forms.end()) return;
    // The view points into the caller's text, which must outlive the returned list.
    kept.push_back(text);
  };
  consider(first);
  for (const std::string& text : others) consider(text);
  return kept;
}

std::string keep_ascii_lower_alnum(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (is_token_char(c)) kept.push_back(c);
  }
  return kept;
}

std::optional<std::string> lowercase_alnum_key(std::string_view text) {
  // Lower-casing has to come first: "ACME-7" gives "acme7", while filtering it directly would
  // leave only "7".
  std::string key = keep_ascii_lower_alnum(js::js_to_lower_case(text));
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<std::string> name_match_keys(std::string_view name, std::span<const std::string> further) {
  std::vector<std::string> keys;
  auto add = [&](std::string_view text) {
    // A name without any a-z or 0-9 has no key; an empty one would make all such names match each
    // other.
    if (std::optional<std::string> key = lowercase_alnum_key(text)) keys.push_back(std::move(*key));
  };
  add(name);
  for (const std::string& text : further) add(text);
  return keys;
}

}  // namespace ovik_kl::d2
