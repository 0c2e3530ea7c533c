/*
 * Turns a stored mail into the text meant for reading: line breaks are unified, the header block
 * is split off and unfolded, unreadable body lines are dropped, and spacing is tidied in both
 * parts before they are joined again. The subject lookup stands apart and works on the text as
 * given.
 */
#include "kl/d2/mail_text.hpp"

#include <vector>

#include "kl/core/regex.hpp"
#include "kl/d2/patterns.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

// The blank line that ends a header block and the header unfolding are the pattern
// table's HEADER_BLOCK_END_RE and HEADER_FOLD_RE.
const core::LazyRegex kLineBreak{R"(\r\n?)"};
const core::LazyRegex kLongToken{R"(\S{200,})"};
const core::LazyRegex kUrl{R"(https?://\S+)"};
const core::LazyRegex kAsciiWord{R"([A-Za-z]{2,})"};
const core::LazyRegex kSubjectHeader{R"((?m)^Subject: (.*)$)"};
// Space, tab and U+00A0 written as the characters themselves.
const core::LazyRegex kInlineSpace{"[ \t\u00A0]+"};

// Every piece between line feeds, the empty ones included.
std::vector<std::string_view> split_lines(std::string_view text) {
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

}  // namespace

HeadBody split_head_body(std::string_view text) {
  auto blank = HEADER_BLOCK_END_RE->first_match(text);
  // Without a blank line the whole text counts as body, so it goes through the line filter.
  if (!blank) return {std::string(), std::string(text)};
  return {HEADER_FOLD_RE->replace_all(text.substr(0, blank->begin()), " "), std::string(text.substr(blank->end()))};
}

std::string tidy_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view piece : split_lines(text)) {
    std::string line(js::js_trim(kInlineSpace->replace_all(piece, " ")));
    // A blank line is kept only after a non-blank one, so a run of them shrinks to one; one at the
    // very start or end falls to the final trim.
    if (!line.empty() || kept.empty() || !kept.back().empty()) kept.push_back(std::move(line));
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += kept[i];
  }
  return std::string(js::js_trim(joined));
}

// An unbroken run of 200 characters drops the line unless it holds "://". A line with a link needs
// at least four ASCII words besides it: "Read more at" plus a link has three and is dropped.
bool is_readable_line(std::string_view line) {
  for (const core::RegexMatch& token : kLongToken->all_matches(line)) {
    if (token.text().find("://") == std::string_view::npos) return false;
  }
  if (!kUrl->is_match(line)) return true;
  const std::string without_links = kUrl->replace_all(line, " ");
  return kAsciiWord->all_matches(without_links).size() > 3;
}

std::string normalize_mail_text(std::string_view text) {
  // This has to come first, since the line splitting looks for line feeds only.
  const std::string unified = kLineBreak->replace_all(text, "\n");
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
  // The blank line between the parts is added only when both have text.
  if (head.empty()) return body;
  if (body.empty()) return head;
  head.append("\n\n").append(body);
  return head;
}

std::string subject_line(std::string_view text) {
  auto found = kSubjectHeader->first_match(text);
  if (!found) return std::string();
  return std::string(js::js_trim(found->group(1)));
}

}  // namespace ovik_kl::d2
