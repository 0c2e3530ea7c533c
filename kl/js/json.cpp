// The JSON reader: Boost's event parser drives Boost's value stack through a handler of
// our own, which decides the number kinds from the text and converts number text with
// correct rounding, as JSON.parse does.

#include "kl/js/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace ovik_kl::js {

namespace {

// Reused across the parses of one thread, so a parse of a typical line allocates only
// the values it returns. Boost's value stack holds members flat, as key/value pairs,
// and builds each object and array once at its end, sized exactly; a repeated key keeps
// the first position and takes the last value, as in JSON.parse.
struct BuildScratch {
  json::value_stack values;
  std::string number_text;  // a number split over several parser events
};

thread_local std::optional<BuildScratch> t_scratch;

// A text this long leaves large buffers behind; they are released after its parse
// rather than held by the thread for good.
constexpr std::size_t kKeptScratchText = std::size_t{1} << 20;

// The thread's scratch for one parse (the reader never runs inside itself).
class ScratchLease {
 public:
  explicit ScratchLease(std::size_t text_size) : text_size_(text_size) {
    if (!t_scratch) t_scratch.emplace();
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    if (text_size_ > kKeptScratchText) {
      t_scratch.reset();
    } else {
      t_scratch->values.reset();  // drops what a failed parse left half built
    }
  }
  BuildScratch& get() { return *t_scratch; }

 private:
  std::size_t text_size_;
};

// Decimal exponent of the leading significant digit of a JSON number text that
// std::from_chars found out of range: positive means it overflowed to infinity,
// otherwise it underflowed to zero.
long leading_decimal_exponent(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  long lead = 0;
  bool found = false;
  long integer_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (found || text[i] != '0') {
      found = true;
      ++integer_digits;
    }
  }
  if (found) {
    lead = integer_digits - 1;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    long zeros = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!found) {
        if (text[i] == '0') {
          ++zeros;
        } else {
          found = true;
          lead = -zeros - 1;
        }
      }
    }
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr long kSaturated = 1'000'000'000;
    for (; i < text.size(); ++i) exponent = std::min(kSaturated, exponent * 10 + (text[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return lead + exponent;
}

class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TreeBuilder(BuildScratch& scratch) : s_(scratch) {}

  json::value take_result() { return s_.values.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }

  bool on_array_end(std::size_t n, json::error_code&) {
    s_.values.push_array(n);
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    s_.values.push_object(n);
    return true;
  }

  bool on_string_part(json::string_view piece, std::size_t, json::error_code&) {
    s_.values.push_chars(piece);
    return true;
  }
  bool on_string(json::string_view piece, std::size_t, json::error_code&) {
    s_.values.push_string(piece);
    return true;
  }
  bool on_key_part(json::string_view piece, std::size_t, json::error_code&) {
    s_.values.push_chars(piece);
    return true;
  }
  bool on_key(json::string_view piece, std::size_t, json::error_code&) {
    s_.values.push_key(piece);
    return true;
  }

  bool on_number_part(json::string_view piece, json::error_code&) {
    s_.number_text.append(piece.data(), piece.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view rest, json::error_code&) { return on_number(rest); }
  bool on_uint64(std::uint64_t, json::string_view rest, json::error_code&) { return on_number(rest); }
  bool on_double(double, json::string_view rest, json::error_code&) { return on_number(rest); }

  bool on_bool(bool b, json::error_code&) {
    s_.values.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    s_.values.push_null();
    return true;
  }
  // Comments are not enabled in the parse options.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool on_number(json::string_view rest) {
    if (s_.number_text.empty()) {
      push_number(std::string_view(rest.data(), rest.size()));
    } else {
      s_.number_text.append(rest.data(), rest.size());
      push_number(s_.number_text);
      s_.number_text.clear();
    }
    return true;
  }

  // The number kind follows the text: an integer text is an integer kind while it fits
  // in 64 bits; a fraction or an exponent always makes a double, even "1.0".
  void push_number(std::string_view text) {
    const char* const first = text.data();
    const char* const last = first + text.size();
    const bool negative = text.front() == '-';
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (!negative) {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc{}) return s_.values.push_uint64(u);
      } else if (text == "-0") {
        return s_.values.push_double(-0.0);
      } else {
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc{}) return s_.values.push_int64(i);
      }
    }
    // std::from_chars rounds correctly, where Boost's own conversion does not.
    double d = 0;
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
      d = leading_decimal_exponent(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    }
    s_.values.push_double(d);
  }

  BuildScratch& s_;
};

std::string describe_fault(const json::error_code& ec, std::size_t offset) {
  return ec.message() + " at byte " + std::to_string(offset);
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Boost's parser refuses a number whose exponent, plus the places its mantissa shifts
// the point by, leaves the int range ("exponent overflow"), where JSON.parse reads an
// infinity or a zero. The leading digit of a mantissa of n digits lies within n places
// of its point, so an exponent past n and the doubles' decimal range decides the number
// alone, and lowering it to that bound gives the same number. The copy has every such
// exponent lowered, written in as many digits as before: each byte keeps its offset, so
// a fault further on is reported where it lies. Outside strings, an exponent is the only
// 'e' or 'E' that follows a digit. Nothing when no exponent needed lowering.
std::optional<std::string> with_bounded_exponents(std::string_view text) {
  constexpr std::uint64_t kPastDoubleRange = 1000;  // doubles span 10^-324 .. 10^309
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::string copy(text);
  bool lowered = false;
  const std::size_t size = copy.size();
  std::size_t i = 0;
  while (i < size) {
    if (copy[i] == '"') {
      for (++i; i < size && copy[i] != '"'; ++i) {
        if (copy[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (!is_digit(copy[i])) {
      ++i;
      continue;
    }
    std::uint64_t mantissa_digits = 0;
    for (; i < size && (is_digit(copy[i]) || copy[i] == '.'); ++i) {
      mantissa_digits += copy[i] != '.';
    }
    if (i == size || (copy[i] != 'e' && copy[i] != 'E')) continue;
    ++i;
    if (i < size && (copy[i] == '+' || copy[i] == '-')) ++i;
    const std::size_t exponent_begin = i;
    std::uint64_t exponent = 0;
    for (; i < size && is_digit(copy[i]); ++i) {
      exponent = std::min(kSaturated, exponent * 10 + static_cast<std::uint64_t>(copy[i] - '0'));
    }
    // The bound is below the exponent's value, so its digits fit in the exponent's place.
    std::uint64_t bound = mantissa_digits + kPastDoubleRange;
    if (exponent <= bound) continue;
    for (std::size_t at = i; at > exponent_begin; bound /= 10) {
      copy[--at] = static_cast<char>('0' + bound % 10);
    }
    lowered = true;
  }
  if (!lowered) return std::nullopt;
  return copy;
}

struct ParseFault {
  json::error_code ec;
  std::size_t offset;
};

std::expected<json::value, ParseFault> run_parser(std::string_view text, std::size_t max_depth,
                                                  BuildScratch& scratch, const json::storage_ptr& storage) {
  scratch.values.reset(storage);
  scratch.number_text.clear();
  json::parse_options options;
  options.max_depth = max_depth;
  json::basic_parser<TreeBuilder> parser(options, scratch);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(ParseFault{ec, used});
  if (used != text.size()) {
    return std::unexpected(ParseFault{json::make_error_code(json::error::extra_data), used});
  }
  return parser.handler().take_result();
}

std::string_view kind_phrase(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace

std::expected<json::value, std::string> parse_json(std::string_view text, std::size_t max_depth,
                                                   json::storage_ptr storage) {
  ScratchLease lease(text.size());
  auto parsed = run_parser(text, max_depth, lease.get(), storage);
  // The rare text that needs it is read a second time, so the common one is never copied.
  if (!parsed && parsed.error().ec == json::error::exponent_overflow) {
    if (const std::optional<std::string> bounded = with_bounded_exponents(text)) {
      parsed = run_parser(*bounded, max_depth, lease.get(), storage);
    }
  }
  if (!parsed) return std::unexpected(describe_fault(parsed.error().ec, parsed.error().offset));
  return std::move(*parsed);
}

std::expected<json::object, std::string> parse_json_object(std::string_view text, std::size_t max_depth,
                                                           json::storage_ptr storage) {
  auto value = parse_json(text, max_depth, std::move(storage));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) {
    return std::unexpected("the JSON text is " + std::string(kind_phrase(*value)) + ", not an object");
  }
  return std::move(value->get_object());
}

json::array text_array(std::span<const std::string> texts) {
  json::array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace ovik_kl::js
