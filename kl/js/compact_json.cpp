/*
 * Turns a JSON value into text, either compact or spread over lines with two spaces of indent per
 * level. Both writers append to the caller's string and call themselves for nested values, so
 * stack use grows with nesting depth. The pretty writer lays out arrays and objects itself and
 * hands every other kind to the compact writer, which keeps numbers and strings identical in both
 * forms. Doubles are built in a stack buffer first, and the functions that return a string wrap
 * the appending ones.
 */
#include "kl/js/compact_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::js {

namespace {

// Room for the longest text: sign, "0.", four zeros and seventeen digits, or sixteen
// digits and ".0", or seventeen digits, a point, "e-" and three exponent digits.
constexpr std::size_t kCompactNumberRoom = 32;

// Writes the text of a finite double at `w` and answers the end. std::to_chars in
// scientific form without a precision gives the shortest digits that read back as the
// same double (the nearest of equally short ones); only their layout is chosen here.
char* write_compact_finite(char* w, double value) {
  // The sign is written here and the digits come from the absolute value, so the parsing below
  // never meets a minus. Negative zero keeps its sign and becomes "-0.0".
  if (std::signbit(value)) *w++ = '-';
  if (value == 0) {
    *w++ = '0';
    *w++ = '.';
    *w++ = '0';
    return w;
  }
  char sci[kCompactNumberRoom];
  const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  if (ec != std::errc{}) throw InternalFault("to_chars could not write a double");

  // sci is "d[.ddd]e(+|-)xx[x]": the digits, and the value is 0.digits × 10^point.
  char digits[20];
  int count = 0;
  const char* p = sci;
  digits[count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[count++] = *p;
  }
  ++p;
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < sci_end; ++p) exponent = exponent * 10 + (*p - '0');
  // Scientific form has one digit before its point, hence the added one: 1234.5 arrives as
  // "1.2345e+03", giving digits 12345, exponent 3 and point 4.
  const int point = (negative_exponent ? -exponent : exponent) + 1;

  // 1e15 has one digit and point 16, so fifteen zeros are added; 1e16 has point 17 and falls
  // through to the exponent form "1e16".
  if (count <= point && point <= 16) {
    // A whole number: its digits, the zeros up to the point, and ".0".
    for (int i = 0; i < count; ++i) *w++ = digits[i];
    for (int i = count; i < point; ++i) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (0 < point && point <= 16) {
    // Here count is greater than point, so at least one digit follows the decimal point.
    for (int i = 0; i < point; ++i) *w++ = digits[i];
    *w++ = '.';
    for (int i = point; i < count; ++i) *w++ = digits[i];
  } else if (-5 < point && point <= 0) {
    *w++ = '0';
    *w++ = '.';
    // 0.00012 has digits 12 and point -3, so three zeros go in before them. The smallest point
    // taken here is -4 (0.00001); 0.000001 becomes "1e-6".
    for (int i = point; i < 0; ++i) *w++ = '0';
    for (int i = 0; i < count; ++i) *w++ = digits[i];
  } else {
    *w++ = digits[0];
    if (count > 1) {
      *w++ = '.';
      for (int i = 1; i < count; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    // Writing the exponent as an integer drops the plus sign and zero padding of the scientific
    // text: "1e-07" comes out as "1e-7".
    w = std::to_chars(w, w + 8, point - 1).ptr;
  }
  return w;
}

template <typename Integer>
void append_compact_integer(std::string& out, Integer value) {
  // The longest 64-bit integer texts take 20 characters, sign included, so the conversion cannot
  // run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void append_compact_number(std::string& out, double value) {
  // JSON has no form for NaN or the infinities. They must be caught before write_compact_finite,
  // whose parsing relies on a digit and an exponent.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char text[kCompactNumberRoom];
  const char* const end = write_compact_finite(text, value);
  out.append(text, static_cast<std::size_t>(end - text));
}

std::string compact_number_text(double value) {
  std::string out;
  append_compact_number(out, value);
  return out;
}

// Integers and doubles stay distinguishable in the text: an int64 1 gives "1", a double 1 gives
// "1.0".
void append_compact_json(std::string& out, ValueView value) {
  switch (value.kind()) {
    case json::kind::null: out.append("null"); return;
    case json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); return;
    case json::kind::int64: append_compact_integer(out, value.get_int64()); return;
    case json::kind::uint64: append_compact_integer(out, value.get_uint64()); return;
    case json::kind::double_: append_compact_number(out, value.get_double()); return;
    case json::kind::string: js_quote_string(out, value.get_string()); return;
    case json::kind::array: {
      out.push_back('[');
      bool separate = false;
      for (ValueView element : value.get_array()) {
        if (separate) out.push_back(',');
        separate = true;
        append_compact_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      out.push_back('{');
      bool separate = false;
      // Members keep the object's iteration order; nothing is sorted here.
      for (MemberView member : value.get_object()) {
        if (separate) out.push_back(',');
        separate = true;
        js_quote_string(out, member.key());
        out.push_back(':');
        append_compact_json(out, member.value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string compact_json_text(ValueView value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

namespace {

// A line feed and the indent of up to 32 levels, so most lines start with one append.
constexpr std::string_view kLineIndents =
    "\n                                                                ";

void append_line_indent(std::string& out, std::size_t depth) {
  const std::size_t indent = 2 * depth;
  // The append takes indent + 1 characters, counting the line feed, so the comparison must be
  // strict. Depth 32 still fits; depth 33 takes the slower path.
  if (indent < kLineIndents.size()) {
    out.append(kLineIndents.data(), indent + 1);
    return;
  }
  out.push_back('\n');
  out.append(indent, ' ');
}

// The value's first character goes where the output already stands; depth only sets the indent of
// the lines that follow.
void append_pretty_value(std::string& out, ValueView value, std::size_t depth) {
  switch (value.kind()) {
    case json::kind::array: {
      const ArrayView array = value.get_array();
      // Without this early return an empty array would be split over two lines by the indent
      // before its closing bracket.
      if (array.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool separate = false;
      for (ValueView element : array) {
        if (separate) out.push_back(',');
        separate = true;
        append_line_indent(out, depth + 1);
        append_pretty_value(out, element, depth + 1);
      }
      append_line_indent(out, depth);
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const ObjectView object = value.get_object();
      if (object.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool separate = false;
      for (MemberView member : object) {
        if (separate) out.push_back(',');
        separate = true;
        append_line_indent(out, depth + 1);
        js_quote_string(out, member.key());
        out.append(": ");
        append_pretty_value(out, member.value(), depth + 1);
      }
      append_line_indent(out, depth);
      out.push_back('}');
      return;
    }
    default: append_compact_json(out, value); return;
  }
}

}  // namespace

void append_pretty_json(std::string& out, ValueView value) { append_pretty_value(out, value, 0); }

std::string pretty_json_text(ValueView value) {
  std::string out;
  append_pretty_json(out, value);
  return out;
}

}  // namespace ovik_kl::js
