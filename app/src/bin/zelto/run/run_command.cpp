// The end of a run: the command context, the command under the interrupt watch, the
// outcome printed, and the knowledge layer stopped.

#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "app/src/bin/zelto/account/ai_key.hpp"
#include "app/src/bin/zelto/run/cli_run.hpp"
#include "app/src/bin/zelto/run/dispatch.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/engine/read_tally.hpp"
#include "app/src/bin/zelto/runtime/interrupt.hpp"
#include "app/src/bin/zelto/runtime/interrupt_forwarder.hpp"
#include "kl/d2/read/progress_output.hpp"

namespace zelto::cli {

namespace {

bool is_sources_sync(const Command& command) {
  const auto* sources = std::get_if<Command::Sources>(&command.value);
  return sources != nullptr && std::holds_alternative<SourcesCommand::Sync>(sources->command.value);
}

}  // namespace

boost::asio::awaitable<std::uint8_t> run_command(const Cli& cli, const RunPaths& paths,
                                                 std::shared_ptr<ToolSecretStore> secrets, RunContext& context) {
  // Under --json standard output carries only the answer's JSON lines.
  if (cli.json) ovik_kl::d2::send_read_progress_to_stderr();
  CommandOutput& command_output = context.command_output;
  CommandContext command_context(command_output, context.runtime);
  command_context.ledger_dir = paths.ledger_dir;
  command_context.state_db = paths.state_db;
  command_context.keyless = cli.keyless;
  command_context.production = cli.production;
  command_context.quiet = cli.quiet;
  command_context.secrets = secrets;
  // The AI key is read from the same store the run bound, under the account it chose.
  // The pool belongs to the runtime, which outlives the context and every engine.
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool(std::shared_ptr<void>(), &context.runtime.blocking_pool());
  AiKeySeams key_seams{std::move(secrets), std::move(pool)};
  command_context.open_job = make_open_engine_job(
      command_output, context.runtime, [key_seams](bool keyless, bool production, Output& output) {
        return resolve_ai_key(key_seams, keyless, production, output);
      });
  if (context.on_context) context.on_context(command_context);

  RunCommand command = context.command ? context.command : RunCommand(cli_dispatch_command);
  std::uint8_t code = 0;
  // Whether the command ended with an exit code of its own rather than a failure text.
  bool answered = false;
  auto end_at_next_interrupt = [&context] {
    on_next_interrupt(context.runtime.executor(), [&context](int signal_number) {
      context.command_output.end_with(kInterruptedLine);
      context.end_process(
          interrupt_exit_code(signal_number == SIGTERM ? InterruptKind::terminate : InterruptKind::interrupt));
    });
  };
  if (is_sources_sync(cli.command)) {
    // It watches Ctrl-C and SIGTERM itself and chooses its own exit codes; an interrupt
    // that ends it has closed its output with the interrupt line. Its listener goes with
    // it, so from here a signal during the engine stop ends the process at once, with
    // the sync's code for that signal.
    RunOutcome outcome = co_await command(cli, command_context);
    answered = outcome.has_value();
    code = exit_code_from_result(std::move(outcome), context.output);
    context.interrupted = command_output.closed();
    end_at_next_interrupt();
  } else {
    InterruptHooks hooks;
    hooks.at_interrupt = [&command_output] { command_output.end_with(kInterruptedLine); };
    hooks.at_next = [&context] {
      context.command_output.end_with(kInterruptedLine);
      context.end_process(kInterruptedExitCode);
    };
    WatchOutcome watched = co_await run_command_until_interrupt(command(cli, command_context), std::move(hooks));
    if (std::holds_alternative<Interrupted>(watched)) {
      command_output.end_with(kInterruptedLine);
      context.interrupted = true;
      code = kInterruptedExitCode;
    } else {
      answered = std::get<RunOutcome>(watched).has_value();
      code = exit_code_from_result(std::get<RunOutcome>(watched), context.output);
    }
  }
  // A command that handed mail over closes with what the read came to, once the read
  // has stopped: nothing it writes or prints comes after that line. An interrupted
  // command, or one that failed with its own text, says nothing more; a signal during
  // the stop before the line ends the process at once, as after `sources sync`.
  const bool closes_read = command_context.read_tally && answered && !context.interrupted && code <= 1;
  if (closes_read && !is_sources_sync(cli.command)) end_at_next_interrupt();
  // After the failure text: the stop may take the engine's whole grace.
  co_await stop_engine(command_context);
  if (closes_read) {
    const std::uint8_t read_code = co_await close_read_tally(command_context);
    if (code == 0) code = read_code;
  }
  if (command_only_reads(cli.command)) {
    std::unique_lock lock(command_context.slot_mutex);
    context.stopped_read_engine = std::exchange(command_context.slot, std::nullopt);
    context.read_answer = std::move(command_context.read_answer);
  }
  co_return code;
}

}  // namespace zelto::cli
