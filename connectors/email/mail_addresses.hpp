#pragma once
// The mail addresses of a header value: how a From, To or Cc value is cut into its
// mailboxes (display names in double quotes may hold commas, an angle-bracket address may
// follow them) and how one mailbox becomes the lower-case address a participant carries,
// or nothing when it is not a plausible address on an ASCII domain.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::email {

/// The normalised addresses of a header value, in order, repeats kept. The value is cut
/// at each "," outside double quotes and outside angle brackets (a backslash inside
/// quotes escapes the character after it, so it never ends them); each piece is trimmed,
/// empty pieces are dropped and the rest go through `normalize_mailbox`, which drops
/// those that are no address.
std::vector<std::string> split_address_header(std::string_view value);

/// One mailbox as an address: the text in the last "<" before the first ">" that follows
/// it (the whole text when there is no such pair), trimmed, with the full Unicode
/// lower-case mapping. None unless it splits at its last "@" into a non-empty local part
/// free of white space and of <>,;"() and a domain of a-z, 0-9, "-" and "." whose last
/// "." is neither its first nor its last character and is followed by a-z, 0-9 and "-"
/// only. A domain that is not ASCII after lower-casing gives none.
std::optional<std::string> normalize_mailbox(std::string_view text);

}  // namespace zelto::email
