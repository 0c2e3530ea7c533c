/*
 * Strips an optional URN prefix and then optional braces, reduces what is left to 32 digits, and
 * writes those back hyphenated in lower case, so that different spellings of one id compare equal.
 */
#include "tellvane/client/src/uuid_text.hpp"

#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/ascii_case.hpp"

namespace tellvane {

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() > kUrnPrefix.size() && ovik_kl::js::equals_ignoring_ascii_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    text.remove_prefix(kUrnPrefix.size());
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits.push_back(text[i]);
      }
    }
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    // Both forms have their digits checked here, so a stray hyphen among 32 characters is refused
    // too.
    if (!zelto::runner::is_ascii_hex(static_cast<unsigned char>(digits[i]))) return std::nullopt;
    // i counts digits, not output characters: 8, 12, 16 and 20 become text positions 8, 13, 18 and
    // 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(ovik_kl::js::ascii_lower(digits[i]));
  }
  return out;
}

}  // namespace tellvane
