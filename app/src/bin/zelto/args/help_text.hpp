#pragma once
// Help of one command: its about, usage line, subcommands, arguments and options. The
// short form (-h) sets each help text beside its argument; the long form (--help and the
// `help` subcommand) shows the long about and long help texts, each below its argument.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/bin/zelto/args/arg_definition.hpp"

namespace zelto::cli {

enum class HelpForm { short_form, long_form };

/// What the `help` subcommand says of itself in its parent's list.
inline constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

/// The help of the command reached by `path` from `root`, ending with a line feed, its
/// lines wrapped at spaces to `width` characters: a text that goes on past the width
/// continues on the next line at the column it began in (the help column of the short
/// form, the indent of the long form, below "Usage: " for the usage line). Only a word
/// longer than a line passes the width.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path, std::string_view program,
                        HelpForm form, std::size_t width);

}  // namespace zelto::cli
