/*
 * Turns one argument list into an exit code, leaving before the log sink is installed when parsing
 * stops.
 */
#include "app/src/bin/zelto/cli_run.hpp"

#include <optional>
#include <utility>

#include "app/src/bin/zelto/log_sink.hpp"

namespace zelto::cli {

boost::asio::awaitable<std::uint8_t> cli_run(std::vector<std::string> args, RunContext& context) {
  std::optional<ParseStop> stopped;
  auto cli = read_arg_matches(args, [&](const ParseStop& stop) {
    if (stop.to_stdout) {
      context.output.out(stop.text);
    } else {
      context.output.err(stop.text);
    }
    stopped = stop;
  });
  // Reading `stopped` here relies on the parser having called the callback whenever it returns no
  // record.
  if (!cli) co_return stopped->code;
  install_cli_log_sink(run_log_level(cli->quiet));
  RunOutcome outcome = co_await run_command(*cli, context);
  co_return exit_code_from_result(outcome, context.output);
}

}  // namespace zelto::cli
