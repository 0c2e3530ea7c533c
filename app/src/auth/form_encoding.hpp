#pragma once
// application/x-www-form-urlencoded, as the sign-in writes its authorization query and
// reads the browser's callback query.

#include <map>
#include <string>
#include <string_view>

namespace zelto::auth {

/// A decoded query: each name once, with the value of its last occurrence.
using QueryParams = std::map<std::string, std::string>;

/// Each byte of `text`: ASCII letters, digits and "*", "-", ".", "_" unchanged, a space as
/// "+", every other byte as "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

/// Appends name=value, both form-encoded, to `query`, after an "&" when `query` is not
/// empty.
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

/// Decodes `query` (the part after "?", without it): pairs split at "&" (empty ones
/// skipped), name and value at the first "=", "+" read as a space, "%" and two hex
/// digits as that byte (any other "%" kept), bytes that are not UTF-8 as U+FFFD. A later
/// duplicate name replaces the earlier value.
QueryParams decode_form_query(std::string_view query);

}  // namespace zelto::auth
