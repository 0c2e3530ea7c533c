#pragma once
// Whether a mail itself shows a name: before the read files a fact under a program, or
// takes a party as named by a mail, the name, one of its wordings, or a word distinctive
// enough to stand for it must occur in the mail's texts. Names are compared on their
// compact keys (lower case, only a-z and 0-9), and a hit counts only at the start of a
// word, so a short name never matches inside a longer word. Pure functions.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/text/word_tokens.hpp"

namespace ovik_kl::d2 {

/// A hit of `find_compact_term`: the hit as the text writes it, its UTF-16 range, and
/// the position of the needle that hit.
struct TermMatch {
  std::string span;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t needle = 0;
  bool operator==(const TermMatch&) const = default;
};

/// The first needle (a compact key; empty ones skipped) whose compact form occurs in the
/// text's compact form at the start of a word (the code unit before the hit, in the
/// lower-cased text, is not an ASCII digit or lower-case letter).
std::optional<TermMatch> find_compact_term(std::string_view text, std::span<const std::string> needles);

/// The name or one of its aliases (compact keys) at a word start in the text; failing
/// that, one of the name's words (split at every character that is no Unicode letter or
/// digit) whose compact key has at least three characters.
bool name_in_text(std::string_view name, std::span<const std::string> aliases, std::string_view text);

/// A program's wordings as the caller gives them.
struct ProgramWordings {
  std::string label;
  std::vector<std::string> aliases;
  std::vector<std::string> excluded_terms;
};

/// Whether a program is named in up to three texts: a whole wording (by compact key, not
/// blocked) in any of them, else a distinctive word of a wording (one that mixes letters
/// and digits, or failing those its significant words) among the texts' words. Wordings
/// whose normalised form the owner struck take no part.
bool program_grounded_in_texts(const ProgramWordings& program, std::string_view first, std::string_view second,
                               std::optional<std::string_view> third, const core::OrderedTextSet& blocked);

/// The heading above a UTF-16 position of a mail text: going up from the line the
/// position lies in (that line itself never counts) over at most 40 lines, the first one
/// that, trimmed, ends with ":", has at most 8 words and none of them (without a final
/// ":", lower-cased) is "wrote", "schrieb" or "écrit". Returned trimmed.
std::optional<std::string> heading_above(std::string_view text, std::size_t position);

}  // namespace ovik_kl::d2
