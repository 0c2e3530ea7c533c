#pragma once
// The seven read commands: `health`, `stats`, `view`, `search`, `provenance`, `actions`
// and `subject`. None writes to the ledger and none waits for the follow-up, so they
// answer the same from a writable open and from a read-only one. Each takes the engine
// (or the served view) and prints its record with `--json`, or its text.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"
#include "app/src/kl/kl_health.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_parts.hpp"

namespace zelto::cli {

/// The served view with its open conflicts, as one engine job (`Engine::view`): of the
/// view only the parts the command prints.
boost::asio::awaitable<std::expected<ovik_kl::d2::EngineView, std::string>> view_job(
    CommandContext& context, ovik_kl::d2::ServedParts parts = ovik_kl::d2::ServedParts::all());

/// Keeps the view a read command printed to the run's end (`CommandContext::read_answer`):
/// a large ledger's view is many small records, and freeing them one by one would only
/// delay the exit.
void keep_read_answer(CommandContext& context, ovik_kl::d2::EngineView&& view);

/// The runtime row of `health`: the ledger folder, a blank, and "(read-only, the app
/// holds it)" or "(read-write)".
std::string health_runtime_text(const std::filesystem::path& ledger_dir, bool read_only);

/// The five rows of `health` without `--json`: runtime, contract, mode, articleCount and
/// followUp (the follow-up's phase).
void print_health_text(Output& output, const std::string& runtime, const zelto::kl::HealthAnswer& answer);

boost::asio::awaitable<RunOutcome> run_health(const Cli& cli, CommandContext& context);
boost::asio::awaitable<RunOutcome> run_stats(const Cli& cli, CommandContext& context);
boost::asio::awaitable<RunOutcome> run_view(const Cli& cli, CommandContext& context);
boost::asio::awaitable<RunOutcome> run_search(const Cli& cli, const Command::Search& search,
                                              CommandContext& context);
boost::asio::awaitable<RunOutcome> run_provenance(const Cli& cli, CommandContext& context);
boost::asio::awaitable<RunOutcome> run_actions(const Cli& cli, CommandContext& context);
boost::asio::awaitable<RunOutcome> run_subject(const Cli& cli, const Command::Subject& subject,
                                               CommandContext& context);

}  // namespace zelto::cli
