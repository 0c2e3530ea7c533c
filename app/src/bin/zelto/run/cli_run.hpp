#pragma once
// The run of one invocation: the command line read into the record, the log sink
// installed, the refusals of what this build cannot do, whose data it is (the paths
// given, or the signed-in account's folders), the command run under the interrupt watch,
// and the knowledge layer stopped before the exit code goes back to the entry.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "app/src/bin/zelto/account/identity.hpp"

namespace zelto::cli {

/// The text that refuses `--app` (223 characters).
inline constexpr std::string_view kAppFlagGoneText =
    "--app is gone: the tool runs as the development app (Zelto Dev) unless told otherwise, and --app used to mean "
    "the installed app. Say --production for the installed app's data, or leave the flag off for the development "
    "app's";

/// The refusal of `context` and `--world`.
inline constexpr std::string_view kNoWorldsText = "this build has no simulated worlds";

/// The folders one run works on.
struct RunPaths {
  std::filesystem::path ledger_dir;
  std::filesystem::path state_db;
  bool operator==(const RunPaths&) const = default;
};

/// The command of a run with its context; the dispatch by default.
using RunCommand = std::function<boost::asio::awaitable<RunOutcome>(const Cli&, CommandContext&)>;

/// What the run and every command reach the process through.
struct RunContext {
  RunContext(Output& output, ToolRuntime& runtime, std::shared_ptr<ToolSecretStore> secrets = nullptr)
      : output(output), runtime(runtime), secrets(std::move(secrets)), command_output(output) {}

  Output& output;
  ToolRuntime& runtime;
  /// The secret store; none: the process's.
  std::shared_ptr<ToolSecretStore> secrets;
  /// Runs the command in place of the dispatch (tests).
  RunCommand command;
  /// Shown the context once the run has built it, before the command runs (tests see
  /// the final paths through it).
  std::function<void(const CommandContext&)> on_context;
  /// Ends the process at once with the code, running nothing more: a signal that comes
  /// while an interrupted run stops its engine (every acknowledged row is synced by
  /// then). `std::_Exit` by default.
  std::function<void(std::uint8_t)> end_process = [](std::uint8_t code) { std::_Exit(code); };
  /// Set when a Ctrl-C or SIGTERM ended the command: the entry then ends the process once
  /// the run is done, without waiting for work the command left running.
  bool interrupted = false;
  /// The stopped engine of a command that only reads, kept from the run's end: the
  /// entry may end the process without freeing what it read (see `cli_main`).
  std::optional<EngineOpen> stopped_read_engine;
  /// The answer the command printed from (`CommandContext::read_answer`), kept with it.
  std::shared_ptr<const void> read_answer;
  /// What the command writes through, in front of `output`; closed by the interrupt.
  /// Here rather than in the run's frame: work the command left running may still hold
  /// it after the run has ended.
  CommandOutput command_output;
};

/// Reads `args` (the program's path first) into the record; help, version and usage
/// errors print here and end the run with their code (0 or 2) before anything else.
/// Then installs the log sink at the run's level, decides whose data this is, runs the
/// command and answers the exit code of its outcome: 130 with "zelto: interrupted" for
/// a Ctrl-C or SIGTERM, else `exit_code_from_result`. The knowledge layer that the
/// command opened is stopped last, after the failure text was printed.
boost::asio::awaitable<std::uint8_t> cli_run(std::vector<std::string> args, RunContext& context);

/// The refusals and the whose-data steps: `context`, `--app` and `--world` refused (the
/// store bound between the first and the second), then the ledger folder and the state
/// database, from the paths given or from the signed-in account's folder, checked for a
/// simulated world's mark. Reads the keychain only when a path is missing, and asks
/// the cloud only when the stored session names no account. Creates nothing.
boost::asio::awaitable<std::expected<RunPaths, std::string>> resolve_run_paths(const Cli& cli,
                                                                               std::shared_ptr<ToolSecretStore> secrets,
                                                                               ToolRuntime& runtime);

/// Builds the context, runs the command (`sources sync` directly, every other under the
/// interrupt watch), prints the outcome and stops the knowledge layer; the exit code.
/// The model client of a writable open is chosen with `secrets`, the store the run bound.
/// When an interrupt ends the command, "zelto: interrupted" is the last line its output
/// passes (nothing the command or the work it left running prints afterwards appears),
/// `context.interrupted` is set, and a further SIGINT or SIGTERM during the engine stop
/// ends the process at once through `context.end_process` with 130. After `sources sync`,
/// which has no watch, any SIGINT or SIGTERM during the stop does so, with the sync's
/// code for it (130 or 143).
boost::asio::awaitable<std::uint8_t> run_command(const Cli& cli, const RunPaths& paths,
                                                 std::shared_ptr<ToolSecretStore> secrets, RunContext& context);

}  // namespace zelto::cli
