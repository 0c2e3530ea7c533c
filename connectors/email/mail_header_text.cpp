#include "connectors/email/mail_header_text.hpp"

#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::email {

namespace js = ovik_kl::js;

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const unsigned char first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return (first == ' ' || (first >= '\t' && first <= '\r')) ? 1 : 0;
  // Only four lead bytes begin a white-space character above ASCII, so most text never
  // decodes: the mail cleaning and the HTML scan call this on every character.
  if (first != 0xC2 && first != 0xE1 && first != 0xE2 && first != 0xE3) return 0;
  const std::size_t length = js::utf8_character_length(text, pos);
  if (length == 0) return 0;
  std::size_t at = pos;
  return js::is_unicode_white_space(js::decode_utf8(text, at)) ? length : 0;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t space = white_space_at(text, begin);
    if (space == 0) break;
    begin += space;
  }
  return text.substr(begin);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  const std::size_t begin = 0;
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at the last byte that is no continuation byte.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t space = white_space_at(text, lead);
    if (space == 0 || lead + space != end) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_word(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t end = 0;
  while (end < text.size() && white_space_at(text, end) == 0) {
    const std::size_t length = js::utf8_character_length(text, end);
    end += length == 0 ? 1 : length;
  }
  return text.substr(0, end);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (runner::ascii_lower(a[i]) != runner::ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace zelto::email
