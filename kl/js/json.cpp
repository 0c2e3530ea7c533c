// The JSON reader: Boost's event parser drives Boost's value stack through a handler of
// our own, which decides the number kinds from the text and converts number text with
// correct rounding, as JSON.parse does. Text exactly as stringify writes it (every
// ledger line) has a reader of its own, which fills the same value stack in one pass.

#include "kl/js/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovik_kl::js {

namespace {

// Reused across the parses of one thread, so a parse of a typical line allocates only
// the values it returns. Boost's value stack holds members flat, as key/value pairs,
// and builds each object and array once at its end, sized exactly; a repeated key keeps
// the first position and takes the last value, as in JSON.parse.
struct BuildScratch {
  json::value_stack values;
  std::string number_text;  // a number split over several parser events
  // A string's unescaped text: room for the rest of the text, so a run between escapes
  // is copied without a check of the room.
  std::unique_ptr<char[]> unescaped;
  std::size_t unescaped_room = 0;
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

// The number kind follows the text: an integer text is an integer kind while it fits
// in 64 bits; a fraction or an exponent always makes a double, even "1.0". `integer`:
// the text has neither, when the caller's reading found that already.
template <class Values>
void push_number(Values& values, std::string_view text, std::optional<bool> integer = std::nullopt) {
  const char* const first = text.data();
  const char* const last = first + text.size();
  const bool negative = text.front() == '-';
  if (integer ? *integer : text.find_first_of(".eE") == std::string_view::npos) {
    if (!negative) {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc{}) return values.push_uint64(u);
    } else if (text == "-0") {
      return values.push_double(-0.0);
    } else {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) return values.push_int64(i);
    }
  }
  // std::from_chars rounds correctly, where Boost's own conversion does not.
  double d = 0;
  if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
    d = leading_decimal_exponent(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  values.push_double(d);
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
      push_number(s_.values, std::string_view(rest.data(), rest.size()));
    } else {
      s_.number_text.append(rest.data(), rest.size());
      push_number(s_.values, s_.number_text);
      s_.number_text.clear();
    }
    return true;
  }

  BuildScratch& s_;
};

// A reader for the one text that stringify writes for an object, which is how every
// ledger line is written: no white space, only stringify's escapes and number texts,
// no key twice, and in each object its array-index keys first, in ascending numeric
// order (the order stringify writes them in). It builds the same values as the event parser
// (through the same value stack and number kinds) in one pass that also settles that
// the text is its stringify text, and gives up on anything else, which the event
// parser then reads or refuses. Giving up is never an error: a text it does not take
// may still be good JSON.
template <class Sink>
class StringifyTextReader {
 public:
  StringifyTextReader(std::string_view text, std::size_t max_depth, BuildScratch& scratch, Sink& sink)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(std::min(max_depth, kMaxReadDepth)),
        s_(scratch), sink_(sink) {}

  /// Whether the text is one object in stringify's text; the sink then holds it.
  bool read() { return p_ != end_ && *p_ == '{' && container(true) && p_ == end_; }

  /// The keys read, at every depth.
  std::size_t keys() const { return keys_; }

 private:
  // Deeper text is left to the event parser, which needs no stack of its own for it.
  static constexpr std::size_t kMaxReadDepth = 256;

  // Where an object's keys stand against stringify's order: the array-index keys come
  // first, each above the one before, and the other keys after them.
  struct KeyOrder {
    std::uint64_t next_index = 0;  // the least index the next index key may have
    bool named = false;            // a key that is no index has come
  };

  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return container(true);
      case '[': return container(false);
      case '"': return string(nullptr);
      case 't': return literal("true", [this] { sink_.push_bool(true); });
      case 'f': return literal("false", [this] { sink_.push_bool(false); });
      case 'n': return literal("null", [this] { sink_.push_null(); });
      default: return number();
    }
  }

  template <class Push>
  bool literal(std::string_view word, Push push) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    push();
    return true;
  }

  // An object (`members`) or an array at '{' or '['.
  bool container(bool members) {
    if (++depth_ >= max_depth_) return false;
    const char close = members ? '}' : ']';
    ++p_;
    sink_.open();
    std::size_t count = 0;
    KeyOrder order;
    if (p_ != end_ && *p_ == close) {
      ++p_;
    } else {
      for (;;) {
        if (members) {
          if (p_ == end_ || *p_ != '"' || !string(&order)) return false;
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
        }
        if (!value()) return false;
        ++count;
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != close) return false;
        ++p_;
        break;
      }
    }
    if (members) {
      if (!sink_.push_object(count)) return false;
    } else {
      sink_.push_array(count);
    }
    --depth_;
    return true;
  }

  // The mask of the bytes of `block` that a string cannot simply copy:
  // '"', '\\', a control character or any byte of a multi-byte character.
#if defined(__SSE2__)
  static unsigned special_bytes(__m128i block) {
    // Signed, bytes from 0x80 up are below 0x20 too.
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
  }
#endif
  static bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

  // The first byte in [p, end) that a string cannot simply copy, or end.
  static const char* next_special(const char* p, const char* const end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const unsigned mask = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (mask != 0) return p + __builtin_ctz(mask);
      p += 16;
    }
#endif
    while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // As `next_special`, copying the bytes passed over to `out` (which moves with them).
  // Sixteen bytes are written at a time, so up to fifteen past the copied bytes: never
  // more than the bytes of the text still ahead, and the unescaped text is never longer
  // than the text it is read from.
  static const char* next_special_copying(const char* p, const char* const end, char*& out) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
      const unsigned mask = special_bytes(block);
      if (mask != 0) {
        const unsigned skip = static_cast<unsigned>(__builtin_ctz(mask));
        out += skip;
        return p + skip;
      }
      p += 16;
      out += 16;
    }
#endif
    while (p != end && !is_special(static_cast<unsigned char>(*p))) *out++ = *p++;
    return p;
  }

  // The bytes of the well-formed UTF-8 character at `p`, a byte from 0x80 up, or 0: what
  // `utf8_character_length` gives. Where four bytes are there to read, the character is
  // read from them at once, with no branch on its length: a text's characters of two,
  // three and four bytes come in any order. By its lead byte a character has its length
  // and the range its second byte lies in, which rules out overlong forms, surrogates
  // and codes past U+10FFFF (Unicode's table of well-formed byte sequences); the bytes
  // after the second are continuation bytes.
  static std::size_t character_length(const char* p, const char* const end) {
    if (end - p < 4) return utf8_character_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, p, 4);
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
    struct Lead {
      std::uint8_t length;  // 0 for a continuation byte or a lead no character has
      std::uint8_t least;   // the second byte's range
      std::uint8_t span;
    };
    static constexpr std::array<Lead, 256> kLeads = [] {
      std::array<Lead, 256> leads{};
      for (std::size_t b = 0xc2; b <= 0xdf; ++b) leads[b] = Lead{2, 0x80, 0x3f};
      for (std::size_t b = 0xe0; b <= 0xef; ++b) leads[b] = Lead{3, 0x80, 0x3f};
      for (std::size_t b = 0xf0; b <= 0xf4; ++b) leads[b] = Lead{4, 0x80, 0x3f};
      leads[0xe0] = Lead{3, 0xa0, 0x1f};
      leads[0xed] = Lead{3, 0x80, 0x1f};
      leads[0xf0] = Lead{4, 0x90, 0x2f};
      leads[0xf4] = Lead{4, 0x80, 0x0f};
      return leads;
    }();
    // By length: the marks of the continuation bytes after the second (the first byte is
    // the lowest); no bytes pass for a length of 0.
    static constexpr std::array<std::uint32_t, 5> kRestMask = {0, 0, 0, 0xc00000, 0xc0c00000};
    static constexpr std::array<std::uint32_t, 5> kRestMarks = {1, 1, 0, 0x800000, 0x80800000};
    const Lead lead = kLeads[bytes & 0xff];
    const std::uint32_t second = bytes >> 8 & 0xff;
    const bool good = (second - lead.least <= lead.span) &
                      ((bytes & kRestMask[lead.length]) == kRestMarks[lead.length]);
    return good ? lead.length : 0;
  }

  // A string value, or a key of the object whose keys stand at `order`.
  bool string(KeyOrder* order) {
    const char* p = next_special(++p_, end_);  // past '"'
    std::string_view text(p_, static_cast<std::size_t>(p - p_));
    if (p == end_ || *p != '"') {
      // Most strings end at their first special byte; the rest are read on from it.
      if (!rest_of_string(p, text)) return false;
    }
    p_ = p + 1;
    if (order == nullptr) {
      sink_.push_string(text);
      return true;
    }
    // Stringify writes array-index keys first, in ascending order; a text whose index
    // keys stand otherwise is left to be compared (an index key given twice fails the
    // ascent too).
    if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      if (const std::optional<std::uint32_t> index = array_index_of_key(text)) {
        if (order->named || *index < order->next_index) return false;
        order->next_index = std::uint64_t{*index} + 1;
      } else {
        order->named = true;
      }
    } else {
      order->named = true;
    }
    sink_.push_key(text);
    ++keys_;
    return true;
  }

  // The character of each short escape, by the byte after its backslash; 0 for any
  // other byte.
  static constexpr std::array<char, 256> kShortEscapes = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
  }();

  // The string from its first special byte, at `p`, to its closing quote, where `p`
  // ends: its text (unescaped, in the scratch, once there is an escape) in `text`.
  // Until the first escape the text is the string's own bytes, so nothing is copied.
  bool rest_of_string(const char*& p, std::string_view& text) {
    char* unescaped = nullptr;
    char* out = nullptr;  // once there was an escape: where the text's next byte goes
    for (;;) {
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\') {
        if (out == nullptr) {
          unescaped = unescaped_room(static_cast<std::size_t>(end_ - p_));
          std::memcpy(unescaped, p_, static_cast<std::size_t>(p - p_));
          out = unescaped + (p - p_);
        }
        // The short escapes from a table, with no branch on which one it is; a \u
        // escape, or none, through the full check.
        if (const char character = end_ - p >= 2 ? kShortEscapes[static_cast<unsigned char>(p[1])] : '\0';
            character != '\0') {
          *out++ = character;
          p += 2;
        } else if (const std::optional<char> escaped = stringify_escape(p, end_)) {
          *out++ = *escaped;
        } else {
          return false;
        }
      } else if (c < 0x20) {
        return false;  // JSON has no bare control characters
      } else {
        const std::size_t length = character_length(p, end_);
        if (length == 0) return false;
        if (out != nullptr) {
          // Four bytes at once where the text has them: room the text ahead leaves.
          if (end_ - p >= 4) {
            std::memcpy(out, p, 4);
          } else {
            std::memcpy(out, p, length);
          }
          out += length;
        }
        p += length;
      }
      p = out == nullptr ? next_special(p, end_) : next_special_copying(p, end_, out);
    }
    text = out == nullptr ? std::string_view(p_, static_cast<std::size_t>(p - p_))
                          : std::string_view(unescaped, static_cast<std::size_t>(out - unescaped));
    return true;
  }

  // The scratch for a string's unescaped text, with room for `bytes`.
  char* unescaped_room(std::size_t bytes) {
    if (s_.unescaped_room < bytes) {
      const std::size_t room = std::max(bytes, 2 * s_.unescaped_room);
      s_.unescaped = std::make_unique_for_overwrite<char[]>(room);
      s_.unescaped_room = room;
    }
    return s_.unescaped.get();
  }

  bool number() {
    const char* const first = p_;
    const auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    const std::string_view text(first, static_cast<std::size_t>(p_ - first));
    if (integer) {
      // Up to 15 digits the integer is below 2^53, where stringify writes every integer
      // just so (the grammar above left no leading zero), but -0.
      const bool negative = *first == '-';
      if (text.size() - negative <= 15) {
        std::uint64_t magnitude = 0;
        for (const char digit : text.substr(negative)) magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit - '0');
        if (!negative) {
          sink_.push_uint64(magnitude);
        } else if (magnitude == 0) {
          return false;
        } else {
          sink_.push_int64(-static_cast<std::int64_t>(magnitude));
        }
        return true;
      }
    }
    if (!is_stringify_number(text)) return false;
    push_number(sink_, text, integer);
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
  BuildScratch& s_;
  Sink& sink_;
  std::size_t depth_ = 0;
  std::size_t keys_ = 0;
};

// The reader's values on Boost's value stack, as the event parser builds them.
struct BoostSink {
  json::value_stack& values;
  void open() {}
  void push_null() { values.push_null(); }
  void push_bool(bool b) { values.push_bool(b); }
  void push_int64(std::int64_t i) { values.push_int64(i); }
  void push_uint64(std::uint64_t u) { values.push_uint64(u); }
  void push_double(double d) { values.push_double(d); }
  void push_string(std::string_view text) { values.push_string(text); }
  void push_key(std::string_view text) { values.push_key(text); }
  // A key given twice is settled once the whole object is read (see the caller).
  bool push_object(std::size_t count) {
    values.push_object(count);
    return true;
  }
  void push_array(std::size_t count) { values.push_array(count); }
};

// The reader's values packed straight into an allocator: a stack of members (a key, or
// none in an array, and a value) whose top `count` become an object's or an array's
// table when it closes, and the keys of the containers still open.
class PackedSink {
 public:
  explicit PackedSink(PackedAllocator& allocator) : allocator_(allocator) { t_open_keys.clear(); }

  const PackedValue* root() {
    if (top_ != 1) return nullptr;
    auto* value = ::new (allocator_.allocate(sizeof(PackedValue), alignof(PackedValue))) PackedValue;
    *value = members_.front().value;
    return value;
  }

  void open() {
    t_open_keys.push_back(pending_key_);
    pending_key_ = nullptr;
  }
  void push_null() { push([](PackedValue& v) { v.hold_scalar(json::kind::null); v.uint64 = 0; }); }
  void push_bool(bool b) { push([b](PackedValue& v) { v.hold_scalar(json::kind::bool_); v.uint64 = 0; v.boolean = b; }); }
  void push_int64(std::int64_t i) { push([i](PackedValue& v) { v.hold_scalar(json::kind::int64); v.int64 = i; }); }
  void push_uint64(std::uint64_t u) { push([u](PackedValue& v) { v.hold_scalar(json::kind::uint64); v.uint64 = u; }); }
  void push_double(double d) { push([d](PackedValue& v) { v.hold_scalar(json::kind::double_); v.number = d; }); }
  void push_string(std::string_view text) {
    const char* chars = text.empty() ? nullptr : allocator_.keep_text(text);
    push([&](PackedValue& v) { v.hold(json::kind::string, text.size(), chars); });
  }
  void push_key(std::string_view text) { pending_key_ = allocator_.keep_key_given_lately(text); }

  // False when a key stands twice in the object.
  bool push_object(std::size_t count) {
    const Pending* const first = members_.data() + (top_ - count);
    if (count <= kPackedSortedLookupFrom && !keys_differ(first, count)) return false;
    PackedMember* members = make_packed_members(allocator_, count, [first](std::size_t i, PackedValue& place) {
      place = first[i].value;
      return first[i].key;
    });
    if (count > kPackedSortedLookupFrom && !sort_packed_keys(members, count)) return false;
    top_ -= count;
    close([&](PackedValue& v) { v.hold(json::kind::object, count, members); });
    return true;
  }
  void push_array(std::size_t count) {
    const Pending* const first = members_.data() + (top_ - count);
    PackedValue* elements = nullptr;
    if (count > 0) {
      elements = static_cast<PackedValue*>(allocator_.allocate(count * sizeof(PackedValue), alignof(PackedValue)));
      for (std::size_t i = 0; i < count; ++i) elements[i] = first[i].value;
    }
    top_ -= count;
    close([&](PackedValue& v) { v.hold(json::kind::array, count, elements); });
  }

 private:
  // A value read, and the place of its key when it is a member: an object's or an
  // array's table is made from the top ones when it closes.
  struct Pending {
    const char* key;
    PackedValue value;
  };

  // `fill` sets what the value holds.
  // A push is a value or more a member of every line's reading: the stack is a bump
  // into room the thread keeps, a call only when the room grows.
  template <class Fill>
  void push(Fill fill) {
    if (top_ == members_.size()) [[unlikely]] grow_members();
    Pending& member = members_[top_++];
    member.key = pending_key_;
    member.value = PackedValue{};
    pending_key_ = nullptr;
    fill(member.value);
  }
  [[gnu::noinline]] void grow_members() { members_.resize(std::max<std::size_t>(64, 2 * members_.size())); }
  template <class Fill>
  void close(Fill fill) {
    pending_key_ = t_open_keys.back();
    t_open_keys.pop_back();
    push(fill);
  }
  // For objects of up to `kPackedSortedLookupFrom` members. Two keys' texts are compared
  // only when their lengths and end bytes agree, and a key is looked for among the keys
  // before it only when one of them may agree so: a set of bits, one for each mark's
  // hash, tells when none can.
  static bool keys_differ(const Pending* members, std::size_t count) {
    std::array<std::uint64_t, kPackedSortedLookupFrom> marks;
    std::array<std::uint64_t, 4> seen{};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view key = packed_key_text(members[i].key);
      marks[i] = key.empty() ? 0
                             : key.size() | static_cast<std::uint64_t>(static_cast<unsigned char>(key.front())) << 32 |
                                   static_cast<std::uint64_t>(static_cast<unsigned char>(key.back())) << 40;
      const std::uint64_t bit = (marks[i] * 0x9E3779B97F4A7C15ULL) >> 56;
      std::uint64_t& word = seen[bit >> 6];
      const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
      if ((word & mask) != 0) {
        for (std::size_t j = 0; j < i; ++j) {
          if (marks[i] == marks[j] && (members[i].key == members[j].key ||
                                       same_text(key, packed_key_text(members[j].key)))) {
            return false;
          }
        }
      }
      word |= mask;
    }
    return true;
  }

  // Reused from line to line by the thread.
  static thread_local std::vector<Pending> t_members;
  static thread_local std::vector<const char*> t_open_keys;

  PackedAllocator& allocator_;
  // The thread's stack, found once a reading rather than at every value: its room, of
  // which the first `top_` members are this reading's.
  std::vector<Pending>& members_ = t_members;
  std::size_t top_ = 0;
  const char* pending_key_ = nullptr;
};

thread_local std::vector<PackedSink::Pending> PackedSink::t_members;
thread_local std::vector<const char*> PackedSink::t_open_keys;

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
    return std::unexpected("the JSON text is " + std::string(json_kind_phrase(*value)) + ", not an object");
  }
  return std::move(value->get_object());
}

std::optional<json::object> parse_stringify_text_object(std::string_view text, std::size_t max_depth,
                                                        json::storage_ptr storage) {
  ScratchLease lease(text.size());
  BuildScratch& scratch = lease.get();
  scratch.values.reset(std::move(storage));
  BoostSink sink{scratch.values};
  StringifyTextReader reader(text, max_depth, scratch, sink);
  if (!reader.read()) return std::nullopt;
  json::value value = scratch.values.release();
  json::object& object = value.get_object();
  // A key given twice reads as one member, which stringify writes once.
  if (members_within(object) != reader.keys()) return std::nullopt;
  return std::move(object);
}

const PackedValue* pack_stringify_text_object(std::string_view text, PackedAllocator& allocator,
                                              std::size_t max_depth) {
  ScratchLease lease(text.size());
  PackedSink sink(allocator);
  StringifyTextReader reader(text, max_depth, lease.get(), sink);
  return reader.read() ? sink.root() : nullptr;
}

json::array text_array(std::span<const std::string> texts) {
  json::array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

std::string_view json_kind_phrase(const json::value& value) {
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

}  // namespace ovik_kl::js
