#include "app/src/autostart/desktop_entry.hpp"

#include <cstddef>

#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::autostart {

namespace {

constexpr std::string_view kDesktopEntryHeader = "[Desktop Entry]";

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
    const std::string_view line = ovik_kl::js::trim_unicode_white_space(text.substr(line_start, line_end - line_start));
    line_start = next_start;

    if (line.starts_with('[')) {
      in_entry_group = line == kDesktopEntryHeader;
      continue;
    }
    if (!in_entry_group) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (ovik_kl::js::trim_unicode_white_space(line.substr(0, equals)) == key) return ovik_kl::js::trim_unicode_white_space(line.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace zelto::autostart
