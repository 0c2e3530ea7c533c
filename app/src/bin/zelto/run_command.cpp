#include <fmt/format.h>

#include "app/src/bin/zelto/cli_run.hpp"

namespace zelto::cli {

// The commands arrive with the run's whose-data steps and the dispatch; until then every
// parsed command ends with this text.
boost::asio::awaitable<RunOutcome> run_command(const Cli& cli, RunContext&) {
  co_return std::unexpected(fmt::format("{} is not available in this build yet", command_name(cli.command)));
}

}  // namespace zelto::cli
