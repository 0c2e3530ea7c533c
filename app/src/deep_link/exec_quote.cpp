/*
 * Makes one Exec argument in three passes over the whole string, each working on the output of the
 * one before.
 */
#include "app/src/deep_link/exec_quote.hpp"

namespace zelto::deep_link {

namespace {

constexpr std::string_view kReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

bool escaped_inside_quotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

std::string desktop_exec_quote(std::string_view argument) {
  std::string quoted;
  if (argument.find_first_of(kReservedCharacters) != std::string_view::npos) {
    quoted.reserve(argument.size() + 2);
    quoted += '"';
    // The argument a$b leaves this pass as "a\$b" with its quotes, and the last pass doubles the
    // backslash to give "a\\$b".
    for (const char c : argument) {
      if (escaped_inside_quotes(c)) quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }

  std::string percent;
  percent.reserve(quoted.size());
  for (const char c : quoted) {
    percent += c;
    if (c == '%') percent += '%';
  }

  std::string value;
  value.reserve(percent.size());
  for (const char c : percent) {
    switch (c) {
      case '\t':
        value += "\\t";
        break;
      case '\n':
        value += "\\n";
        break;
      // A carriage return is escaped here but is not in the reserved set, so by itself it brings
      // no quotes.
      case '\r':
        value += "\\r";
        break;
      case '\\':
        value += "\\\\";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace zelto::deep_link
