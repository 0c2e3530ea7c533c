#include "kl/js/utf16.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovik_kl::js {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Byte length of the character that a lead byte starts (1 for a stray byte, which
// decode_utf8 turns into U+FFFD).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The first UTF-16 unit of a scalar value.
char32_t first_unit(char32_t c) {
  return c < 0x10000 ? c : 0xD800 + ((c - 0x10000) >> 10);
}

#if defined(__SSE2__)
// Whether none of the sixteen bytes at `at` has its high bit set.
bool ascii_block(const char* at) {
  return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))) == 0;
}
#endif

// Where the run of ASCII bytes from `pos` ends; sixteen (with SSE2) and eight bytes at a
// time, since most of what is checked is ASCII: every text of a synced mail is checked
// at the door and again in each row that holds it.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
#if defined(__SSE2__)
  while (pos + 16 <= bytes.size() && ascii_block(bytes.data() + pos)) pos += 16;
#endif
  while (pos + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + pos, 8);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < bytes.size() && byte_at(bytes, pos) < 0x80) ++pos;
  return pos;
}

// The position of the first ill-formed sequence, or the size when there is none.
std::size_t first_invalid_utf8(std::string_view bytes, std::size_t pos) {
  while (true) {
    pos = skip_ascii(bytes, pos);
    if (pos >= bytes.size()) return bytes.size();
    const Utf8Step step = utf8_step(bytes, pos);
    if (!step.valid) return pos;
    pos += step.length;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes, 0) == bytes.size(); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t bad = first_invalid_utf8(bytes, pos);
    out.append(bytes.substr(pos, bad - pos));
    if (bad == bytes.size()) return out;
    out.append("\xEF\xBF\xBD");
    pos = bad + utf8_step(bytes, bad).length;
  }
}

bool make_valid_utf8(std::string& text) {
  if (first_invalid_utf8(text, 0) == text.size()) return false;
  text = to_valid_utf8(text);
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(byte_at(text, end))) --end;
  return text.substr(0, end);
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const unsigned char lead = byte_at(text, pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // The texts are valid UTF-8; a malformed or cut sequence still yields one U+FFFD per
  // byte rather than reading past the end.
  const std::size_t length = sequence_length(lead);
  if (length == 1 || lead > 0xF4 || pos + length > text.size()) {
    ++pos;
    return kReplacement;
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte_at(text, pos + i);
    if (!is_continuation(b)) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (c >> 18)),
                          static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

std::size_t utf16_length(std::string_view text) {
  // Every character is one unit except the four-byte ones, which are a pair. Mail is
  // mostly ASCII, each byte a unit: sixteen (with SSE2) or eight such bytes are counted
  // at once, and only a block that holds another byte is counted byte by byte.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t units = 0;
  std::size_t pos = 0;
  auto count_bytes = [&units](std::string_view bytes) {
    for (const char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      units += !is_continuation(b);
      units += b >= 0xF0;
    }
  };
#if defined(__SSE2__)
  for (; pos + 16 <= text.size(); pos += 16) {
    if (ascii_block(text.data() + pos)) {
      units += 16;
    } else {
      count_bytes(text.substr(pos, 16));
    }
  }
#endif
  for (; pos + sizeof(std::uint64_t) <= text.size(); pos += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & kHighBits) == 0) {
      units += sizeof word;
    } else {
      count_bytes(text.substr(pos, sizeof word));
    }
  }
  count_bytes(text.substr(pos));
  return units;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return units;
}

std::string utf16_to_string_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf16_slice(std::string_view text, std::size_t begin, std::size_t end) {
  std::string out;
  if (begin >= end) return out;
  // Whole characters inside [begin, end) are copied as byte runs; a pair cut by either
  // bound contributes its one unit inside the range, which becomes U+FFFD.
  std::size_t run_start = 0;
  std::size_t run_end = 0;
  std::size_t pos = 0;
  std::size_t unit = 0;
  while (pos < text.size() && unit < end) {
    const std::size_t length = sequence_length(byte_at(text, pos));
    const std::size_t next_unit = unit + (length == 4 ? 2 : 1);
    if (next_unit > begin) {
      if (unit >= begin && next_unit <= end) {
        if (run_start == run_end) run_start = pos;
        run_end = pos + length;
      } else {
        out.append(text.substr(run_start, run_end - run_start));
        run_start = run_end = 0;
        append_utf8(out, kReplacement);
      }
    }
    pos += length;
    unit = next_unit;
  }
  out.append(text.substr(run_start, run_end - run_start));
  return out;
}

std::strong_ordering js_compare_strings(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  if (common == 0 || std::memcmp(a.data(), b.data(), common) == 0) return a.size() <=> b.size();
  std::size_t at = 0;
  while (a[at] == b[at]) ++at;
  // UTF-8 byte order is code-point order, and code-point order is code-unit order except
  // between a character above U+FFFF (a high surrogate first) and one from U+E000 to
  // U+FFFF. The equal bytes before the difference put both characters at the same start.
  std::size_t start = at;
  while (start > 0 && is_continuation(byte_at(a, start))) --start;
  std::size_t pa = start;
  std::size_t pb = start;
  const char32_t ca = decode_utf8(a, pa);
  const char32_t cb = decode_utf8(b, pb);
  if ((ca >= 0x10000) != (cb >= 0x10000)) return first_unit(ca) <=> first_unit(cb);
  return ca <=> cb;
}

}  // namespace ovik_kl::js
