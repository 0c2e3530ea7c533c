#pragma once
// The dispatch of the one subcommand a run chose: it selects the command, lets it open
// or wait on the knowledge layer only as far as it needs, runs its engine jobs, prints
// its answer and gives back its exit code or failure text.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"

namespace zelto::cli {

/// Selects and runs `cli.command`. `build`, `sync` and `sources` first (they handle the
/// knowledge layer and the state database themselves and choose their own exit codes),
/// then the others in the order of the command record. A `context` command never gets
/// here: the run refuses it first, and reaching the dispatch with one stops the tool as
/// an internal fault.
boost::asio::awaitable<RunOutcome> cli_dispatch_command(const Cli& cli, CommandContext& context);

/// Whether `command` waits for the knowledge layer's follow-up work before or after its
/// own (the work wait or the idle wait): the owner's acts, the model passes, `rewrite`,
/// `ingest`, `build`, `sync` and `sources`. The reads, the lists and `briefing` end
/// without it, so a read an earlier process left would be cut off again at their end;
/// the dispatch hands this to the open, which then only counts that work.
bool command_waits_for_follow_up(const Command& command);

/// Whether `command` only reads (`health`, `stats`, `view`, `projects`, `people`,
/// `commitments`, `subject`, `search`, `provenance`, `actions`): it writes nothing of its
/// own, neither rows nor files nor the state database, so once its answer is out and its
/// engine stopped the process may end without freeing what the engine read.
bool command_only_reads(const Command& command);

/// `refine`: the refine cycle as one engine job (the engine refuses read-only, stopped
/// and keyless first, in that order), its report as indented JSON (one line with
/// `--json`), then the idle wait.
boost::asio::awaitable<RunOutcome> run_refine(const Cli& cli, CommandContext& context);

}  // namespace zelto::cli
