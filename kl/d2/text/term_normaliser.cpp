#include "kl/d2/text/term_normaliser.hpp"

#include <algorithm>
#include <array>

#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr std::size_t kPluralMinBytes = 5;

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
    if (piece.size() >= kPluralMinBytes && PLURAL_WORD_RE->is_match(piece)) piece.remove_suffix(1);
    words.push_back(piece);
  }
  return words;
}

std::string normalize_words(std::string_view text) {
  std::string lowered = js::js_to_lower_case(text);
  std::string cleaned = TERM_SPACE_RE->replace_all(TERM_STRIP_RE->replace_all(lowered, " "), " ");
  std::string_view trimmed = js::js_trim(cleaned);
  std::string joined;
  for (std::string_view word : term_words(trimmed)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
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
