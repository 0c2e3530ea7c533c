#pragma once
// Parses a command line against a definition. Options take their value as the next word
// or after "="; a repeatable option adds one value per occurrence; a once-only option or
// flag given twice is refused, wherever the two stood. Global options are taken at every
// depth and land in the matches of the command that defines them. Every command answers
// -h (short help) and --help (long help), the root -V and --version, and a command with
// subcommands a `help` subcommand naming the command to show.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/bin/zelto/args/arg_definition.hpp"
#include "app/src/bin/zelto/args/arg_matches.hpp"

namespace zelto::cli {

/// What ends the process instead of a parsed command line.
struct ParseStop {
  std::uint8_t code = 2;   // 0 for help and version asked for, 2 for the rest
  bool to_stdout = false;  // help and version asked for; everything else is on stderr
  std::string text;        // ends with a line feed

  bool operator==(const ParseStop&) const = default;
};

/// The width help is wrapped to when the caller names none.
inline constexpr std::size_t kDefaultHelpWidth = 100;

/// Parses `words` (the arguments after the program's path) against `root`. `program`
/// names the root in usage lines; help asked for is wrapped to `help_width` characters.
std::expected<ArgMatches, ParseStop> parse_command_line(const CommandDef& root, std::string_view program,
                                                        std::span<const std::string> words,
                                                        std::size_t help_width = kDefaultHelpWidth);

/// The usage error "error: <message>" with the usage line of the command `path` reaches.
ParseStop usage_error(const CommandDef& root, const std::vector<std::string>& path, std::string_view program,
                      std::string_view message);

/// The name usage lines show: the last component of the program's path when it is valid
/// UTF-8 and not empty, else `fallback`.
std::string program_name(std::string_view program_path, std::string_view fallback);

}  // namespace zelto::cli
