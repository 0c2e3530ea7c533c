#pragma once
// The run of one invocation: the command line read into the record, the log sink
// installed, and the parsed command handed to `run_command`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "app/src/bin/zelto/cli_record.hpp"
#include "app/src/bin/zelto/exit_code.hpp"
#include "app/src/bin/zelto/output.hpp"
#include "app/src/bin/zelto/tool_runtime.hpp"

namespace zelto::cli {

/// What the run and every command reach the process through.
struct RunContext {
  Output& output;
  ToolRuntime& runtime;
};

/// Reads `args` (the program's path first) into the record; help, version and usage
/// errors print here and end the run with their code (0 or 2) before anything else.
/// Then installs the log sink at the run's level, runs the command and answers the exit
/// code of its outcome.
boost::asio::awaitable<std::uint8_t> cli_run(std::vector<std::string> args, RunContext& context);

/// Runs one parsed command: the exit code it chose, or its failure text for
/// `exit_code_from_result` to print.
boost::asio::awaitable<RunOutcome> run_command(const Cli& cli, RunContext& context);

}  // namespace zelto::cli
