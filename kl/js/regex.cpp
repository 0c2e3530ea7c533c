#include "kl/js/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "kl/js/fault.hpp"

namespace ovik_kl::js {

namespace {

std::atomic<std::uint64_t> g_compile_count{0};

// ASCII-only word boundary: the dialect judges `(?-u:\b)` on A-Z, a-z, 0-9 and "_"
// alone. Case-insensitivity is switched off inside, because Unicode case folding would
// let U+212A (Kelvin) or U+017F (long s) pass for an ASCII letter.
constexpr std::string_view kAsciiBoundary =
    "(?-i:(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_])))";
constexpr std::string_view kAsciiNonBoundary =
    "(?-i:(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_])))";

// The Unicode White_Space set, as the body of a character class.
constexpr std::string_view kWhiteSpaceRanges =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Per-thread scratch space: match data grows to the largest group count seen, and the
// JIT stack is large enough for lazy loops over long mails.
struct ThreadScratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;

  ThreadScratch() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (context == nullptr || jit_stack == nullptr) throw InternalFault("regex scratch space could not be allocated");
    pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadScratch() {
    if (data != nullptr) pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  pcre2_match_data* data_for(std::uint32_t needed_pairs) {
    if (data == nullptr || pairs < needed_pairs) {
      if (data != nullptr) pcre2_match_data_free(data);
      pairs = std::max<std::uint32_t>(needed_pairs, 16);
      data = pcre2_match_data_create(pairs, nullptr);
      if (data == nullptr) throw InternalFault("regex match data could not be allocated");
    }
    return data;
  }
};

ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

// UTF-16 code units of a run of UTF-8 bytes: one per lead byte, two for a four-byte
// sequence. A stray continuation byte counts nothing (it never starts a match).
std::size_t utf16_units_of(std::string_view bytes) {
  std::size_t units = 0;
  for (unsigned char b : bytes) {
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

// The engine's default step limit (10 million) tells runaway backtracking from a slow
// match, but a pattern whose work is linear in the text trips it on a text of a few
// megabytes (one long line of a mail body). The limit grows with the text, so that only
// work out of proportion to the text's size counts as runaway.
constexpr std::uint64_t kBaseMatchLimit = 10'000'000;
constexpr std::uint64_t kMatchStepsPerByte = 64;

std::uint32_t match_limit_for(std::size_t subject_bytes) {
  const std::uint64_t scaled = kMatchStepsPerByte * static_cast<std::uint64_t>(subject_bytes);
  const std::uint64_t limit = std::max(kBaseMatchLimit, scaled);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX));
}

std::size_t next_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size() + 1;
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::string translate_regex_dialect(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (!in_class && pattern.substr(i).starts_with("(?-u:\\b)")) {
      out += kAsciiBoundary;
      i += 8;
      continue;
    }
    if (!in_class && pattern.substr(i).starts_with("(?-u:\\B)")) {
      out += kAsciiNonBoundary;
      i += 8;
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      // PCRE2's own `\s` under UCP also takes U+180E; the dialect's is exactly the
      // White_Space set, spelled out. Inside a class the ranges are spliced in; a
      // negated `\S` there stays the (equally exact) property.
      if (next == 's') {
        if (in_class) {
          out += kWhiteSpaceRanges;
        } else {
          out += '[';
          out += kWhiteSpaceRanges;
          out += ']';
        }
        i += 2;
        continue;
      }
      if (next == 'S') {
        if (in_class) {
          out += "\\P{White_Space}";
        } else {
          out += "[^";
          out += kWhiteSpaceRanges;
          out += ']';
        }
        i += 2;
        continue;
      }
      if (next == 'u' && i + 2 < pattern.size() && pattern[i + 2] == '{') {
        out += "\\x{";
        i += 3;
        continue;
      }
      out += c;
      out += next;
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      // A "]" (after an optional "^") right at the start of a class is a literal.
      if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
      if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];
      continue;
    }
    if (in_class && c == '[' && pattern.substr(i).starts_with("[:")) {
      std::size_t close = pattern.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out += pattern.substr(i, close + 2 - i);
        i = close + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

std::uint64_t regex_compile_count() { return g_compile_count.load(std::memory_order_relaxed); }

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern) : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  std::string translated = translate_regex_dialect(pattern);
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw InternalFault("regex compile context could not be allocated");
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX |
                                PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                  &error, &error_offset, context);
  pcre2_compile_context_free(context);
  if (compiled_->code == nullptr) {
    throw InternalFault(fmt::format("the fixed pattern {:?} compiles (at offset {}: {})", std::string(pattern),
                                    error_offset, pcre2_error_text(error)));
  }
  // JIT is an accelerator only: without it the interpreter gives the same matches.
  (void)pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  group_count_ = captures;
  g_compile_count.fetch_add(1, std::memory_order_relaxed);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view text, std::size_t start, RegexMatch* out, std::size_t known_byte,
                   std::size_t known_units, bool* limit_hit) const {
  if (start > text.size()) return false;
  ThreadScratch& scratch = thread_scratch();
  pcre2_match_data* data = scratch.data_for(static_cast<std::uint32_t>(group_count_ + 1));
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  pcre2_set_match_limit(scratch.context, match_limit_for(text.size()));
  int rc = pcre2_match(compiled_->code, subject, text.size(), start, 0, data, scratch.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(compiled_->code, subject, text.size(), start, PCRE2_NO_JIT, data, scratch.context);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (limit_hit != nullptr &&
      (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)) {
    *limit_hit = true;
    return false;
  }
  if (rc < 0) {
    // A fixed pattern that exhausts the engine's limits must not pass for "no match".
    throw InternalFault(fmt::format("the pattern {:?} could be matched ({})", pattern_, pcre2_error_text(rc)));
  }
  if (out == nullptr) return true;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::uint32_t pairs = pcre2_get_ovector_count(data);
  out->groups.assign(group_count_ + 1, RegexGroup{});
  const std::size_t match_begin = ovector[0];
  if (known_byte > match_begin) known_byte = known_units = 0;
  const std::size_t match_begin16 = known_units + utf16_units_of(text.substr(known_byte, match_begin - known_byte));
  // A group inside a look-behind may begin before the match.
  auto units_at = [&](std::size_t offset) {
    return offset >= match_begin ? match_begin16 + utf16_units_of(text.substr(match_begin, offset - match_begin))
                                 : utf16_units_of(text.substr(0, offset));
  };
  for (std::size_t g = 0; g <= group_count_ && g < pairs; ++g) {
    PCRE2_SIZE b = ovector[2 * g];
    PCRE2_SIZE e = ovector[2 * g + 1];
    if (b == PCRE2_UNSET || e == PCRE2_UNSET || b > e) continue;
    RegexGroup& group = out->groups[g];
    group.matched = true;
    group.begin = b;
    group.end = e;
    group.begin16 = units_at(b);
    group.end16 = group.begin16 + utf16_units_of(text.substr(b, e - b));
    group.text = text.substr(b, e - b);
  }
  return true;
}

bool Regex::is_match(std::string_view text) const { return search(text, 0, nullptr); }

std::optional<RegexMatch> Regex::first_match(std::string_view text, std::size_t start) const {
  RegexMatch match;
  if (!search(text, start, &match)) return std::nullopt;
  return match;
}

// An empty match that begins where the previous match ended is skipped and the search
// resumes one character later. Each search counts UTF-16 units on from the previous
// match's end.
template <typename Visit>
void Regex::each_match(std::string_view text, std::size_t limit, Visit&& visit, bool* limit_hit) const {
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  std::size_t known_byte = 0;
  std::size_t known_units = 0;
  std::size_t taken = 0;
  RegexMatch match;
  while (pos <= text.size()) {
    if (!search(text, pos, &match, known_byte, known_units, limit_hit)) return;
    if (match.begin() == match.end() && last_end && match.end() == *last_end) {
      pos = next_char_boundary(text, match.begin());
      continue;
    }
    last_end = match.end();
    pos = match.end();
    known_byte = match.end();
    known_units = match.whole().end16;
    visit(match);  // may move the match away
    if (limit != 0 && ++taken >= limit) return;
  }
}

std::vector<RegexMatch> Regex::all_matches(std::string_view text) const {
  std::vector<RegexMatch> matches;
  each_match(text, 0, [&](RegexMatch& m) { matches.push_back(std::move(m)); });
  return matches;
}

std::string Regex::replace_n(std::string_view text, std::size_t limit, std::string_view replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  each_match(text, limit, [&](const RegexMatch& m) {
    out.append(text.substr(copied, m.begin() - copied));
    out.append(replacement);
    copied = m.end();
  });
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> Regex::replace_all_within_limit(std::string_view text,
                                                           std::string_view replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  bool limit_hit = false;
  each_match(
      text, 0,
      [&](const RegexMatch& m) {
        out.append(text.substr(copied, m.begin() - copied));
        out.append(replacement);
        copied = m.end();
      },
      &limit_hit);
  if (limit_hit) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::string Regex::replace_first(std::string_view text, std::string_view replacement) const {
  return replace_n(text, 1, replacement);
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_n(text, 0, replacement);
}

}  // namespace ovik_kl::js
