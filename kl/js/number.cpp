#include "kl/js/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::js {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Room for the longest number text: sign, "0.", five zeros and seventeen digits (25).
constexpr std::size_t kMaxNumberText = 32;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the ECMAScript text of a finite, non-zero double into `buf` and returns the
// end. std::to_chars in scientific form without a precision gives the shortest digit
// string that reads back as the same double (nearest among equally short ones), which
// is exactly the digit string and exponent Number::toString is defined by.
char* format_finite(char* buf, double value) {
  char sci[kMaxNumberText];
  const auto [sci_end, ec] =
      std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  if (ec != std::errc{}) throw InternalFault("to_chars could not write a double");

  // sci is "d[.ddd]e(+|-)xx[x]".
  char digits[20];
  int k = 0;
  const char* p = sci;
  digits[k++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[k++] = *p;
  }
  ++p;
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < sci_end; ++p) exponent = exponent * 10 + (*p - '0');
  // The value is 0.digits × 10^n.
  const int n = (negative_exponent ? -exponent : exponent) + 1;

  char* w = buf;
  if (value < 0) *w++ = '-';
  if (k <= n && n <= 21) {
    for (int i = 0; i < k; ++i) *w++ = digits[i];
    for (int i = k; i < n; ++i) *w++ = '0';
  } else if (0 < n && n <= 21) {
    for (int i = 0; i < n; ++i) *w++ = digits[i];
    *w++ = '.';
    for (int i = n; i < k; ++i) *w++ = digits[i];
  } else if (-6 < n && n <= 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = n; i < 0; ++i) *w++ = '0';
    for (int i = 0; i < k; ++i) *w++ = digits[i];
  } else {
    *w++ = digits[0];
    if (k > 1) {
      *w++ = '.';
      for (int i = 1; i < k; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    const int e = n - 1;
    *w++ = e >= 0 ? '+' : '-';
    w = std::to_chars(w, buf + kMaxNumberText, e >= 0 ? e : -e).ptr;
  }
  return w;
}

int digit_value(char c, int radix) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  } else {
    return -1;
  }
  return d < radix ? d : -1;
}

// The digits after a 0x, 0o or 0b prefix.
double radix_integer(std::string_view digits, int radix) {
  if (digits.empty()) return kNaN;
  using u128 = unsigned __int128;
  constexpr u128 kMax = ~u128{0};
  u128 exact = 0;
  bool fits = true;
  for (const char c : digits) {
    const int d = digit_value(c, radix);
    if (d < 0) return kNaN;
    if (fits) {
      if (exact > (kMax - static_cast<u128>(d)) / static_cast<u128>(radix)) {
        fits = false;
      } else {
        exact = exact * static_cast<u128>(radix) + static_cast<u128>(d);
      }
    }
  }
  // The 128-bit conversion rounds to nearest, ties to even.
  if (fits) return static_cast<double>(exact);
  double value = 0;
  for (const char c : digits) value = value * radix + digit_value(c, radix);
  return value;
}

// Whether a decimal literal that std::from_chars found out of range lies above the
// doubles (else below them). The value is 0.d… × 10^n with a non-zero first digit d;
// out of range means n > 309 or n < -323, so the sign of n decides. Exponent digits are
// read with saturation, which keeps the sign right for any exponent length.
bool decimal_overflows(std::string_view literal) {
  std::size_t i = 0;
  while (i < literal.size() && literal[i] == '0') ++i;
  std::int64_t position = 0;
  std::size_t integer_digits = 0;
  while (i < literal.size() && is_ascii_digit(literal[i])) {
    ++integer_digits;
    ++i;
  }
  if (i < literal.size() && literal[i] == '.') ++i;
  if (integer_digits > 0) {
    position = static_cast<std::int64_t>(integer_digits);
    while (i < literal.size() && is_ascii_digit(literal[i])) ++i;
  } else {
    while (i < literal.size() && literal[i] == '0') {
      --position;
      ++i;
    }
    while (i < literal.size() && is_ascii_digit(literal[i])) ++i;
  }
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative_exponent = literal[i] == '-';
      ++i;
    }
    // Far beyond any digit position a text can reach, and ten times it still fits.
    constexpr std::int64_t kSaturated = std::int64_t{1} << 59;
    for (; i < literal.size() && exponent < kSaturated; ++i) {
      exponent = exponent * 10 + (literal[i] - '0');
    }
  }
  return position + (negative_exponent ? -exponent : exponent) > 0;
}

// Whether the text is a StrUnsignedDecimalLiteral without Infinity:
// ^(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)(?:[eE][+-]?[0-9]+)?$
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  for (; i < s.size() && is_ascii_digit(s[i]); ++i) ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_ascii_digit(s[i]); ++i) ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == s.size();
}

double decimal_value(std::string_view literal) {
  double value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return decimal_overflows(literal) ? kInfinity : 0.0;
  if (ec != std::errc{} || ptr != end) {
    throw InternalFault("from_chars refused a checked decimal literal");
  }
  return value;
}

}  // namespace

void append_js_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "Infinity" : "-Infinity");
  } else if (value == 0) {
    out.push_back('0');
  } else {
    char buf[kMaxNumberText];
    out.append(buf, format_finite(buf, value));
  }
}

std::string js_number_to_string(double value) {
  std::string out;
  append_js_number(out, value);
  return out;
}

double js_string_to_number(std::string_view text) {
  std::string_view s = js_trim(text);
  if (s.empty()) return 0;

  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        return radix_integer(s.substr(2), 16);
      case 'o':
      case 'O':
        return radix_integer(s.substr(2), 8);
      case 'b':
      case 'B':
        return radix_integer(s.substr(2), 2);
      default:
        break;
    }
  }

  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double value;
  if (s == "Infinity") {
    value = kInfinity;
  } else if (is_decimal_literal(s)) {
    value = decimal_value(s);
  } else {
    return kNaN;
  }
  return negative ? -value : value;
}

double js_to_number(ValueView value) {
  if (!value) return kNaN;
  switch (value->kind()) {
    case json::kind::null:
      return 0;
    case json::kind::bool_:
      return value->get_bool() ? 1 : 0;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return number_as_double(*value);
    case json::kind::string:
      return js_string_to_number(value->get_string());
    case json::kind::array:
      return js_string_to_number(js_to_string(*value));
    case json::kind::object:
      return kNaN;
  }
  throw InternalFault("js_to_number: unknown JSON kind");
}

json::value js_number_to_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  constexpr double kMaxSafe = 9007199254740991.0;
  if (std::trunc(value) == value && std::fabs(value) <= kMaxSafe) {
    if (value >= 0) return json::value(static_cast<std::uint64_t>(value));
    return json::value(static_cast<std::int64_t>(value));
  }
  return json::value(value);
}

}  // namespace ovik_kl::js
