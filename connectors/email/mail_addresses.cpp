#include "connectors/email/mail_addresses.hpp"

#include "connectors/email/mail_header_text.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::email {

namespace js = ovik_kl::js;

namespace {

bool holds_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (white_space_at(text, pos) > 0) return true;
    const std::size_t length = js::utf8_character_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return false;
}

bool is_domain_label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Step 2 of the normalisation: the text in the last "<" before the first ">" after it,
// or the whole text when no ">" follows a "<".
std::string_view angle_address(std::string_view text) {
  std::size_t open = text.find('<');
  if (open == std::string_view::npos) return text;
  for (std::size_t pos = open + 1; pos < text.size(); ++pos) {
    if (text[pos] == '<') {
      open = pos;
    } else if (text[pos] == '>') {
      return trim_white_space(text.substr(open + 1, pos - open - 1));
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> normalize_mailbox(std::string_view text) {
  std::string address = js::js_to_lower_case(angle_address(trim_white_space(text)));
  const std::size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return std::nullopt;
  const std::string_view local = std::string_view(address).substr(0, at);
  if (local.find_first_of("<>,;\"()") != std::string_view::npos || holds_white_space(local)) return std::nullopt;
  const std::string_view domain = std::string_view(address).substr(at + 1);
  const std::size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return std::nullopt;
  // No "." follows the last one, so a "." anywhere is one before it.
  for (const char c : domain) {
    if (!is_domain_label_byte(c) && c != '.') return std::nullopt;
  }
  return address;
}

std::vector<std::string> split_address_header(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  bool quoted = false;
  std::size_t depth = 0;
  std::size_t pos = 0;
  // Pieces are views of the value: every character walked is part of its piece, so a
  // piece ends only where a "," at depth 0 outside quotes is left out.
  for (; pos < value.size(); ++pos) {
    const char c = value[pos];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (pos + 1 == value.size()) break;
        ++pos;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(value.substr(piece_start, pos - piece_start));
      piece_start = pos + 1;
    }
  }
  pieces.push_back(value.substr(piece_start));

  std::vector<std::string> addresses;
  for (const std::string_view piece : pieces) {
    const std::string_view trimmed = trim_white_space(piece);
    if (trimmed.empty()) continue;
    if (std::optional<std::string> address = normalize_mailbox(trimmed)) addresses.push_back(std::move(*address));
  }
  return addresses;
}

}  // namespace zelto::email
