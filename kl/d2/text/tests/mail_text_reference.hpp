/*
 * Cleans a raw mail in a fixed order: line breaks are unified, the head is cut off at the first
 * blank line, unreadable body lines are dropped, and both parts are tidied and joined by one empty
 * line. Line breaks must come first, because the line splitter cuts at line feeds only. If nothing
 * readable is left, the raw content is returned instead.
 */
#pragma once
// The mail-text cleaning as it was written over the pattern table, before the
// hand-written scans of kl/d2/text/mail_text.cpp took its place. It is the oracle of
// the equivalence tests and the baseline of bench/d2_mail_text.cpp: every function here
// must give exactly the bytes its namesake in mail_text.hpp gives.

#include <string>
#include <string_view>
#include <vector>

#include "kl/d2/text/mail_text.hpp"
#include "kl/js/regex.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2::mail_text_reference {

// Returns views into `text`, which must outlive them. There is one more piece than there are line
// feeds: "a\n" gives "a" and "", and an empty text gives one empty piece.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
}

inline HeadBody split_head_body(std::string_view text) {
  auto blank = MAIL_BLANK_LINE_RE->first_match(text);
  // Without a blank line everything is body, so header-like lines then go through the readability
  // filter too.
  if (!blank) return {std::string(), std::string(text)};
  return {MAIL_FOLD_RE->replace_all(text.substr(0, blank->begin()), " "), std::string(text.substr(blank->end()))};
}

inline std::string tidy_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view piece : split_lines(text)) {
    std::string line(js::js_trim(INLINE_SPACE_RE->replace_all(piece, " ")));
    // An empty line is kept only after a non-empty one, or as the first: "a", "", "", "b" becomes
    // "a", "", "b". The final trim removes empty lines at either end.
    if (!line.empty() || kept.empty() || !kept.back().empty()) kept.push_back(std::move(line));
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += kept[i];
  }
  return std::string(js::js_trim(joined));
}

inline bool is_readable_line(std::string_view line) {
  for (const js::RegexMatch& token : LONG_TOKEN_RE->all_matches(line)) {
    // One long token without "://" condemns the whole line, whatever else it holds.
    if (token.text().find("://") == std::string_view::npos) return false;
  }
  if (!URL_RE->is_match(line)) return true;
  const std::string without_links = URL_RE->replace_all(line, " ");
  return ASCII_WORD_RE->all_matches(without_links).size() > 3;
}

inline std::string normalize_mail_text(std::string_view text) {
  const std::string unified = LINE_BREAK_RE->replace_all(text, "\n");
  const HeadBody parts = split_head_body(unified);

  std::string readable;
  bool first = true;
  for (std::string_view line : split_lines(parts.body)) {
    if (!is_readable_line(line)) continue;
    if (!first) readable.push_back('\n');
    readable.append(line);
    first = false;
  }
  std::string body = tidy_lines(readable);
  if (parts.head.empty()) return body;
  std::string head = tidy_lines(parts.head);
  // A head of spaces alone passes the check above and is empty only once tidied; without this
  // second check the result would open with two line feeds.
  if (head.empty()) return body;
  if (body.empty()) return head;
  head.append("\n\n").append(body);
  return head;
}

inline std::string read_mail_text(std::string_view raw_content) {
  std::string text = normalize_mail_text(raw_content);
  if (js::js_trim(text).empty()) return std::string(raw_content);
  return text;
}

}  // namespace ovik_kl::d2::mail_text_reference
