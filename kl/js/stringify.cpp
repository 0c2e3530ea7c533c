// JSON.stringify without replacer or indentation. Everything is appended to the
// caller's buffer; an object without array-index keys is written in one pass that
// allocates nothing beyond the buffer's own growth.

#include "kl/js/stringify.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kl/js/number.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovik_kl::js {

namespace {

constexpr std::uint64_t kSafeIntegerBound = std::uint64_t{1} << 53;  // magnitudes below are exact

// The escape of each byte that needs one (size 0 for the others), padded to eight bytes
// so that it is stored with one move (the room kept for escapes covers the padding).
struct Escape {
  char text[7];
  unsigned char size;
};

constexpr auto kEscapes = [] {
  std::array<Escape, 256> table{};
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}();

// Writes the escape of a byte that needs one, with room for eight bytes at `w`;
// returns the end of the escape.
inline char* write_escape(char* w, unsigned char c) {
  std::memcpy(w, &kEscapes[c], sizeof(Escape));
  return w + kEscapes[c].size;
}

// No byte is written as more than six ("\u001f").
constexpr std::size_t kMaxEscapedBytes = 6;

#if defined(__SSE2__)
// The bytes of a block that JSON.stringify escapes, one bit each.
unsigned escape_mask(__m128i block) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  // Unsigned c <= 0x1F exactly when min(c, 0x1F) == c.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
  const __m128i special =
      _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Room that write_escaped needs at `w` for n input bytes: every byte escaped, plus one
// whole block stored past the end of the last one.
constexpr std::size_t escaped_room(std::size_t n) { return kMaxEscapedBytes * n + 16; }

// Copies [p, end) to `w` with JSON.stringify's escapes and returns the end of what it
// wrote. Each block of 16 bytes is stored whole before the first escape in it is looked
// for, so a run without escapes costs one load, one store and one compare per block;
// the last, shorter block is read through a padded copy.
char* write_escaped(char* w, const char* p, const char* const end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
    const unsigned mask = escape_mask(block);
    if (mask == 0) {
      p += 16;
      w += 16;
      continue;
    }
    const auto clean = static_cast<unsigned>(__builtin_ctz(mask));
    p += clean;
    w += clean;
    w = write_escape(w, static_cast<unsigned char>(*p++));
  }
  while (p != end) {
    const auto left = static_cast<std::size_t>(end - p);
    alignas(16) char padded[16];
    std::memset(padded, 'x', sizeof padded);
    std::memcpy(padded, p, left);
    const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
    const unsigned mask = escape_mask(block) & ((1u << left) - 1);
    if (mask == 0) return w + left;
    const auto clean = static_cast<unsigned>(__builtin_ctz(mask));
    p += clean;
    w += clean;
    w = write_escape(w, static_cast<unsigned char>(*p++));
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscapes[c].size != 0) {
      w = write_escape(w, c);
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  return w;
}

template <typename Integer>
void append_digits(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void append_number(std::string& out, ValueView number) {
  switch (number.kind()) {
    case json::kind::uint64: {
      const std::uint64_t u = number.get_uint64();
      if (u < kSafeIntegerBound) {
        append_digits(out, u);
      } else {
        append_js_number(out, static_cast<double>(u));  // rounds to nearest, ties to even
      }
      return;
    }
    case json::kind::int64: {
      const std::int64_t i = number.get_int64();
      const std::int64_t bound = static_cast<std::int64_t>(kSafeIntegerBound);
      if (i > -bound && i < bound) {
        append_digits(out, i);
      } else {
        append_js_number(out, static_cast<double>(i));
      }
      return;
    }
    default: {
      const double d = number.get_double();
      if (std::isfinite(d)) {
        append_js_number(out, d);
      } else {
        out.append("null", 4);
      }
    }
  }
}

// The writer is one walk over the value, written against a sink: the text itself goes
// to a string, and `js_stringify_size` measures the same text without building it.
struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(const char* p, std::size_t n) { out.append(p, n); }
  void quote(std::string_view text) { js_quote_string(out, text); }
  void number(ValueView number) { append_number(out, number); }
};

struct CountingSink {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(const char*, std::size_t n) { size += n; }
  void quote(std::string_view text) {
    size += 2 + text.size();
    for (const char c : text) {
      const unsigned char escaped = kEscapes[static_cast<unsigned char>(c)].size;
      if (escaped != 0) size += escaped - 1u;
    }
  }
  void number(ValueView number) {
    thread_local std::string text;
    text.clear();
    append_number(text, number);
    size += text.size();
  }
};

template <typename Sink>
void write_value(Sink& sink, ValueView value);

template <typename Sink>
void write_member(Sink& sink, MemberView member) {
  sink.quote(member.key());
  sink.put(':');
  write_value(sink, member.value());
}

struct IndexMember {
  std::uint32_t index;
  MemberView member;
};

// Index members are few in practice; up to this many are sorted on the stack.
constexpr std::size_t kInlineIndexMembers = 16;

template <typename Sink>
void append_index_members_first(Sink& out, ObjectView object) {
  std::array<IndexMember, kInlineIndexMembers> inline_members;
  std::vector<IndexMember> spilled;
  std::size_t count = 0;
  for (MemberView member : object) {
    const auto index = array_index_of_key(member.key());
    if (!index) continue;
    if (count < kInlineIndexMembers) {
      inline_members[count] = {*index, member};
    } else {
      if (spilled.empty()) {
        spilled.reserve(object.size());  // the one allocation of this object's text
        spilled.assign(inline_members.begin(), inline_members.end());
      }
      spilled.push_back({*index, member});
    }
    ++count;
  }
  IndexMember* const first = spilled.empty() ? inline_members.data() : spilled.data();
  std::sort(first, first + count, [](const IndexMember& a, const IndexMember& b) { return a.index < b.index; });

  bool separate = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (separate) out.put(',');
    separate = true;
    write_member(out, first[i].member);
  }
  for (MemberView member : object) {
    if (array_index_of_key(member.key())) continue;
    if (separate) out.put(',');
    separate = true;
    write_member(out, member);
  }
}

template <typename Sink>
void write_object(Sink& out, ObjectView object) {
  out.put('{');
  const bool has_index_key = std::any_of(object.begin(), object.end(), [](MemberView member) {
    return array_index_of_key(member.key()).has_value();
  });
  if (has_index_key) {
    append_index_members_first(out, object);
  } else {
    bool separate = false;
    for (MemberView member : object) {
      if (separate) out.put(',');
      separate = true;
      write_member(out, member);
    }
  }
  out.put('}');
}

template <typename Sink>
void write_value(Sink& out, ValueView value) {
  switch (value.kind()) {
    case json::kind::null: out.put("null", 4); return;
    case json::kind::bool_:
      if (value.get_bool()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: out.number(value); return;
    case json::kind::string: out.quote(value.get_string()); return;
    case json::kind::array: {
      out.put('[');
      bool separate = false;
      for (ValueView element : value.get_array()) {
        if (separate) out.put(',');
        separate = true;
        write_value(out, element);
      }
      out.put(']');
      return;
    }
    case json::kind::object: write_object(out, value.get_object()); return;
  }
}

}  // namespace

std::optional<std::uint32_t> array_index_of_key(std::string_view key) {
  if (key.empty() || key.size() > 10) return std::nullopt;
  if (key.size() > 1 && key.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr std::uint64_t kLargestIndex = 4294967294;  // 2^32 - 2
  if (value > kLargestIndex) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

void js_quote_string(std::string& out, std::string_view text) { js_quote_string_part(out, text, true, true); }

void js_quote_string_part(std::string& out, std::string_view text, bool opens, bool closes) {
  // Making room may move the buffer, so a text that lies inside it is copied first.
  const std::less_equal<const char*> le;
  if (!text.empty() && le(out.data(), text.data()) && le(text.data(), out.data() + out.capacity())) {
    const std::string copy(text);
    js_quote_string_part(out, copy, opens, closes);
    return;
  }
  // Long texts go in slices, so the room held for escapes stays small however long the
  // text is.
  constexpr std::size_t kSlice = 4096;
  const char* p = text.data();
  const char* const end = p + text.size();
  bool first = opens;
  do {
    const std::size_t n = std::min(kSlice, static_cast<std::size_t>(end - p));
    const bool last = closes && p + n == end;
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + 2 + escaped_room(n), [&](char* buffer, std::size_t) {
      char* w = buffer + start;
      if (first) *w++ = '"';
      w = write_escaped(w, p, p + n);
      if (last) *w++ = '"';
      return static_cast<std::size_t>(w - buffer);
    });
    p += n;
    first = false;
  } while (p != end);
}

void js_stringify_object(std::string& out, ObjectView object) {
  StringSink sink{out};
  write_object(sink, object);
}

void js_stringify_value(std::string& out, ValueView value) {
  StringSink sink{out};
  write_value(sink, value);
}

std::size_t js_stringify_size(ValueView value) {
  CountingSink sink;
  write_value(sink, value);
  return sink.size;
}

namespace {

std::size_t members_within_value(ValueView value) {
  if (value.is_object()) return members_within(value.get_object());
  if (!value.is_array()) return 0;
  std::size_t count = 0;
  for (ValueView element : value.get_array()) count += members_within_value(element);
  return count;
}

// The first '"' or '\\' in [p, end), or end.
const char* next_quote_or_backslash(const char* p, const char* const end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

constexpr bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether `number` is a plain decimal fraction of at most 15 significant digits, from
// 1e-6 on, with no zero ending its fraction: such a decimal comes back from the double
// nearest to it (doubles hold 15 decimal digits), so it is the shortest text of that
// double, which stringify writes so, without an exponent from 1e-6 up to 1e21. The
// fractions of a ledger's rows (confidences, scores) are read without writing their
// doubles again.
bool is_short_plain_decimal(std::string_view number) {
  constexpr std::size_t kDigitsKept = 15;
  constexpr std::size_t kLeadingZerosWritten = 5;  // 0.000001; 1e-7 takes an exponent
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = number.starts_with('-') ? 1 : 0;
  const std::size_t whole_from = at;
  while (at < number.size() && digit(number[at])) ++at;
  const std::size_t whole = at - whole_from;
  if (whole == 0 || (whole > 1 && number[whole_from] == '0')) return false;
  if (at == number.size() || number[at] != '.') return false;
  const std::size_t fraction_from = ++at;
  while (at < number.size() && digit(number[at])) ++at;
  const std::size_t fraction = at - fraction_from;
  if (at != number.size() || fraction == 0 || number.back() == '0') return false;
  std::size_t significant = whole + fraction;
  if (whole == 1 && number[whole_from] == '0') {
    std::size_t zeros = 0;
    while (number[fraction_from + zeros] == '0') ++zeros;  // the last digit is not '0'
    if (zeros > kLeadingZerosWritten) return false;
    significant = fraction - zeros;
  }
  return significant <= kDigitsKept;
}

}  // namespace

std::size_t members_within(ObjectView object) {
  std::size_t count = object.size();
  for (MemberView member : object) count += members_within_value(member.value());
  return count;
}

bool is_stringify_number(std::string_view number) {
  const char* const first = number.data();
  const char* const last = first + number.size();
  if (number.find_first_of(".eE") == std::string_view::npos) {
    if (number == "-0") return false;
    std::int64_t integer = 0;
    const auto read = std::from_chars(first, last, integer);
    if (read.ec == std::errc{} && read.ptr == last && integer > -static_cast<std::int64_t>(kSafeIntegerBound) &&
        integer < static_cast<std::int64_t>(kSafeIntegerBound)) {
      return true;
    }
  }
  if (is_short_plain_decimal(number)) return true;
  double d = 0;
  const auto read = std::from_chars(first, last, d);
  if (read.ec != std::errc{} || read.ptr != last || !std::isfinite(d)) return false;
  thread_local std::string written;
  written.clear();
  append_js_number(written, d);
  return written == number;
}

bool is_stringify_text(std::string_view text, ObjectView object) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t keys = 0;
  // The containers open at `p`, each with where its keys stand against stringify's
  // order: array-index keys first, each above the one before, then the other keys.
  struct Open {
    std::uint64_t next_index = 0;  // the least index the next index key may have
    bool named = false;            // a key that is no index has come
  };
  thread_local std::vector<Open> open;
  open.clear();
  while (p != end) {
    const char c = *p;
    if (c == '"') {
      const char* const content = ++p;
      bool escaped = false;
      for (;;) {
        p = next_quote_or_backslash(p, end);
        if (p == end) return false;
        if (*p == '"') break;
        escaped = true;
        if (!stringify_escape(p, end)) return false;
      }
      const std::string_view string(content, static_cast<std::size_t>(p - content));
      ++p;
      if (p != end && *p == ':') {
        ++keys;
        if (open.empty()) return false;
        Open& keys_order = open.back();
        // An escape writes no digit, so a key with one is never an index.
        std::optional<std::uint32_t> index;
        if (!escaped && !string.empty() && string.front() >= '0' && string.front() <= '9') {
          index = array_index_of_key(string);
        }
        if (index) {
          if (keys_order.named || *index < keys_order.next_index) return false;
          keys_order.next_index = std::uint64_t{*index} + 1;
        } else {
          keys_order.named = true;
        }
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const char* const number = p;
      while (p != end && is_number_char(*p)) ++p;
      if (!is_stringify_number(std::string_view(number, static_cast<std::size_t>(p - number)))) return false;
    } else if (c == '{' || c == '[') {
      open.emplace_back();
      ++p;
    } else if (c == '}' || c == ']') {
      if (open.empty()) return false;
      open.pop_back();
      ++p;
    } else if (c == ',' || c == ':') {
      ++p;
    } else if (c == 't' || c == 'n' || c == 'f') {
      const std::size_t length = c == 'f' ? 5 : 4;
      if (static_cast<std::size_t>(end - p) < length) return false;
      p += length;
    } else {
      return false;  // white space
    }
  }
  // A key given twice reads as one member.
  return keys == members_within(object);
}

std::string js_stringify(ValueView value) {
  std::string out;
  js_stringify_value(out, value);
  return out;
}

}  // namespace ovik_kl::js
