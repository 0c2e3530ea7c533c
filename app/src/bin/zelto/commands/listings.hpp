#pragma once
// The owner's listings: `people`, `commitments` and `projects`.

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"

namespace zelto::cli {

/// `people`.
boost::asio::awaitable<RunOutcome> run_people(const Cli& cli, const Command::People& people, CommandContext& context);

/// `commitments`.
boost::asio::awaitable<RunOutcome> run_commitments(const Cli& cli, const Command::Commitments& commitments, CommandContext& context);

/// `projects`.
boost::asio::awaitable<RunOutcome> run_projects(const Cli& cli, const Command::Projects& projects, CommandContext& context);

}  // namespace zelto::cli
