#pragma once
// When the world asserted a claim: the cited mail's send time when it is believable,
// else the mail's own Date: header in its RFC 2822 form, never a time more than one day
// after the moment of reading. A time that fails these rules is dropped, never guessed
// or clamped. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace ovik_kl::d2 {

/// One day in milliseconds: how far past the reading time an evidence time may lie.
inline constexpr long long kAssertedSlackMs = 86'400'000;

/// The UTC ISO text of the first Date: header of the mail's header block (the text
/// before its first blank line, folded lines joined), or none when there is none or it
/// is no valid RFC 2822 date with a numeric, UT or GMT zone.
std::optional<std::string> parse_mail_date(std::string_view mail_text);

/// The header date when it and the reference parse and the date is at most one day
/// after the reference.
std::optional<std::string> mail_date_asserted_at(std::string_view mail_text, std::string_view reference_iso);

/// The explicit time (normalised to ISO text) when it and the reference parse and it is
/// at most one day after the reference; else `mail_date_asserted_at`.
std::optional<std::string> checked_asserted_at(std::optional<std::string_view> explicit_time,
                                               std::string_view mail_text, std::string_view reference_iso);

}  // namespace ovik_kl::d2
