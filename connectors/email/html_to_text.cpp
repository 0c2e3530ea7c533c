#include "connectors/email/html_to_text.hpp"

#include "connectors/email/mail_header_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/email/html_entities.hpp"
#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::email {

namespace {

constexpr std::size_t kHtmlNoPosition = std::string_view::npos;

// The byte length of the character at `pos`; a byte that begins no UTF-8 character
// counts as one.
std::size_t html_character_length(std::string_view text, std::size_t pos) {
  const std::size_t length = ovik_kl::js::utf8_character_length(text, pos);
  return length == 0 ? 1 : length;
}

bool html_is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t space = white_space_at(text, pos);
    if (space == 0) return false;
    pos += space;
  }
  return true;
}

bool is_tag_name_char(char c) {
  return runner::is_ascii_alpha(c) || runner::is_ascii_digit(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

// HTML reads a numeric reference to 0x80-0x9F as the windows-1252 character of that
// byte; the five bytes windows-1252 leaves unassigned keep their own value (0 here).
constexpr std::array<char32_t, 32> kWindows1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t numeric_reference_character(std::uint32_t value) {
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F) {
    const char32_t mapped = kWindows1252High[value - 0x80];
    return mapped != 0 ? mapped : static_cast<char32_t>(value);
  }
  return static_cast<char32_t>(value);
}

const HtmlNamedReference* find_named_reference(std::string_view name) {
  const auto* begin = std::begin(kHtmlNamedReferences);
  const auto* end = std::end(kHtmlNamedReferences);
  const auto* found = std::lower_bound(
      begin, end, name, [](const HtmlNamedReference& entry, std::string_view key) { return entry.name < key; });
  return found != end && found->name == name ? found : nullptr;
}

// Decodes the reference whose "&" stands at `amp`: appends its text and answers the
// position after it, or answers `amp` when no reference begins there.
std::size_t decode_one_reference(std::string_view text, std::size_t amp, std::string& out) {
  const std::size_t n = text.size();
  std::size_t pos = amp + 1;
  if (pos < n && text[pos] == '#') {
    ++pos;
    const bool hex = pos < n && (text[pos] == 'x' || text[pos] == 'X');
    if (hex) ++pos;
    const std::size_t digits = pos;
    std::uint32_t value = 0;
    for (; pos < n; ++pos) {
      const int digit = hex ? runner::hex_value(text[pos]) : (runner::is_ascii_digit(text[pos]) ? text[pos] - '0' : -1);
      if (digit < 0) break;
      // Past the last code point the exact value no longer matters.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (pos == digits) return amp;
    if (pos < n && text[pos] == ';') ++pos;
    ovik_kl::js::append_utf8(out, numeric_reference_character(value));
    return pos;
  }
  // Every name is letters and digits with an optional closing ";". The longest name that
  // fits wins: the whole run with its ";" when it is a name, else the longest leading part
  // of the run that is a legacy name (so "&notit;" reads as "¬" followed by "it;").
  std::size_t run_end = pos;
  while (run_end < n && run_end - pos <= kHtmlReferenceNameMax &&
         (runner::is_ascii_alpha(text[run_end]) || runner::is_ascii_digit(text[run_end]))) {
    ++run_end;
  }
  const std::size_t run = run_end - pos;
  if (run == 0) return amp;
  if (run_end < n && text[run_end] == ';' && run + 1 <= kHtmlReferenceNameMax) {
    if (const HtmlNamedReference* entry = find_named_reference(text.substr(pos, run + 1))) {
      out.append(entry->text);
      return run_end + 1;
    }
  }
  for (std::size_t length = std::min(run, kHtmlLegacyReferenceNameMax); length > 0; --length) {
    if (const HtmlNamedReference* entry = find_named_reference(text.substr(pos, length))) {
      out.append(entry->text);
      return pos + length;
    }
  }
  return amp;
}

// Finds the ">" that ends a tag: the first one at or after a position that no quoted
// stretch hides. Scanning on after a tag that never ends starts again inside the text
// that scan already covered, so a plain search could cost the square of the input (think
// of a text full of "a<b"). Two memories keep the total linear:
// - the first quote or ">" at or after a position, kept for the last position asked
//   (tag scans start at increasing positions);
// - the quotes at which a scan that found no end opened a quoted stretch: a later scan
//   that opens a stretch at the same quote goes the same way from there and fails too.
// A scan that succeeds is never covered again, since the scanner goes on after its ">".
class HtmlTagEndFinder {
 public:
  explicit HtmlTagEndFinder(std::string_view text) : text_(text) {}

  std::size_t find(std::size_t from) {
    std::size_t at = first_mark(from);
    opened_.clear();
    while (at != kHtmlNoPosition) {
      const char c = text_[at];
      if (c == '>') return at;
      if (!dead_quotes_.empty() && dead_quotes_[at]) break;
      opened_.push_back(at);
      const std::size_t close = text_.find(c, at + 1);
      if (close == kHtmlNoPosition) break;
      at = text_.find_first_of(kMarks, close + 1);
    }
    if (!opened_.empty()) {
      if (dead_quotes_.empty()) dead_quotes_.assign(text_.size(), false);
      for (std::size_t quote : opened_) dead_quotes_[quote] = true;
    }
    return kHtmlNoPosition;
  }

 private:
  static constexpr std::string_view kMarks = "\"'>";

  std::size_t first_mark(std::size_t from) {
    if (!cached_ || from < cached_from_ || (cached_mark_ != kHtmlNoPosition && from > cached_mark_)) {
      cached_ = true;
      cached_from_ = from;
      cached_mark_ = text_.find_first_of(kMarks, from);
    }
    return cached_mark_;
  }

  std::string_view text_;
  bool cached_ = false;
  std::size_t cached_from_ = 0;
  std::size_t cached_mark_ = kHtmlNoPosition;
  std::vector<bool> dead_quotes_;  // sized on the first failed scan that opened a quote
  std::vector<std::size_t> opened_;
};

enum class SkippedElement : std::uint8_t { kScript, kStyle, kHead };

constexpr std::array<std::string_view, 3> kSkippedNames = {"script", "style", "head"};

// Finds the end of a script, style or head element whose opening tag ends just before
// `from`: "</" + name (any case), then only white space up to the next ">"; a closing
// mark with anything else before its ">" is passed over from that ">". Answers the
// position after the closing ">", or kHtmlNoPosition.
//
// A search that fails has seen every closing mark a later search could reach: a later
// opening tag ends in a ">", and no ">" stands inside a stretch the failed search passed
// over. So after one failure every later search for that name fails at once.
class HtmlSkipFinder {
 public:
  explicit HtmlSkipFinder(std::string_view text) : text_(text) { failed_from_.fill(kHtmlNoPosition); }

  std::size_t find(SkippedElement element, std::size_t from) {
    const auto index = static_cast<std::size_t>(element);
    if (failed_from_[index] != kHtmlNoPosition && from >= failed_from_[index]) return kHtmlNoPosition;
    const std::string_view name = kSkippedNames[index];
    std::size_t at = from;
    while (true) {
      const std::size_t mark = find_closing_mark(name, at);
      if (mark == kHtmlNoPosition) break;
      const std::size_t after_name = mark + 2 + name.size();
      const std::size_t gt = text_.find('>', after_name);
      if (gt == kHtmlNoPosition) break;
      if (html_is_blank(text_.substr(after_name, gt - after_name))) return gt + 1;
      at = gt;
    }
    if (failed_from_[index] == kHtmlNoPosition || from < failed_from_[index]) failed_from_[index] = from;
    return kHtmlNoPosition;
  }

 private:
  std::size_t find_closing_mark(std::string_view name, std::size_t at) const {
    while (true) {
      const std::size_t mark = text_.find("</", at);
      if (mark == kHtmlNoPosition || text_.size() - mark - 2 < name.size()) return kHtmlNoPosition;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) same = runner::ascii_lower(text_[mark + 2 + i]) == name[i];
      if (same) return mark;
      at = mark + 2;
    }
  }

  std::string_view text_;
  std::array<std::size_t, 3> failed_from_{};
};

enum class TagKind : std::uint8_t { kOther, kSoftBreak, kHardBreak, kHeading, kPre, kBlockquote, kSkipped };

struct TagAction {
  TagKind kind = TagKind::kOther;
  SkippedElement skipped = SkippedElement::kScript;
};

TagAction tag_action(std::string_view name) {
  // The longest name with an action of its own is "blockquote".
  if (name.size() > 10) return {};
  char lowered_buffer[10];
  for (std::size_t i = 0; i < name.size(); ++i) lowered_buffer[i] = runner::ascii_lower(name[i]);
  const std::string_view lowered(lowered_buffer, name.size());
  if (lowered == "p" || lowered == "div" || lowered == "li" || lowered == "tr") return {TagKind::kSoftBreak};
  if (lowered == "br") return {TagKind::kHardBreak};
  if (lowered.size() == 2 && lowered[0] == 'h' && lowered[1] >= '1' && lowered[1] <= '6') return {TagKind::kHeading};
  if (lowered == "pre") return {TagKind::kPre};
  if (lowered == "blockquote") return {TagKind::kBlockquote};
  if (lowered == "script") return {TagKind::kSkipped, SkippedElement::kScript};
  if (lowered == "style") return {TagKind::kSkipped, SkippedElement::kStyle};
  if (lowered == "head") return {TagKind::kSkipped, SkippedElement::kHead};
  return {};
}

// The words of a line (references decoded) joined by single spaces into `out`.
void append_collapsed_words(std::string_view text, std::string& out) {
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t space = white_space_at(text, pos);
    if (space > 0) {
      gap = !out.empty();
      pos += space;
      continue;
    }
    if (gap) {
      out += ' ';
      gap = false;
    }
    const std::size_t length = html_character_length(text, pos);
    out.append(text, pos, length);
    pos += length;
  }
}

}  // namespace

void HtmlTextSink::append_text(std::string_view text) {
  if (pre_depth_ == 0) {
    const std::size_t old_size = current_.size();
    current_.append(text);
    for (std::size_t i = old_size; i < current_.size(); ++i) {
      if (current_[i] == '\r' || current_[i] == '\n') current_[i] = ' ';
    }
    return;
  }
  std::size_t begin = 0;
  while (true) {
    const std::size_t lf = text.find('\n', begin);
    if (lf == kHtmlNoPosition) {
      current_.append(text, begin);
      return;
    }
    current_.append(text, begin, lf - begin);
    hard_break();
    begin = lf + 1;
  }
}

void HtmlTextSink::soft_break() {
  if (html_is_blank(current_)) {
    current_.clear();
    return;
  }
  hard_break();
}

void HtmlTextSink::hard_break() {
  lines_.push_back(Line{quote_depth_, std::move(current_)});
  current_.clear();
}

std::string decode_html_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t amp = text.find('&', pos);
    if (amp == kHtmlNoPosition) {
      out.append(text, pos);
      return out;
    }
    out.append(text, pos, amp - pos);
    const std::size_t next = decode_one_reference(text, amp, out);
    if (next == amp) {
      out += '&';
      pos = amp + 1;
    } else {
      pos = next;
    }
  }
}

std::string html_to_text(std::string_view html) {
  HtmlTextSink sink;
  HtmlTagEndFinder tag_ends(html);
  HtmlSkipFinder skips(html);
  const std::size_t n = html.size();
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = html.find('<', pos);
    if (lt == kHtmlNoPosition) {
      sink.append_text(html.substr(pos));
      break;
    }
    sink.append_text(html.substr(pos, lt - pos));
    if (html.substr(lt + 1, 3) == "!--") {
      // A comment that never closes takes the rest of the input with it.
      const std::size_t close = html.find("-->", lt + 4);
      if (close == kHtmlNoPosition) break;
      pos = close + 3;
      continue;
    }
    std::size_t name_begin = lt + 1;
    const bool closing = name_begin < n && html[name_begin] == '/';
    if (closing) ++name_begin;
    std::size_t name_end = name_begin;
    while (name_end < n && is_tag_name_char(html[name_end])) ++name_end;
    const bool named = name_end > name_begin && runner::is_ascii_alpha(html[name_begin]) && name_end < n &&
                       (html[name_end] == '/' || html[name_end] == '>' || white_space_at(html, name_end) > 0);
    const std::size_t gt = named ? tag_ends.find(name_end) : kHtmlNoPosition;
    if (gt == kHtmlNoPosition) {
      // Not a tag after all ("5 < 6", "a<b" at the end, "<!DOCTYPE"): the "<" is text.
      sink.append_text("<");
      pos = lt + 1;
      continue;
    }
    pos = gt + 1;
    const TagAction action = tag_action(html.substr(name_begin, name_end - name_begin));
    switch (action.kind) {
      case TagKind::kSoftBreak: sink.soft_break(); break;
      case TagKind::kHardBreak: sink.hard_break(); break;
      case TagKind::kHeading:
        if (closing) {
          sink.soft_break();
        } else {
          sink.append_text(" ");
        }
        break;
      case TagKind::kPre:
        if (closing) {
          sink.close_pre();
        } else {
          sink.open_pre();
        }
        break;
      case TagKind::kBlockquote:
        sink.soft_break();
        if (closing) {
          sink.close_quote();
        } else {
          sink.open_quote();
        }
        break;
      case TagKind::kSkipped: {
        const std::size_t end = closing ? kHtmlNoPosition : skips.find(action.skipped, pos);
        if (end == kHtmlNoPosition) {
          sink.append_text(" ");
        } else {
          pos = end;
        }
        break;
      }
      case TagKind::kOther: sink.append_text(" "); break;
    }
  }
  sink.hard_break();

  std::string out;
  out.reserve(n / 2);
  std::string words;
  bool have_line = false;
  bool last_empty = false;
  for (const HtmlTextSink::Line& line : sink.lines()) {
    words.clear();
    append_collapsed_words(decode_html_references(line.text), words);
    if (words.empty()) {
      // An empty line only ever follows a line with text.
      if (!have_line || last_empty) continue;
      out += '\n';
      last_empty = true;
      continue;
    }
    if (have_line) out += '\n';
    for (std::uint64_t level = 0; level < std::min(line.quote_depth, kMaxQuoteMarkers); ++level) out += "> ";
    out += words;
    have_line = true;
    last_empty = false;
  }
  const std::string_view trimmed = trim_white_space(out);
  const auto offset = static_cast<std::size_t>(trimmed.data() - out.data());
  const std::size_t length = trimmed.size();
  out.erase(0, offset);
  out.resize(length);
  return out;
}

}  // namespace zelto::email
