/*
 * Writes and reads form-encoded queries byte by byte. Encoding builds a query pair by pair through
 * append_form_pair; decoding first splits the raw text at "&" and "=" and only then unescapes each
 * piece, so an escaped separator stays part of its name or value.
 */
#include "app/src/auth/form_encoding.hpp"

#include "kl/js/utf16.hpp"

namespace zelto::auth {

namespace {

bool stays_unencoded(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Both digits must lie inside the text, so a trailing "%4" is kept as it stands. "%2F" gives
      // 2 * 16 + 15 = 47, which is "/".
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repaired only once all bytes are joined, since one character may span several escapes, as in
  // "%C3%A9".
  return ovik_kl::js::to_valid_utf8(bytes);
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that a byte above 127 cannot give a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (stays_unencoded(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void append_form_pair(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_encode(name);
  query += '=';
  query += form_encode(value);
}

QueryParams decode_form_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name = form_decode_component(piece.substr(0, eq));
    // Only the first "=" splits: "a=b=c" gives "b=c", and a bare "a" gives an empty value.
    std::string value = eq == std::string_view::npos ? std::string{} : form_decode_component(piece.substr(eq + 1));
    params.insert_or_assign(std::move(name), std::move(value));
  }
  return params;
}

}  // namespace zelto::auth
