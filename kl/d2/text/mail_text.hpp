#pragma once
// The stored text of one mail (header lines, a blank line, the body) turned into what a
// model read sees: header block unfolded, link-only and long-token lines dropped, runs
// of spaces and blank lines collapsed. Pure functions: no state, no lock, no failure.

#include <string>
#include <string_view>

namespace ovik_kl::d2 {

/// The version of the cleaning below; stored on triage rows as "strip_version", so a
/// change of the rules must raise it.
inline constexpr unsigned kMailTextStripVersion = 3;

struct HeadBody {
  /// Everything before the first blank line, continuation lines joined with one space;
  /// empty when the text has no blank line.
  std::string head;
  /// Everything after that blank line, unchanged; the whole text when there is none.
  std::string body;
};

/// Splits at the first blank line (a line break, spaces or tabs, a line break; a line
/// break is "\n" or "\r\n"); the blank line belongs to neither part.
HeadBody split_head_body(std::string_view text);

/// `split_head_body(text).head` without the copy of the body.
std::string mail_head(std::string_view text);

/// Line breaks made "\n", the body's unreadable lines dropped, head and body tidied and
/// joined by one blank line.
std::string normalize_mail_text(std::string_view text);

/// `normalize_mail_text(text)` in place of what `out` held, into its room: a caller that
/// cleans mail after mail keeps one buffer for them all.
void normalize_mail_text_into(std::string& out, std::string_view text);

/// The text the read shows of a mail: its normalized text, or the raw text when
/// normalizing leaves nothing but white space.
std::string read_mail_text(std::string_view raw_content);

/// Runs of spaces, tabs and no-break spaces made one space, each line trimmed, runs of
/// blank lines made one, the whole trimmed.
std::string tidy_lines(std::string_view text);

/// Whether one body line stays: false for a line with a 200-character token that is
/// not a link, and for a line whose links leave three or fewer ASCII words.
bool is_readable_line(std::string_view line);

/// The rest of the first line beginning "Subject: " (anywhere in the text), trimmed; ""
/// when there is none.
std::string subject_line(std::string_view text);

}  // namespace ovik_kl::d2
