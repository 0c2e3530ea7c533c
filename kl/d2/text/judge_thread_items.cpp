/*
 * Finds a quote in raw content despite differences in case and white space, and reports where it
 * stands in the original. The quote is normalised whole, while the content is normalised unit by
 * unit beside a table of source offsets that maps a match back.
 */
#include "kl/d2/text/judge_thread_items.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "kl/d2/text/text_ops.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

// Appends the full lower case of one BMP unit taken alone, the way a per-character
// mapping without context gives it (U+0130 gives two units, final sigma never applies).
void append_unit_lower(std::u16string& out, char16_t unit) {
  if (unit < 0x80) {
    out.push_back(unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit);
    return;
  }
  UChar source = static_cast<UChar>(unit);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lowered, 8, &source, 1, "", &status);
  // Keeping the unit on failure means at least one unit is appended for each call.
  if (U_FAILURE(status) || length <= 0 || length > 8) {
    out.push_back(unit);
    return;
  }
  out.append(reinterpret_cast<const char16_t*>(lowered), static_cast<std::size_t>(length));
}

}  // namespace

std::string normalize_quote_text(std::string_view text) {
  return collapse_js_whitespace(js::js_to_lower_case(text));
}

std::string thread_grounding_text(const JudgeThreadItem& item) {
  std::string joined = item.subject;
  for (const JudgeThreadClaim& claim : item.claims) {
    joined += '\n';
    joined += claim.sentence;
    joined += '\n';
    joined += claim.quote;
  }
  // Without a mail this trailing line feed is trimmed by the normalisation.
  joined += '\n';
  if (item.mail) joined += *item.mail;
  return normalize_quote_text(joined);
}

std::optional<std::pair<std::size_t, std::size_t>> find_normalized_quote(std::string_view quote,
                                                                         std::string_view content) {
  const std::u16string needle = js::to_utf16(normalize_quote_text(quote));
  // An empty needle would match at 0 and make the last index below wrap around.
  if (content.empty() || needle.empty()) return std::nullopt;

  std::u16string normalized;
  std::vector<std::size_t> offsets;  // per unit of `normalized`: its source offset
  normalized.reserve(content.size());
  offsets.reserve(content.size());
  bool pending_space = false;
  // Counts UTF-16 units of the content, while pos counts its UTF-8 bytes.
  std::size_t offset = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const char32_t c = js::decode_utf8(content, pos);
    if (js::is_js_whitespace(c)) {
      // Leading white space leaves this false, and trailing white space is never written because a
      // space waits for the next character.
      pending_space = !normalized.empty();
      ++offset;
      continue;
    }
    if (pending_space) {
      normalized.push_back(u' ');
      // The space takes the offset of the character after it; a normalised needle neither starts
      // nor ends with a space, so this never bounds a span.
      offsets.push_back(offset);
      pending_space = false;
    }
    if (c > 0xFFFF) {
      // U+1F600 gives v = 0xF600 and the pair D83D DE00.
      const char32_t v = c - 0x10000;
      normalized.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      normalized.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      offsets.push_back(offset);
      offsets.push_back(offset + 1);
      offset += 2;
      continue;
    }
    const std::size_t before = normalized.size();
    append_unit_lower(normalized, static_cast<char16_t>(c));
    // Keeps offsets as long as normalized, which the final lookup relies on.
    offsets.insert(offsets.end(), normalized.size() - before, offset);
    ++offset;
  }

  const std::size_t at = std::u16string_view(normalized).find(needle);
  if (at == std::u16string_view::npos) return std::nullopt;
  // For "hello world" in "  Hello \n World" the match starts at 0 and spans 11 units; offsets 2
  // and 14 give [2, 15).
  return std::pair{offsets[at], offsets[at + needle.size() - 1] + 1};
}

}  // namespace ovik_kl::d2
