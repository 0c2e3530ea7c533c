#pragma once
// Help of one command: its about, usage line, subcommands, arguments and options. The
// short form (-h) sets each help text beside its argument; the long form (--help and the
// `help` subcommand) shows the long about and long help texts, each below its argument.

#include <string>
#include <string_view>
#include <vector>

#include "app/src/bin/zelto/arg_definition.hpp"

namespace zelto::cli {

enum class HelpForm { short_form, long_form };

/// What the `help` subcommand says of itself in its parent's list.
inline constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

/// The help of the command reached by `path` from `root`, ending with a line feed.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path, std::string_view program,
                        HelpForm form);

}  // namespace zelto::cli
