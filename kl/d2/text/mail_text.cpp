#include "kl/d2/text/mail_text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kl/js/regex.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

// The cleaning runs on every mail at the ingest door, so the line rules are scans
// written out by hand rather than pattern calls. Each scan gives exactly what its
// pattern of the table gives (kl/d2/text/tests/mail_text_scan_test.cpp compares them):
//   unified line breaks     LINE_BREAK_RE        "\r\n?" -> "\n"
//   the head's end          MAIL_BLANK_LINE_RE   "\r?\n[ \t]*\r?\n", first match
//   folded header lines     MAIL_FOLD_RE         "\r?\n[ \t]+" -> " "
//   inline space runs       INLINE_SPACE_RE      "[ \t\u00A0]+" -> " "
//   long tokens             LONG_TOKEN_RE        "\S{200,}"
//   links                   URL_RE               "https?://\S+"
//   words                   ASCII_WORD_RE        "[A-Za-z]{2,}"
// The patterns see characters, and an ill-formed UTF-8 byte matches none of them, not
// even `\S`; so a token or link ends at such a byte just as at white space.

constexpr std::size_t kLongTokenChars = 200;

unsigned char byte_at(std::string_view text, std::size_t pos) { return static_cast<unsigned char>(text[pos]); }

// U+0009-U+000D and U+0020: the white space of both `\s` and js_trim below U+0080.
bool is_ascii_white_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }


// Whether the well-formed character of `length` bytes at `pos` has the Unicode
// White_Space property (the dialect's `\s`: U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space_char(std::string_view text, std::size_t pos, std::size_t length) {
  const unsigned char b0 = byte_at(text, pos);
  switch (length) {
    case 1:
      return is_ascii_white_space(b0);
    case 2:
      return b0 == 0xC2 && (byte_at(text, pos + 1) == 0x85 || byte_at(text, pos + 1) == 0xA0);
    case 3: {
      const unsigned char b1 = byte_at(text, pos + 1);
      const unsigned char b2 = byte_at(text, pos + 2);
      if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80;
      if (b0 == 0xE2) {
        if (b1 == 0x80) return b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
        return b1 == 0x81 && b2 == 0x9F;
      }
      return b0 == 0xE3 && b1 == 0x80 && b2 == 0x80;
    }
    default:
      return false;
  }
}

// One step of a `\S` scan: the bytes of the character at `pos` when it is a well-formed
// character outside White_Space, else 0.
std::size_t token_char_length(std::string_view text, std::size_t pos) {
  const unsigned char lead = byte_at(text, pos);
  if (lead < 0x80) return is_ascii_white_space(lead) ? 0 : 1;
  const std::size_t length = js::utf8_character_length(text, pos);
  return length == 0 || is_white_space_char(text, pos, length) ? 0 : length;
}

// Where the run of `\S` characters that begins at `pos` ends, and how many characters
// it holds.
struct TokenEnd {
  std::size_t end;
  std::size_t chars;
};

TokenEnd token_end(std::string_view text, std::size_t pos) {
  std::size_t chars = 0;
  while (pos < text.size()) {
    const unsigned char b = byte_at(text, pos);
    if (b < 0x80) {
      if (is_ascii_white_space(b)) break;
      ++pos;
    } else {
      const std::size_t length = token_char_length(text, pos);
      if (length == 0) break;
      pos += length;
    }
    ++chars;
  }
  return {pos, chars};
}

// Whether the run of bytes holds a run of at least 200 `\S` characters without "://".
bool has_unlinked_long_token_in(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (token_char_length(bytes, pos) == 0) {
      ++pos;
      continue;
    }
    const TokenEnd token = token_end(bytes, pos);
    if (token.chars >= kLongTokenChars && bytes.substr(pos, token.end - pos).find("://") == std::string_view::npos) {
      return true;
    }
    pos = token.end;
  }
  return false;
}

// Whether the line holds a run of at least 200 `\S` characters without "://" in it.
// A character takes at least one byte and no character holds an ASCII byte but itself,
// so only a run of 200 bytes between ASCII white space can hold such a token, and that
// run can be scanned on its own; an all-ASCII run is one token.
bool has_unlinked_long_token(std::string_view line) {
  if (line.size() < kLongTokenChars) return false;
  auto unlinked_long = [line](std::size_t begin, std::size_t end, unsigned high_bits) {
    if (end - begin < kLongTokenChars) return false;
    const std::string_view run = line.substr(begin, end - begin);
    if ((high_bits & 0x80) != 0) return has_unlinked_long_token_in(run);
    return run.find("://") == std::string_view::npos;
  };
  std::size_t start = 0;
  unsigned high_bits = 0;
  for (std::size_t pos = 0; pos < line.size(); ++pos) {
    const unsigned char b = byte_at(line, pos);
    if (!is_ascii_white_space(b)) {
      high_bits |= b;
      continue;
    }
    if (unlinked_long(start, pos, high_bits)) return true;
    start = pos + 1;
    high_bits = 0;
  }
  return unlinked_long(start, line.size(), high_bits);
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The leftmost link at or after `from`: "http://" or "https://" and the whole run of
// `\S` characters after it, which must hold at least one. The search goes by "://",
// rarer than "http"; a link begins four or five bytes before its "://", so the links
// come in the order of their "://".
std::optional<Span> next_link(std::string_view line, std::size_t from) {
  for (std::size_t mark = line.find("://", from + 4); mark != std::string_view::npos;
       mark = line.find("://", mark + 1)) {
    std::size_t begin = std::string_view::npos;
    if (line.substr(mark - 4, 4) == "http") {
      begin = mark - 4;
    } else if (mark >= from + 5 && line.substr(mark - 5, 5) == "https") {
      begin = mark - 5;
    } else {
      continue;
    }
    const TokenEnd run = token_end(line, mark + 3);
    if (run.chars > 0) return Span{begin, run.end};
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Runs of two or more ASCII letters in the text, counted up to `enough`.
std::size_t ascii_words(std::string_view text, std::size_t enough) {
  std::size_t words = 0;
  std::size_t pos = 0;
  while (pos < text.size() && words < enough) {
    if (!is_ascii_letter(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && is_ascii_letter(text[pos])) ++pos;
    if (pos - start >= 2) ++words;
  }
  return words;
}

// The text with every "\r\n" and every lone "\r" made "\n".
std::string unify_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', copied)) {
    out.append(text.substr(copied, at - copied));
    out.push_back('\n');
    copied = at + 1;
    if (copied < text.size() && text[copied] == '\n') ++copied;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The first blank line: a line feed (with the carriage return before it, if any),
// spaces and tabs, and a "\n" or "\r\n". A match can begin at a carriage return only
// when a line feed follows it, so walking the line feeds in order finds the leftmost.
std::optional<Span> first_blank_line(std::string_view text) {
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n', feed + 1)) {
    std::size_t pos = feed + 1;
    while (pos < text.size() && is_space_or_tab(text[pos])) ++pos;
    std::size_t end = std::string_view::npos;
    if (pos < text.size() && text[pos] == '\n') {
      end = pos + 1;
    } else if (pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n') {
      end = pos + 2;
    }
    if (end != std::string_view::npos) return Span{feed > 0 && text[feed - 1] == '\r' ? feed - 1 : feed, end};
  }
  return std::nullopt;
}

// Every line break followed by spaces or tabs (the break with its carriage return, the
// whole run of them) made one space.
std::string fold_header_lines(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  std::size_t copied = 0;
  for (std::size_t feed = head.find('\n'); feed != std::string_view::npos; feed = head.find('\n', feed + 1)) {
    std::size_t pos = feed + 1;
    while (pos < head.size() && is_space_or_tab(head[pos])) ++pos;
    if (pos == feed + 1) continue;
    // The carriage return cannot belong to the previous fold, which ends on a space or tab.
    const std::size_t begin = feed > copied && head[feed - 1] == '\r' ? feed - 1 : feed;
    out.append(head.substr(copied, begin - copied));
    out.push_back(' ');
    copied = pos;
    feed = pos - 1;
  }
  out.append(head.substr(copied));
  return out;
}

// Whether collapsing inline space could change the text: it holds a tab, a C2 byte (the
// lead byte of U+00A0) before its last byte, or two spaces in a row. Sixteen bytes (with
// SSE2) and then eight are tested at once, each block beside the block one byte on for
// the pairs of spaces; the bytes that do not fill a word are tested one by one. Every
// body line of every mail passes here, most of them with nothing to collapse.
bool may_collapse_inline_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (size == 0) return false;
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kBlock = sizeof(__m128i);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lead = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i space = _mm_set1_epi8(' ');
  for (; i + kBlock + 1 <= size; i += kBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
    const __m128i found =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, tab), _mm_cmpeq_epi8(block, lead)),
                     _mm_and_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(next, space)));
    if (_mm_movemask_epi8(found) != 0) return true;
  }
#endif
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  // 0x80 in each byte of the word that is `byte`, 0 in every other.
  auto bytes_equal = [](std::uint64_t word, unsigned char byte) {
    const std::uint64_t diff = word ^ (kOnes * byte);
    return ~(((diff & kLow) + kLow) | diff | kLow);
  };
  for (; i + sizeof(std::uint64_t) + 1 <= size; i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::uint64_t next = 0;
    std::memcpy(&word, bytes + i, sizeof word);
    std::memcpy(&next, bytes + i + 1, sizeof next);
    if ((bytes_equal(word, '\t') | bytes_equal(word, 0xC2) | (bytes_equal(word, ' ') & bytes_equal(next, ' '))) != 0) {
      return true;
    }
  }
  for (; i + 1 < size; ++i) {
    if (bytes[i] == '\t' || bytes[i] == 0xC2 || (bytes[i] == ' ' && bytes[i + 1] == ' ')) return true;
  }
  return bytes[size - 1] == '\t';
}

// Appends the text with each run of spaces, tabs and U+00A0 made one space. U+00A0 is
// the pair C2 A0, and C2 never continues another character, so the pair is that
// character wherever it stands.
void append_inline_spaces_collapsed(std::string& out, std::string_view text) {
  if (!may_collapse_inline_space(text)) {
    out.append(text);
    return;
  }
  std::size_t pos = 0;
  std::size_t copied = 0;
  auto space_at = [&text](std::size_t at) -> std::size_t {
    const char c = text[at];
    if (c == ' ' || c == '\t') return 1;
    if (c == '\xC2' && at + 1 < text.size() && text[at + 1] == '\xA0') return 2;
    return 0;
  };
  while (pos < text.size()) {
    std::size_t length = space_at(pos);
    if (length == 0) {
      ++pos;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    out.push_back(' ');
    do {
      pos += length;
    } while (pos < text.size() && (length = space_at(pos)) != 0);
    copied = pos;
  }
  out.append(text.substr(copied));
}

// Keeps `out` trimmed from `from` on: the part after `from` made js_trim of itself.
void trim_tail_in_place(std::string& out, std::size_t from) {
  const std::string_view part(out.data() + from, out.size() - from);
  // js_trim reads an ASCII byte at either end as itself: nothing to cut when both ends
  // are ASCII and not white space.
  auto keeps = [](unsigned char b) { return b < 0x80 && !is_ascii_white_space(b); };
  if (part.empty() || (keeps(byte_at(part, 0)) && keeps(byte_at(part, part.size() - 1)))) return;
  const std::string_view kept = js::js_trim(part);
  if (kept.size() == part.size()) return;
  const std::size_t offset = static_cast<std::size_t>(kept.data() - part.data());
  if (offset > 0) std::memmove(out.data() + from, kept.data(), kept.size());
  out.resize(from + kept.size());
}

// tidy_lines, one line at a time, appended to a string from its current end: each line
// spaced and trimmed, a blank line after a blank line dropped, the lines joined by line
// feeds, the whole trimmed by finish().
class LineTidier {
 public:
  explicit LineTidier(std::string& out) : out_(out), start_(out.size()) {}

  void add(std::string_view line) {
    const std::size_t mark = out_.size();
    if (any_) out_.push_back('\n');
    const std::size_t line_start = out_.size();
    append_inline_spaces_collapsed(out_, line);
    trim_tail_in_place(out_, line_start);
    const bool blank = out_.size() == line_start;
    if (blank && any_ && last_blank_) {
      out_.resize(mark);
      return;
    }
    any_ = true;
    last_blank_ = blank;
  }

  void finish() { trim_tail_in_place(out_, start_); }

 private:
  std::string& out_;
  std::size_t start_;
  bool any_ = false;
  bool last_blank_ = false;
};

// Calls `visit` with every piece between line feeds, the empty ones included.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, feed - start));
    start = feed + 1;
  }
}

void append_tidy_lines(std::string& out, std::string_view text) {
  LineTidier tidier(out);
  for_each_line(text, [&tidier](std::string_view line) { tidier.add(line); });
  tidier.finish();
}

}  // namespace

HeadBody split_head_body(std::string_view text) {
  const std::optional<Span> blank = first_blank_line(text);
  if (!blank) return {std::string(), std::string(text)};
  return {fold_header_lines(text.substr(0, blank->begin)), std::string(text.substr(blank->end))};
}

std::string mail_head(std::string_view text) {
  const std::optional<Span> blank = first_blank_line(text);
  if (!blank) return std::string();
  return fold_header_lines(text.substr(0, blank->begin));
}

std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_tidy_lines(out, text);
  return out;
}

bool is_readable_line(std::string_view line) {
  if (has_unlinked_long_token(line)) return false;
  std::optional<Span> link = next_link(line, 0);
  if (!link) return true;
  // The words are counted with every link cut out; a cut parts the words on its sides.
  constexpr std::size_t kEnoughWords = 4;
  std::size_t words = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t stop = link ? link->begin : line.size();
    words += ascii_words(line.substr(pos, stop - pos), kEnoughWords - words);
    if (words >= kEnoughWords) return true;
    if (!link) return false;
    pos = link->end;
    link = next_link(line, pos);
  }
}

std::string normalize_mail_text(std::string_view text) {
  std::string out;
  normalize_mail_text_into(out, text);
  return out;
}

void normalize_mail_text_into(std::string& out, std::string_view text) {
  out.clear();
  std::string unified_bytes;
  std::string_view unified = text;
  if (text.find('\r') != std::string_view::npos) {
    unified_bytes = unify_line_breaks(text);
    unified = unified_bytes;
  }
  const std::optional<Span> blank = first_blank_line(unified);
  const std::string_view body = blank ? unified.substr(blank->end) : unified;

  // The head, then "\n\n" and the body, each part left out when it tidies to nothing.
  out.reserve(unified.size());
  if (blank && blank->begin > 0) append_tidy_lines(out, fold_header_lines(unified.substr(0, blank->begin)));
  const std::size_t head_size = out.size();
  if (head_size > 0) out.append("\n\n");
  const std::size_t body_start = out.size();
  LineTidier tidier(out);
  for_each_line(body, [&tidier](std::string_view line) {
    if (is_readable_line(line)) tidier.add(line);
  });
  tidier.finish();
  if (out.size() == body_start) out.resize(head_size);
}

std::string subject_line(std::string_view text) {
  auto found = SUBJECT_HEADER_RE->first_match(text);
  if (!found) return std::string();
  return std::string(js::js_trim(found->group(1)));
}

std::string read_mail_text(std::string_view raw_content) {
  std::string text = normalize_mail_text(raw_content);
  if (js::js_trim(text).empty()) return std::string(raw_content);
  return text;
}

}  // namespace ovik_kl::d2
