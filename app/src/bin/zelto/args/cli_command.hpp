#pragma once
// The whole command-line surface of `zelto`: the eight global options and the 27
// subcommands with their arguments and help texts, in the order help lists them.

#include "app/src/bin/zelto/args/arg_definition.hpp"

namespace zelto::cli {

/// The definition of `zelto`, ready for the parser.
CommandDef cli_command();

/// Adds the 27 subcommands of `zelto`, `health` first and `sources` last.
CommandDef define_subcommands(CommandDef command);

/// Adds `prepare`, `list`, `opened`, `drop` and `record` to `context`; the caller marks
/// `context` as needing one of them.
CommandDef define_context_subcommands(CommandDef context);

}  // namespace zelto::cli
