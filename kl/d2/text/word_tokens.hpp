#pragma once
// The small steps over words and tokens that the identity fold, the read's name checks
// and the program grounding share: the tokens of a slug, the tests that make a token
// distinctive, the match keys of names and their normalised word forms. Names are
// compared, indexed and grounded through these texts, so each rule exists once and
// every caller gets the same tokens in the same order. Pure functions; none sorts or
// removes duplicates unless it says so.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// The maximal runs of ASCII digits and lower-case letters a-z, in order; every other
/// character (upper-case letters, "-", white space, any non-ASCII character) separates.
std::vector<std::string> split_slug_tokens(std::string_view text);

/// The words of a text: the slug tokens of its lower-cased form.
std::vector<std::string> lower_alnum_words(std::string_view text);

/// The texts of at least two UTF-16 code units (one-letter initials drop out).
std::vector<std::string> multi_unit_texts(std::span<const std::string> texts);

/// More than two characters, at least one a-z and at least one 0-9.
bool mixes_letters_and_digits(std::string_view word);

/// More than three characters, at least one a-z, and not an English stop word.
bool is_significant_word(std::string_view word);

/// The texts that mix letters and digits.
std::vector<std::string> code_like_tokens(std::span<const std::string> texts);

/// The slug tokens that may index a marker: those that mix letters and digits or are
/// significant words ("q3x", "apollo"; never "to" or "x9").
std::vector<std::string> marker_index_tokens(std::span<const std::string> tokens);

/// The significant words among the slug tokens.
std::vector<std::string> claim_index_tokens(std::span<const std::string> tokens);

/// The non-empty `normalize_words` forms of the texts, each once, first seen first.
core::OrderedTextSet normalized_word_set(std::span<const std::string> texts);

/// The first text, then the others, that are not empty once trimmed and whose
/// `normalize_words` form is none of the excluded forms, in order (the texts are
/// returned as given, untrimmed). A program's wordings pass through it before any of
/// them is looked for in a mail, so a term the owner struck never grounds the program.
std::vector<std::string_view> new_term_texts(std::string_view first, std::span<const std::string> others,
                                             std::span<const std::string> excluded_forms);

/// Only the characters a to z and 0 to 9 of a text.
std::string keep_ascii_lower_alnum(std::string_view text);

/// The text lower-cased, then reduced to a-z and 0-9; nothing when nothing is left.
std::optional<std::string> lowercase_alnum_key(std::string_view text);

/// The match key of `name`, then those of `further`: each name fully lower-cased, then
/// only its a-z and 0-9 kept. Empty keys add nothing; equal keys are all kept.
std::vector<std::string> name_match_keys(std::string_view name, std::span<const std::string> further);

}  // namespace ovik_kl::d2
