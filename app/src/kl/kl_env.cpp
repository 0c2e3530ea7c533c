#include "app/src/kl/kl_env.hpp"

#include <cstdlib>

#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::kl {

std::optional<std::string> kl_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !ovik_kl::js::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!ovik_kl::js::is_unicode_white_space(ovik_kl::js::decode_utf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    if (!ovik_kl::js::is_unicode_white_space(ovik_kl::js::decode_utf8(text, at))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> counted_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zelto::kl
