#include "connectors/email/mail_cleaning.hpp"

#include "connectors/email/mail_header_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::email {

namespace js = ovik_kl::js;

namespace {

// The patterns exactly as the cleaning rules state them. The accented letters of 8 and
// 10 and the sign of 20 are the single code points U+00E9, U+00F3 and U+00A9.
constinit const js::LazyRegex kCleanRuleTable[kCleanRuleCount] = {
    js::LazyRegex{R"(^On .{4,200}wrote:\s*$)"},
    js::LazyRegex{R"(^On )"},
    js::LazyRegex{R"(wrote:\s*$)"},
    js::LazyRegex{R"(^-{2,}\s*(Original|Forwarded) [Mm]essage\s*-{2,}$)"},
    js::LazyRegex{R"(^_{5,}$)"},
    js::LazyRegex{R"(^From: )"},
    js::LazyRegex{R"(^(Sent|Date): )"},
    js::LazyRegex{"^Le .+ a \u00E9crit\\s*:$"},
    js::LazyRegex{R"(^Am .+ schrieb .+:$)"},
    js::LazyRegex{"^El .+ escribi\u00F3:$"},
    js::LazyRegex{R"(^\s*>)"},
    js::LazyRegex{R"((?i)^Sent from my )"},
    js::LazyRegex{R"((?i)^Get Outlook for )"},
    js::LazyRegex{R"((?i)^Content-(Type|Transfer-Encoding|Disposition):)"},
    js::LazyRegex{R"((?i)^charset=)"},
    js::LazyRegex{R"(^--[-=_A-Za-z0-9]{10,}$)"},
    js::LazyRegex{R"(https?://\S+)"},
    js::LazyRegex{R"((?i)unsubscribe)"},
    js::LazyRegex{R"((?i)view (this|it) in (your )?browser|manage (your )?(email )?preferences|update (your )?(email )?preferences|email preferences)"},
    js::LazyRegex{"(?i)^(\u00A9|\\(c\\)|copyright)\\s*\\d{4}"},
    js::LazyRegex{R"((?i)all rights reserved)"},
    js::LazyRegex{R"((?i)confidential(ity)? (notice|note)|this (e-?mail|message|communication)( and any attachments)? (is|are|may (be|contain)) (confidential|privileged|intended))"},
    js::LazyRegex{R"((?i)^\s*\[(cid:[^\]]*|image:\s*[^\]]*|image)\]\s*$)"},
    js::LazyRegex{R"(^\s*(<[^>]+>\s*)+$)"},
    js::LazyRegex{R"(^\s*[.#]?[\w-]+\s*\{[^}]*\}\s*$)"},
    js::LazyRegex{R"(<style)"},
    js::LazyRegex{R"(</style>)"},
    js::LazyRegex{R"(^\s*$)"},
};

const js::Regex& compiled_clean_rule(std::size_t number) {
  if (number == 0 || number > kCleanRuleCount) throw ovik_kl::InternalFault("a cleaning rule number is 1 to 28");
  try {
    return kCleanRuleTable[number - 1].get();
  } catch (const ovik_kl::InternalFault&) {
    throw ovik_kl::InternalFault("a rule pattern compiles");
  }
}

bool cleaning_is_blank(std::string_view line) { return trim_white_space_start(line).empty(); }

bool begins_with_byte(std::string_view text, char c) { return !text.empty() && text.front() == c; }

// "^\s*<[^>]+>..." without its leading white space: every ">" of a matching line closes
// one tag, so the line matches exactly when each stretch up to and including a ">" (the
// last one together with what follows it) matches on its own. Each stretch holds one
// tag, so no search backtracks over more than one tag, however many the line holds.
bool tag_line_matches(const js::Regex& rule, std::string_view stripped) {
  const std::size_t last = stripped.rfind('>');
  if (last == std::string_view::npos) return rule.is_match(stripped);
  std::size_t begin = 0;
  while (true) {
    const std::size_t gt = stripped.find('>', begin);
    if (gt == last) return rule.is_match(stripped.substr(begin));
    if (!rule.is_match(stripped.substr(begin, gt + 1 - begin))) return false;
    begin = gt + 1;
  }
}

// Whether the text after the first `close` is only white space, and an `open` (when
// given) stands before that `close`.
bool closes_line(std::string_view text, char close, char open) {
  const std::size_t at = text.find(close);
  if (at == std::string_view::npos) return false;
  if (open != '\0') {
    const std::size_t opened = text.find(open);
    if (opened == std::string_view::npos || opened > at) return false;
  }
  return cleaning_is_blank(text.substr(at + 1));
}

// The line with every run of spaces, tabs and no-break spaces made one space and taken
// off both ends, appended to `out`. Other white space inside the line stays. The result
// is never longer than the line, so it is written in place of a block of that size.
void append_squeezed_line(std::string_view line, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + line.size());
  char* const start = out.data() + base;
  char* write = start;
  bool gap = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const char c = line[pos];
    if (c == ' ' || c == '\t') {
      gap = true;
      ++pos;
      continue;
    }
    if (c == '\xC2' && pos + 1 < line.size() && line[pos + 1] == '\xA0') {
      gap = true;
      pos += 2;
      continue;
    }
    if (gap && write != start) *write++ = ' ';
    gap = false;
    *write++ = c;
    ++pos;
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
}

}  // namespace

std::span<const js::LazyRegex, kCleanRuleCount> clean_rules() { return std::span(kCleanRuleTable); }

// Before a pattern runs, the line is checked for what any match of it needs: the
// literal first character of an anchored pattern, the ":" at the end of 8 to 10, the
// first "]" or "}" followed only by white space in 23 and 25. Patterns 11 and 23 to 25
// and 28 open with "^\s*" followed by something that is not white space, so they are
// searched in the line without its leading white space. Apart from saving work, this
// keeps every search linear in the line: 9 and 23 would otherwise retry a long stretch
// for each of many starting points.
bool clean_rule_matches(std::size_t number, std::string_view line) {
  const js::Regex& rule = compiled_clean_rule(number);
  switch (number) {
    case 1:
    case 2:
      return begins_with_byte(line, 'O') && rule.is_match(line);
    case 4:
    case 16:
      return begins_with_byte(line, '-') && rule.is_match(line);
    case 5:
      return begins_with_byte(line, '_') && rule.is_match(line);
    case 6:
      return begins_with_byte(line, 'F') && rule.is_match(line);
    case 7:
      return (begins_with_byte(line, 'S') || begins_with_byte(line, 'D')) && rule.is_match(line);
    case 8:
      return begins_with_byte(line, 'L') && line.ends_with(':') && rule.is_match(line);
    case 9:
      return begins_with_byte(line, 'A') && line.ends_with(':') && rule.is_match(line);
    case 10:
      return begins_with_byte(line, 'E') && line.ends_with(':') && rule.is_match(line);
    case 11: {
      const std::string_view stripped = trim_white_space_start(line);
      return begins_with_byte(stripped, '>') && rule.is_match(stripped);
    }
    case 23: {
      const std::string_view stripped = trim_white_space_start(line);
      return begins_with_byte(stripped, '[') && closes_line(stripped, ']', '\0') && rule.is_match(stripped);
    }
    case 24: {
      const std::string_view stripped = trim_white_space_start(line);
      return begins_with_byte(stripped, '<') && tag_line_matches(rule, stripped);
    }
    case 25: {
      const std::string_view stripped = trim_white_space_start(line);
      return closes_line(stripped, '}', '{') && rule.is_match(stripped);
    }
    case 28:
      return rule.is_match(trim_white_space_start(line));
    default:
      return rule.is_match(line);
  }
}

std::optional<std::size_t> find_quote_cut(std::span<const std::string_view> lines, std::size_t start) {
  const std::size_t count = lines.size();
  // Whether one of the lines i + 1 to i + ahead (as far as they exist) matches `number`.
  auto ahead_matches = [&](std::size_t i, std::size_t ahead, std::size_t number) {
    for (std::size_t j = i + 1; j <= i + ahead && j < count; ++j) {
      if (clean_rule_matches(number, lines[j])) return true;
    }
    return false;
  };
  for (std::size_t i = start; i < count; ++i) {
    const std::string_view line = lines[i];
    if (clean_rule_matches(1, line)) return i;
    if (clean_rule_matches(2, line) && ahead_matches(i, 1, 3)) return i;
    if (clean_rule_matches(4, line)) return i;
    if (clean_rule_matches(5, line) && ahead_matches(i, 2, 6)) return i;
    if (clean_rule_matches(6, line) && ahead_matches(i, 3, 7)) return i;
    if (clean_rule_matches(8, line) || clean_rule_matches(9, line) || clean_rule_matches(10, line)) return i;
  }
  return std::nullopt;
}

bool keep_clean_line(std::size_t i, std::string_view line, std::span<const std::uint8_t> drop_flags, std::size_t n) {
  if (i < drop_flags.size() && drop_flags[i] != 0) return false;
  for (std::size_t number : {11, 12, 13, 14, 15, 16, 19, 20, 21}) {
    if (clean_rule_matches(number, line)) return false;
  }
  if (clean_rule_matches(18, line)) {
    // The last third of n lines begins at n - ceil(n / 3).
    if (n == 0 || clean_rule_matches(17, line) || i >= n - (n + 2) / 3) return false;
  }
  for (std::size_t number : {23, 24, 25}) {
    if (clean_rule_matches(number, line)) return false;
  }
  return true;
}

std::string clean_mail_text(std::string_view body, bool forwarded) {
  // Line endings: CR LF, then any CR left, become LF. A body without CR is used as it is.
  std::string normalized;
  std::string_view text = body;
  if (body.find('\r') != std::string_view::npos) {
    normalized.reserve(body.size());
    for (std::size_t pos = 0;;) {
      const std::size_t cr = body.find('\r', pos);
      if (cr == std::string_view::npos) {
        normalized.append(body, pos);
        break;
      }
      normalized.append(body, pos, cr - pos);
      normalized += '\n';
      pos = cr + 1;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    }
    text = normalized;
  }

  std::vector<std::string_view> lines;
  for (std::size_t begin = 0;;) {
    const std::size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, lf - begin));
    begin = lf + 1;
  }

  // Quoted history. A forward keeps the line that opened it and the header block under
  // it (up to the first blank line); only a later opening cuts.
  if (const std::optional<std::size_t> cut = find_quote_cut(lines, 0)) {
    if (!forwarded) {
      lines.resize(*cut);
    } else {
      std::size_t j = *cut + 1;
      while (j < lines.size() && !cleaning_is_blank(lines[j])) ++j;
      if (const std::optional<std::size_t> later = find_quote_cut(lines, j)) lines.resize(*later);
    }
  }

  // Style blocks run to a line holding "</style>", disclaimer blocks to a blank line.
  std::vector<std::uint8_t> drop(lines.size(), 0);
  bool in_style = false;
  bool in_disclaimer = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (in_style) {
      if (clean_rule_matches(27, line)) {
        in_style = false;
      } else {
        drop[i] = 1;
      }
    } else if (in_disclaimer) {
      if (clean_rule_matches(28, line)) {
        in_disclaimer = false;
      } else {
        drop[i] = 1;
      }
    } else if (clean_rule_matches(26, line)) {
      drop[i] = 1;
      in_style = !clean_rule_matches(27, line);
    } else if (clean_rule_matches(22, line)) {
      drop[i] = 1;
      in_disclaimer = true;
    }
  }

  std::size_t n = lines.size();
  while (n > 0 && cleaning_is_blank(lines[n - 1])) --n;

  // Kept lines go straight into the output, squeezed; a line that comes out empty right
  // after an empty one is taken back out.
  std::string out;
  out.reserve(text.size());
  bool out_has_line = false;
  bool last_line_empty = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keep_clean_line(i, lines[i], drop, n)) continue;
    const std::size_t mark = out.size();
    if (out_has_line) out += '\n';
    const std::size_t content = out.size();
    append_squeezed_line(lines[i], out);
    const bool empty = out.size() == content;
    if (empty && out_has_line && last_line_empty) {
      out.resize(mark);
      continue;
    }
    last_line_empty = empty;
    out_has_line = true;
  }
  const std::string_view trimmed = trim_white_space(out);
  const auto offset = static_cast<std::size_t>(trimmed.data() - out.data());
  const std::size_t length = trimmed.size();
  out.erase(0, offset);
  out.resize(length);
  return out;
}

bool is_forward_subject(std::string_view subject) {
  const std::string_view rest = trim_white_space_start(subject);
  std::string head;
  for (std::size_t i = 0; i < rest.size() && i < 4; ++i) head += runner::ascii_lower(rest[i]);
  return head.starts_with("fwd:") || head.starts_with("fw:");
}

}  // namespace zelto::email
