#pragma once
// One argument of a desktop entry's Exec line, quoted the way the freedesktop Desktop
// Entry Specification reads it back: the start-at-login entry and the URL-scheme
// handler both write the program's own path through it.

#include <string>
#include <string_view>

namespace zelto::deep_link {

/// `argument` as the file holds it, in three steps whose order matters:
///   1. with a reserved character (space, tab, line feed, ", ', \, >, <, ~, |, &, ;, $,
///      *, ?, #, (, ), `) it is wrapped in double quotes, and ", `, $ and \ inside get a
///      backslash before them; otherwise it is kept as it is;
///   2. every "%" is doubled (a field code would be read otherwise);
///   3. the string escapes of a value: tab, line feed and carriage return become \t, \n
///      and \r, every backslash becomes two (so one escaped in step 1 ends as four).
/// Space is not escaped.
std::string desktop_exec_quote(std::string_view argument);

}  // namespace zelto::deep_link
