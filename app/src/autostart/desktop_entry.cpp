#include "app/src/autostart/desktop_entry.hpp"

#include <cstddef>

#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::autostart {

namespace {

constexpr std::string_view kDesktopEntryHeader = "[Desktop Entry]";

/// Both ends without the characters of the Unicode White_Space property. Bytes that do
/// not form UTF-8 count as text, so a damaged file is never cut inside them.
std::string_view trim_entry_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!ovik_kl::js::is_unicode_white_space(ovik_kl::js::decode_utf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    const char32_t c = ovik_kl::js::decode_utf8(text, probe);
    if (probe != end || !ovik_kl::js::is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string_view> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_entry_group = false;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    const std::size_t next_start = line_end == std::string_view::npos ? text.size() : line_end + 1;
    if (line_end == std::string_view::npos) {
      line_end = text.size();
    } else if (line_end > line_start && text[line_end - 1] == '\r') {
      --line_end;
    }
    const std::string_view line = trim_entry_white_space(text.substr(line_start, line_end - line_start));
    line_start = next_start;

    if (line.starts_with('[')) {
      in_entry_group = line == kDesktopEntryHeader;
      continue;
    }
    if (!in_entry_group) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_entry_white_space(line.substr(0, equals)) == key) return trim_entry_white_space(line.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace zelto::autostart
