/*
 * Tells whether a mail shows a name by reducing text and name to a-z and 0-9 and searching one
 * within the other. find_compact_term does the search and maps a hit back to text positions
 * through an offset table. name_in_text and program_grounded_in_texts put whole wordings through
 * it first and turn to single words only when none hits. heading_above stands apart and walks up
 * the lines from a UTF-16 position. Nothing is kept between calls.
 */
#include "kl/d2/projects/project_grounding.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <unicode/uchar.h>

#include "kl/d2/projects/project_records.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

namespace {

bool is_lower_alnum_unit(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9'); }

bool is_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

bool one_needle_hits(std::string_view text, const std::string& needle) {
  return find_compact_term(text, std::span<const std::string>(&needle, 1)).has_value();
}

}  // namespace

std::optional<TermMatch> find_compact_term(std::string_view text, std::span<const std::string> needles) {
  if (text.empty()) return std::nullopt;
  const std::u16string lower = js::to_utf16(js::js_to_lower_case(text));
  std::u16string compact;
  std::vector<std::size_t> origin;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char16_t unit = lower[i];
    // Accented letters are dropped, not folded: "müller" compacts to "mller". origin records where
    // each kept unit stood, so origin[p] leads from the compact text back to the lower-cased one.
    if (!is_surrogate(unit) && is_lower_alnum_unit(unit)) {
      compact.push_back(unit);
      origin.push_back(i);
    }
  }
  // Needle order outranks text order: a later needle is tried only when every earlier one has no
  // accepted hit, even if it occurs sooner in the text.
  for (std::size_t n = 0; n < needles.size(); ++n) {
    if (needles[n].empty()) continue;
    const std::u16string needle = js::to_utf16(needles[n]);
    std::size_t from = 0;
    while (from <= compact.size()) {
      // For "My Alpha-2 plan" and "alpha2" the compact text is "myalpha2plan": p = 2, s =
      // origin[2] = 3, e = origin[7] + 1 = 10, which gives the span "Alpha-2".
      std::size_t p = compact.find(needle, from);
      if (p == std::u16string::npos) break;
      std::size_t s = origin[p];
      // A rejected hit must not end the search. With "art" in "smart art" the first hit follows
      // "m" and is refused; the next, at compact position 5, follows a space and counts. Only the
      // start is tested, so "alpha" also hits "alphabet".
      if (s > 0 && is_lower_alnum_unit(lower[s - 1])) {
        from = p + 1;
        continue;
      }
      std::size_t e = origin[p + needle.size() - 1] + 1;
      const std::u16string units = js::to_utf16(text);
      // s and e count units of the lower-cased text, whose length can differ from the original's;
      // the clamp keeps begin within what substr accepts without throwing.
      std::size_t begin = std::min(s, units.size());
      std::size_t end = std::min(e, units.size());
      return TermMatch{js::utf16_to_string_lossy(std::u16string_view(units).substr(begin, end - begin)), s, e, n};
    }
  }
  return std::nullopt;
}

bool name_in_text(std::string_view name, std::span<const std::string> aliases, std::string_view text) {
  if (find_compact_term(text, name_match_keys(name, aliases))) return true;
  std::string word;
  auto word_hits = [&](const std::string& piece) {
    // The length is taken from the key, not the word: "Zoé" has three letters but the key "zo", so
    // it is not searched for.
    std::string key = project_match_key(piece);
    return key.size() >= 3 && one_needle_hits(text, key);
  };
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t before = pos;
    char32_t c = js::decode_utf8(name, pos);
    if (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c))) {
      word.append(name.substr(before, pos - before));
    } else if (!word.empty()) {
      if (word_hits(word)) return true;
      word.clear();
    }
  }
  // The loop tests a word when a separator closes it, so a word that ends the name is still
  // waiting here.
  return !word.empty() && word_hits(word);
}

bool program_grounded_in_texts(const ProgramWordings& program, std::string_view first, std::string_view second,
                               std::optional<std::string_view> third, const core::OrderedTextSet& blocked) {
  auto excluded = [&](std::string_view term) {
    return std::ranges::find(program.excluded_terms, term) != program.excluded_terms.end();
  };
  // Both passes below use this one list. The first runs over every candidate before the second
  // starts, so a whole wording in any text settles the matter before single words are looked at.
  const std::vector<std::string_view> candidates =
      new_term_texts(program.label, program.aliases, program.excluded_terms);
  if (candidates.empty()) return false;

  std::array<std::string_view, 3> texts = {first, second, third.value_or(std::string_view{})};
  std::size_t text_count = third ? 3 : 2;
  for (std::string_view candidate : candidates) {
    std::string key = project_match_key(candidate);
    if (key.empty() || blocked.contains(key)) continue;
    for (std::size_t i = 0; i < text_count; ++i) {
      if (one_needle_hits(texts[i], key)) return true;
    }
  }

  // The words of all texts are pooled, and the second pass asks for set membership. A word must
  // therefore equal a text word, whereas a key in the first pass may be the beginning of a longer
  // one.
  core::OrderedTextSet text_words;
  for (std::size_t i = 0; i < text_count; ++i) {
    for (std::string& word : lower_alnum_words(texts[i])) text_words.insert(std::move(word));
  }
  for (std::string_view candidate : candidates) {
    const std::vector<std::string> words = lower_alnum_words(candidate);
    std::vector<std::string> kept = code_like_tokens(words);
    // The choice is made per wording: one that has code-like tokens is judged by those alone, and
    // its other words are not tried.
    if (kept.empty()) kept = claim_index_tokens(words);
    for (const std::string& word : kept) {
      // The earlier checks looked at whole wordings, so a single word needs its own test against
      // the blocked and the excluded terms.
      if (!blocked.contains(word) && !excluded(word) && text_words.contains(word)) return true;
    }
  }
  return false;
}

std::optional<std::string> heading_above(std::string_view text, std::size_t position) {
  const std::u16string units = js::to_utf16(text);
  // Cutting in UTF-16 may split a surrogate pair, but the damage stays in the last line, which the
  // search skips.
  const std::string before =
      js::utf16_to_string_lossy(std::u16string_view(units).substr(0, std::min(position, units.size())));
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = before.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(before).substr(start));
      break;
    }
    lines.push_back(std::string_view(before).substr(start, nl - start));
    start = nl + 1;
  }
  // The last piece is the line the position lies in; it never counts.
  std::size_t looked = 0;
  // The decrement in the test makes the first index size - 2; with a single line the body never
  // runs. Blank and unsuitable lines count towards the 40 too.
  for (std::size_t i = lines.size() - 1; i-- > 0 && looked < 40; ++looked) {
    std::string_view line = js::js_trim(lines[i]);
    if (line.empty() || line.back() != ':') continue;
    std::vector<std::string> words;
    std::string word;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t at = pos;
      char32_t c = js::decode_utf8(line, pos);
      if (js::is_unicode_white_space(c)) {
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else {
        word.append(line.substr(at, pos - at));
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.size() > 8) continue;
    bool quoting = std::ranges::any_of(words, [](std::string w) {
      // "Someone wrote:" splits into "Someone" and "wrote:", so the colon has to go before the
      // comparison. Such a line is passed over and the search goes on upwards.
      if (!w.empty() && w.back() == ':') w.pop_back();
      std::string lower = js::js_to_lower_case(w);
      // The literal is split because "c" is a hex digit and would otherwise be read as part of the
      // \xA9 escape.
      return lower == "wrote" || lower == "schrieb" || lower == "\xC3\xA9" "crit";
    });
    // Copied because line is a view into before, which ends with this call.
    if (!quoting) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace ovik_kl::d2
