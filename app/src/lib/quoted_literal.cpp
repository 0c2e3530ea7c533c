#include "app/src/lib/quoted_literal.hpp"

#include <cstddef>

#include "kl/js/utf16.hpp"

namespace zelto::lib {
namespace {

void append_code_point_escape(std::string& out, unsigned code) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (code >> shift) & 0xFU;
    if (digit != 0 || started || shift == 0) {
      out += kHexDigits[digit];
      started = true;
    }
  }
  out += '}';
}

}  // namespace

void append_quoted_literal(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            append_code_point_escape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++pos;
      continue;
    }
    const std::size_t length = ovik_kl::js::utf8_character_length(text, pos);
    if (length == 0) {
      // Not UTF-8: kept as the byte it is, so nothing of the text is lost.
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    // The C1 controls U+0080-U+009F are the two-byte forms C2 80 .. C2 9F.
    const auto second = static_cast<unsigned char>(text[pos + 1]);
    if (length == 2 && byte == 0xC2 && second < 0xA0) {
      append_code_point_escape(out, second);
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  out += '"';
}

std::string quoted_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_literal(out, text);
  return out;
}

}  // namespace zelto::lib
