#include "kl/d2/text/term_normaliser.hpp"

#include <algorithm>
#include <array>

#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr std::size_t kPluralMinBytes = 5;

/// The bytes a term word is made of: a-z, 0-9, "%", "." and "-". Every other character,
/// a multi-byte one included (none of its bytes is in the set), separates words.
bool is_term_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || c == '.' || c == '-';
}

/// A word of 5 or more bytes, all a-z, ending in "s".
bool is_plain_plural(std::string_view word) {
  if (word.size() < kPluralMinBytes || word.back() != 's') return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

/// Appends the word as the term filter keeps it, after a space unless it is the first.
void append_term_word(std::string& joined, std::string_view piece) {
  if (!is_term_word(piece)) return;
  if (is_plain_plural(piece)) piece.remove_suffix(1);
  if (!joined.empty()) joined.push_back(' ');
  joined.append(piece);
}

}  // namespace

std::vector<std::string_view> term_words(std::string_view cleaned) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t end = cleaned.find(' ', start);
    if (end == std::string_view::npos) end = cleaned.size();
    std::string_view piece = cleaned.substr(start, end - start);
    start = end + 1;
    if (!is_term_word(piece)) continue;
    if (is_plain_plural(piece)) piece.remove_suffix(1);
    words.push_back(piece);
  }
  return words;
}

std::string normalize_words(std::string_view text) {
  // The lower-cased text is stripped of everything but a-z, 0-9, "%", "." and "-", each
  // run of what was taken out (and of white space) becomes one space, and the ends are
  // trimmed: so the words are the maximal runs of those bytes, in order. One pass over
  // the bytes finds them; no pattern is run.
  const std::string lowered = js::js_to_lower_case(text);
  std::string joined;
  joined.reserve(lowered.size());
  const std::size_t size = lowered.size();
  std::size_t at = 0;
  while (at < size) {
    while (at < size && !is_term_byte(lowered[at])) ++at;
    const std::size_t start = at;
    while (at < size && is_term_byte(lowered[at])) ++at;
    if (at > start) append_term_word(joined, std::string_view(lowered).substr(start, at - start));
  }
  return joined;
}

bool ground_order_less(const GroundOrderFields& candidate, const GroundOrderFields& kept,
                       std::string_view canonical_slug) {
  if (candidate.created_at != kept.created_at) return js::js_less(kept.created_at, candidate.created_at);
  bool candidate_canonical = candidate.slug == canonical_slug;
  bool kept_canonical = kept.slug == canonical_slug;
  if (candidate_canonical != kept_canonical) return candidate_canonical;
  return js::js_less(candidate.slug, kept.slug);
}

boost::json::object tension_side(std::string_view cited_ref, std::string_view summary) {
  boost::json::object side;
  side["cited_ref"] = cited_ref;
  side["summary"] = summary;
  return side;
}

}  // namespace ovik_kl::d2
