#include "kl/d2/rows/grounding.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/ustring.h>

#include "kl/d2/text/text_ops.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

namespace {

// The fold of one character as UTF-16 units (at most three characters' worth).
struct Fold {
  std::array<char16_t, 8> units{};
  std::size_t size = 0;
  void push(char16_t u) { units[size++] = u; }
};

Fold fold_units(char32_t c) {
  Fold fold;
  if (c < 0x80) {
    if (c == '*') return fold;
    fold.push(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return fold;
  }
  switch (c) {
    case 0x00AD: case 0x200B: case 0x200C: case 0x200D: case 0xFEFF:
      return fold;
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
      fold.push(u'-');
      return fold;
    case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032:
      fold.push(u'\'');
      return fold;
    case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033:
      fold.push(u'"');
      return fold;
    case 0x2026:
      fold.push(u'.');
      fold.push(u'.');
      fold.push(u'.');
      return fold;
    default:
      break;
  }
  // The full lower-case mapping of the character alone, root locale: no context, so no
  // final-sigma rule.
  UChar source[2];
  int32_t source_length = 0;
  if (c >= 0x10000) {
    source[0] = static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10));
    source[1] = static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
    source_length = 2;
  } else {
    source[0] = static_cast<UChar>(c);
    source_length = 1;
  }
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lower, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || length < 0 || length > 8) {
    for (int32_t i = 0; i < source_length; ++i) fold.push(static_cast<char16_t>(source[i]));
    return fold;
  }
  for (int32_t i = 0; i < length; ++i) fold.push(static_cast<char16_t>(lower[i]));
  return fold;
}

bool is_js_space_unit(char16_t u) { return u < 0xD800 && js::is_js_whitespace(u); }

std::u16string fold_text_units(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    Fold fold = fold_units(js::decode_utf8(text, pos));
    out.append(fold.units.data(), fold.size);
  }
  return out;
}

// Steps 2 and 3 of the normal form over folded units: runs of white space one space,
// then trimmed.
std::u16string normal_form_units(std::string_view text) {
  std::u16string folded = fold_text_units(text);
  std::u16string out;
  out.reserve(folded.size());
  bool in_run = false;
  for (char16_t u : folded) {
    if (is_js_space_unit(u)) {
      if (!in_run) out.push_back(u' ');
      in_run = true;
    } else {
      out.push_back(u);
      in_run = false;
    }
  }
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && out[begin] == u' ') ++begin;
  while (end > begin && out[end - 1] == u' ') --end;
  return out.substr(begin, end - begin);
}

GroundFailure no_source_failure() {
  return GroundFailure{GroundFailureKind::no_source, "cited source file has no primary fact"};
}

// The quote's normal form, when it is long enough to stand as a citation.
std::expected<std::u16string, GroundFailure> quote_form(std::string_view quote, std::optional<std::size_t> min_length) {
  // An empty normal form can never stand as a citation, whatever minimum a caller asks.
  const std::size_t minimum = std::max<std::size_t>(min_length.value_or(kQuoteMinLength), 1);
  std::u16string form = normal_form_units(quote);
  if (form.size() < minimum) {
    return std::unexpected(GroundFailure{
        GroundFailureKind::too_short,
        fmt::format("quote normalizes to {} chars (< {}); not a substantive citation", form.size(), minimum)});
  }
  return form;
}

// The first occurrence of `needle` (not empty) in `hay`, or npos: Horspool's shifts,
// taken from the low byte of each unit. Units that share a low byte share a shift, which
// only ever shortens a shift, so no occurrence is stepped over.
std::size_t find_units(std::u16string_view hay, std::u16string_view needle) {
  const std::size_t m = needle.size();
  if (m > hay.size()) return std::u16string_view::npos;
  if (m == 1) return hay.find(needle.front());
  std::array<std::size_t, 256> shift;
  shift.fill(m);
  for (std::size_t j = 0; j + 1 < m; ++j) shift[needle[j] & 0xFF] = m - 1 - j;
  const char16_t last = needle.back();
  for (std::size_t at = 0; at + m <= hay.size();) {
    const char16_t tail = hay[at + m - 1];
    if (tail == last && std::char_traits<char16_t>::compare(hay.data() + at, needle.data(), m - 1) == 0) return at;
    at += shift[tail & 0xFF];
  }
  return std::u16string_view::npos;
}

// The source's normal form, unit by unit, each with the UTF-16 offset in the source it
// came from, until `take` answers false. White space is tested before folding and
// surrogate halves are kept as they are, so the source side differs from the quote's
// normal form on purpose.
template <typename Take>
void for_each_source_unit(std::string_view text, Take&& take) {
  bool after_space = false;
  std::size_t k = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = js::decode_utf8(text, pos);
    if (c >= 0x10000) {
      if (!take(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), k)) return;
      if (!take(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), k + 1)) return;
      after_space = false;
      k += 2;
      continue;
    }
    if (js::is_js_whitespace(c)) {
      if (!after_space && !take(u' ', k)) return;
      after_space = true;
    } else {
      Fold fold = fold_units(c);
      for (std::size_t i = 0; i < fold.size; ++i) {
        if (!take(fold.units[i], k)) return;
      }
      if (fold.size > 0) after_space = false;
    }
    k += 1;
  }
}

struct SourceSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The first occurrence of `needle` (not empty) in the source's normal form, made while
// it is searched (Knuth-Morris-Pratt, so no unit is looked at twice and none is kept):
// the same first place `find_units` finds in the whole form, in memory of the needle's
// size.
std::optional<SourceSpan> stream_find(std::string_view text, std::u16string_view needle) {
  const std::size_t m = needle.size();
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, q = 0; i < m; ++i) {
    while (q > 0 && needle[i] != needle[q]) q = border[q - 1];
    if (needle[i] == needle[q]) ++q;
    border[i] = q;
  }
  // The source offsets of the last m units, by unit index modulo m.
  std::vector<std::size_t> recent(m, 0);
  std::optional<SourceSpan> found;
  std::size_t index = 0;
  std::size_t q = 0;
  for_each_source_unit(text, [&](char16_t unit, std::size_t offset) {
    recent[index % m] = offset;
    while (q > 0 && needle[q] != unit) q = border[q - 1];
    if (needle[q] == unit) ++q;
    if (q == m) {
      found = SourceSpan{recent[(index + 1) % m], offset + 1};
      return false;
    }
    ++index;
    return true;
  });
  return found;
}

GroundFailure not_found_failure(std::string_view quote) {
  return GroundFailure{GroundFailureKind::not_found,
                       "quote not present in primary content: \"" + js::utf16_slice(quote, 0, 80) + "\""};
}

}  // namespace

std::string collapse_whitespace(std::string_view text) { return collapse_js_whitespace(text); }

std::string slice_utf16(std::string_view text, std::size_t start, std::size_t end) {
  return js::utf16_slice(text, start, end);
}

std::string_view ground_failure_word(GroundFailureKind kind) {
  switch (kind) {
    case GroundFailureKind::too_short: return "too-short";
    case GroundFailureKind::not_found: return "not-found";
    case GroundFailureKind::no_source: return "no-source";
  }
  throw InternalFault("a grounding failure kind is one of three");
}

std::string fold_grounding_char(char32_t c) {
  Fold fold = fold_units(c);
  return js::utf16_to_string_lossy(std::u16string_view(fold.units.data(), fold.size));
}

std::string fold_text_for_grounding(std::string_view text) {
  return js::utf16_to_string_lossy(fold_text_units(text));
}

std::string normalize_for_grounding(std::string_view text) {
  return js::utf16_to_string_lossy(normal_form_units(text));
}

GroundingSource::GroundingSource(std::string_view text) : text_(text) {
  if (text.size() > kKeptFormLimit) return;
  normal_.reserve(text.size());
  offsets_.reserve(text.size());
  for_each_source_unit(text, [&](char16_t unit, std::size_t offset) {
    normal_.push_back(unit);
    offsets_.push_back(static_cast<std::uint32_t>(offset));
    return true;
  });
}

std::expected<GroundedQuote, GroundFailure> GroundingSource::ground(std::string_view quote,
                                                                    std::optional<std::size_t> min_length) const {
  auto form = quote_form(quote, min_length);
  if (!form) return std::unexpected(std::move(form.error()));
  return find(*form, quote);
}

std::expected<GroundedQuote, GroundFailure> GroundingSource::find(std::u16string_view quote_form,
                                                                  std::string_view quote) const {
  if (text_.size() > kKeptFormLimit) {
    const std::optional<SourceSpan> span = stream_find(text_, quote_form);
    if (!span) return std::unexpected(not_found_failure(quote));
    return GroundedQuote{span->start, span->end, text_.find(quote) == std::string_view::npos};
  }
  const std::size_t i = find_units(normal_, quote_form);
  if (i == std::u16string_view::npos) return std::unexpected(not_found_failure(quote));
  return GroundedQuote{offsets_[i], std::size_t{offsets_[i + quote_form.size() - 1]} + 1,
                       text_.find(quote) == std::string_view::npos};
}

std::optional<std::string_view> GroundingTexts::text(std::string_view ref) const {
  std::optional<Entry> found = find_(ref);
  if (!found) return std::nullopt;
  return found->text;
}

std::expected<GroundedQuote, GroundFailure> GroundingTexts::ground(std::string_view ref, std::string_view quote,
                                                                   std::optional<std::size_t> min_length) {
  std::optional<Entry> found = find_(ref);
  if (!found) return std::unexpected(no_source_failure());
  // A quote too short to stand is refused before its source's normal form is built.
  auto form = quote_form(quote, min_length);
  if (!form) return std::unexpected(std::move(form.error()));
  auto source = sources_.find(ref);
  if (source == sources_.end()) source = sources_.try_emplace(std::string(found->ref), found->text).first;
  return source->second.find(*form, quote);
}

std::expected<GroundedQuote, GroundFailure> ground_quote(std::optional<std::string_view> source,
                                                         std::string_view quote,
                                                         std::optional<std::size_t> min_length) {
  if (!source) return std::unexpected(no_source_failure());
  auto form = quote_form(quote, min_length);
  if (!form) return std::unexpected(std::move(form.error()));
  // One quote: its first place is found while the source's form is made, which ends
  // early for a quote near the start (a header line of a long mail) and keeps no form.
  const std::optional<SourceSpan> span = stream_find(*source, *form);
  if (!span) return std::unexpected(not_found_failure(quote));
  return GroundedQuote{span->start, span->end, source->find(quote) == std::string_view::npos};
}

bool ground_in_text(std::string_view text, std::string_view quote) {
  const std::u16string q = normal_form_units(quote);
  if (q.empty()) return false;
  return normal_form_units(text).find(q) != std::u16string::npos;
}

std::size_t attribute_quote_min_length(std::string_view predicate_kind, std::optional<std::string_view> attribute,
                                       std::string_view value, std::string_view quote) {
  constexpr std::array<std::string_view, 6> kSignatureAttributes = {"role",    "title",   "phone",
                                                                    "email",   "address", "location"};
  if (predicate_kind != "attribute" || !attribute ||
      std::find(kSignatureAttributes.begin(), kSignatureAttributes.end(), *attribute) == kSignatureAttributes.end()) {
    return kQuoteMinLength;
  }
  const std::string q = collapse_whitespace(quote);
  const std::string v = collapse_whitespace(value);
  if (q.empty()) return kQuoteMinLength;

  // The quote as a whole token of the value: the first occurrence bounded on each side
  // by an end of the value or a character other than an ASCII letter or digit. This is
  // the leftmost match of "(^|[^A-Za-z0-9])" + literal + "($|[^A-Za-z0-9])", found
  // without compiling a pattern per call.
  auto is_ascii_alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  std::size_t at = v.find(q);
  while (at != std::string::npos) {
    const bool open = at == 0 || !is_ascii_alnum(v[at - 1]);
    const std::size_t after = at + q.size();
    const bool close = after == v.size() || !is_ascii_alnum(v[after]);
    if (open && close) break;
    at = v.find(q, at + 1);
  }
  if (at == std::string::npos) return kQuoteMinLength;

  std::string_view before = js::js_trim(std::string_view(v).substr(0, at));
  if (before.empty()) return 8;
  return QUOTE_LEAD_IN_RE->is_match(before) ? 8 : kQuoteMinLength;
}

}  // namespace ovik_kl::d2
