#pragma once
// The commands that drive the mail source: `build`, `sync` and `sources state|runs|cancel|sync`.
// They handle the state database and the knowledge layer themselves and choose their
// own exit codes. The three that sync close, once the follow-up is idle, with what the
// read of their mail came to (read_tally.hpp): a run that ended well exits 1 when a
// failed model call left any of that mail unread.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "connectors/runner/run_fact.hpp"

namespace zelto::cli {

/// `build`, `sync` and `sources`.
boost::asio::awaitable<RunOutcome> run_own_run_command(const Cli& cli, CommandContext& context);

/// What `build` prints once its run ended, from the run's last fact: without `json`,
/// "the engine rejected <n> project name(s)" and "the engine could not parse <n>
/// envelope value(s)" when those counts are not 0; then the construction result, on one
/// JSON line or as its summary line, or without `json` for an ok run that carries none,
/// "no build rows: the engine did not answer its view". Nothing without a fact.
void print_build_report(Output& output, bool json, const std::optional<runner::RunFact>& run);

}  // namespace zelto::cli
