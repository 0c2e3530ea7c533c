#pragma once
// Mail body cleaning: what the sender wrote in this one message, without the quoted
// history of a reply and without the lines that carry nothing of the sender's own
// (quoted lines, client signatures, MIME residue, view-in-browser and preference lines,
// copyright and rights lines, confidentiality notices, inline-image placeholders, lines
// of bare HTML tags, one-line CSS rules and style blocks). Line by line, over a fixed
// table of 28 patterns; white space is normalised at the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kl/js/regex.hpp"

namespace zelto::email {

/// The number of cleaning patterns.
inline constexpr std::size_t kCleanRuleCount = 28;

/// The cleaning patterns, numbered 1 to 28 in this order:
///  1-10 find the start of quoted history (reply headers in four languages, rulers,
///        quoted header blocks), see `find_quote_cut`;
/// 11-25 are tested line by line by `keep_clean_line` (22 opens a disclaimer block);
/// 26-28 serve the block pass (style blocks, the blank line that ends a disclaimer).
/// Each compiles on first use, once per process, and is shared by every thread after.
std::span<const ovik_kl::js::LazyRegex, kCleanRuleCount> clean_rules();

/// Whether pattern `number` (1 to 28) matches anywhere in `line` (a text without line
/// feeds). For a few patterns the search is narrowed to the part of the line that can
/// hold a match, with the same answer as a search of the whole line, so that no line,
/// however long, costs more than a few passes over it.
bool clean_rule_matches(std::size_t number, std::string_view line);

/// The body with its quoted history and boilerplate lines removed and its white space
/// normalised. `forwarded` (see `is_forward_subject`) keeps a forwarded message's own
/// header block and text. Never fails; the empty text gives the empty text.
std::string clean_mail_text(std::string_view body, bool forwarded);

/// Whether a subject marks a forward: after leading white space it begins, in any ASCII
/// case, with "fwd:" or "fw:".
bool is_forward_subject(std::string_view subject);

/// The index of the first line at or after `start` that opens quoted history, or none.
std::optional<std::size_t> find_quote_cut(std::span<const std::string_view> lines, std::size_t start);

/// Whether line `i` stays: its drop flag is clear and no dropping pattern takes it. `n`
/// is the number of lines up to the last line that is not blank; an unsubscribe line
/// without a link is dropped only in the last third of those lines.
bool keep_clean_line(std::size_t i, std::string_view line, std::span<const std::uint8_t> drop_flags, std::size_t n);

}  // namespace zelto::email
