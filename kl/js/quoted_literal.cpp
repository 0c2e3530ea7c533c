/*
 * Puts text and JSON values into words for messages, with control characters made visible. One
 * left-to-right pass takes ASCII bytes through a switch and copies longer characters whole, while
 * controls without a short form share one hex escape writer. Naming a string value reuses that
 * pass, so its text is escaped the same way.
 */
#include "kl/js/quoted_literal.hpp"

#include <cstddef>
#include <string>

#include "kl/js/compact_json.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::js {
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
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the ASCII test
    // below without this cast.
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
    const std::size_t length = utf8_character_length(text, pos);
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

std::string unexpected_value_text(ValueView value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_: return "floating point `" + compact_number_text(value.get_double()) + "`";
    case boost::json::kind::string: {
      std::string text = "string ";
      append_quoted_literal(text, value.get_string());
      return text;
    }
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  // Reached only if the kind is none of the enumerators above, as each case returns.
  return "map";
}

}  // namespace ovik_kl::js
