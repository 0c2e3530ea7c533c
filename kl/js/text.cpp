#include "kl/js/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdint>

#include "kl/js/ascii_case.hpp"
#include "kl/js/number.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::js {

namespace {

constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Start of the character that ends just before `end` (the text is valid UTF-8).
std::size_t last_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

bool is_js_whitespace(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append_js_to_string(std::string& out, ValueView value) {
  switch (value.kind()) {
    case json::kind::null:
      out.append("null");
      return;
    case json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      return;
    case json::kind::uint64:
      // Below 2^53 the digits equal the double's text; above, the double decides.
      if (value.get_uint64() < kTwoTo53) return append_integer(out, value.get_uint64());
      return append_js_number(out, number_as_double(value));
    case json::kind::int64: {
      const std::int64_t i = value.get_int64();
      if (i > -static_cast<std::int64_t>(kTwoTo53) && i < static_cast<std::int64_t>(kTwoTo53)) {
        return append_integer(out, i);
      }
      return append_js_number(out, number_as_double(value));
    }
    case json::kind::double_:
      return append_js_number(out, value.get_double());
    case json::kind::string:
      out.append(value.get_string());
      return;
    case json::kind::array: {
      // Array.prototype.join: null elements are empty, nested arrays join recursively
      // and so flatten into the same comma list.
      bool first = true;
      for (ValueView element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!element.is_null()) append_js_to_string(out, element);
      }
      return;
    }
    case json::kind::object:
      out.append("[object Object]");
      return;
  }
}

std::string js_to_string(ValueView value) {
  if (value.is_string()) return std::string(value.get_string());
  std::string out;
  append_js_to_string(out, value);
  return out;
}

std::vector<std::string> js_to_strings(ArrayView values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (ValueView value : values) texts.push_back(js_to_string(value));
  return texts;
}

std::size_t unicode_white_space_at(std::string_view text, std::size_t pos) {
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return (first == ' ' || (first >= '\t' && first <= '\r')) ? 1 : 0;
  // Only four lead bytes begin a white-space character above ASCII, so most text never
  // decodes: the mail cleaning and the HTML scan call this on every character.
  if (first != 0xC2 && first != 0xE1 && first != 0xE2 && first != 0xE3) return 0;
  const std::size_t length = utf8_character_length(text, pos);
  if (length == 0) return 0;
  std::size_t at = pos;
  return is_unicode_white_space(decode_utf8(text, at)) ? length : 0;
}

std::string_view trim_unicode_white_space_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t space = unicode_white_space_at(text, begin);
    if (space == 0) break;
    begin += space;
  }
  return text.substr(begin);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  text = trim_unicode_white_space_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    // The last character starts at the last byte that is no continuation byte.
    std::size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t space = unicode_white_space_at(text, lead);
    if (space == 0 || lead + space != end) break;
    end = lead;
  }
  return text.substr(0, end);
}

std::string_view js_trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_js_whitespace(decode_utf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = last_char_start(text, end);
    std::size_t pos = start;
    if (!is_js_whitespace(decode_utf8(text, pos))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string first_js_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end;
    if (is_js_whitespace(decode_utf8(text, next))) break;
    end = next;
  }
  return std::string(text.substr(0, end));
}

void assign_js_lower_case(std::string& out, std::string_view text) {
  // ASCII needs no tables; anything else goes through ICU's full mapping (one character
  // may become several, as U+0130 does).
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(text);
    for (char& c : out) c = ascii_lower(c);
    return;
  }
  // A long text is mapped in line pieces, so it costs one piece's UTF-16 copies and not
  // the whole text's: the one rule that reads context (final sigma) never looks past a
  // line break.
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = line_piece_end(text, begin);
    const std::string_view piece = text.substr(begin, end - begin);
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
    unicode.toLower(icu::Locale::getRoot());
    unicode.toUTF8String(lower);
    begin = end;
  }
  out = std::move(lower);
}

std::size_t line_piece_end(std::string_view text, std::size_t begin, std::size_t piece) {
  if (text.size() - begin <= piece) return text.size();
  const std::size_t line_break = text.find('\n', begin + piece);
  return line_break == std::string_view::npos ? text.size() : line_break + 1;
}

std::string js_to_lower_case(std::string_view text) {
  std::string lower;
  assign_js_lower_case(lower, text);
  return lower;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string js_error_text(std::string_view message) {
  // Error.prototype.toString leaves out the separator when the message is empty.
  if (message.empty()) return "Error";
  std::string out = "Error: ";
  out.append(message);
  return out;
}

}  // namespace ovik_kl::js
