/*
 * Routes a parsed command to the function that runs it and answers two yes-or-no questions about a
 * command's kind. The dispatch first records in the context whether the command waits for
 * follow-up work, then hands it either to the shared runner for own-run commands or to a
 * compile-time selection over the command variant. Both classifying functions look only at which
 * alternative the variant holds, not at its options. The refine command has its body here too: it
 * calls the engine, prints the report and then waits for the engine to go idle.
 */
#include "app/src/bin/zelto/run/dispatch.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "app/src/bin/zelto/briefing/briefing.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/commands/engine_jobs.hpp"
#include "app/src/bin/zelto/commands/ingest.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/commands/listings.hpp"
#include "app/src/bin/zelto/commands/owner_acts.hpp"
#include "app/src/bin/zelto/commands/reads.hpp"
#include "app/src/bin/zelto/sources/sources.hpp"
#include "app/src/kl/command_answers.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::cli {

using ovik_kl::engine::Engine;

namespace {

// Used twice, and both uses must agree: the dispatch sends these types to `run_own_run_command`,
// and the `static_assert` in `run_selected_command` accepts them without a branch. A type added
// here therefore compiles with no check that the own-run path handles it.
template <class Alternative>
constexpr bool is_one_of_own_runs = std::is_same_v<Alternative, Command::Build> ||
                                    std::is_same_v<Alternative, Command::Sync> ||
                                    std::is_same_v<Alternative, Command::Sources>;

// Every other command, selected by its variant in the record's order.
boost::asio::awaitable<RunOutcome> run_selected_command(const Cli& cli, CommandContext& context) {
  // This is a plain function that hands back the chosen command's awaitable. Asio awaitables start
  // only when awaited, and `command` refers into `cli.command.value`, so `cli` and `context` must
  // stay alive until the result has been awaited to its end.
  return std::visit(
      [&](const auto& command) -> boost::asio::awaitable<RunOutcome> {
        using Alternative = std::remove_cvref_t<decltype(command)>;
        // The choice has to be `if constexpr`: the lambda is instantiated once per alternative,
        // and a plain `if` would have to compile calls such as `run_projects(cli, command,
        // context)` for each other command type as well.
        if constexpr (std::is_same_v<Alternative, Command::Health>) {
          return run_health(cli, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Stats>) {
          return run_stats(cli, context);
        } else if constexpr (std::is_same_v<Alternative, Command::View>) {
          return run_view(cli, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Projects>) {
          return run_projects(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Track>) {
          return run_track(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Untrack>) {
          return run_untrack(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Link>) {
          return run_link(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Merge>) {
          return run_merge(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::People>) {
          return run_people(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Commitments>) {
          return run_commitments(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Contacts>) {
          return run_contacts(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Subject>) {
          return run_subject(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Rewrite>) {
          return run_rewrite(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Search>) {
          return run_search(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Provenance>) {
          return run_provenance(cli, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Actions>) {
          return run_actions(cli, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Eject>) {
          return run_eject(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Ingest>) {
          return run_ingest(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Act>) {
          return run_act(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Refine>) {
          return run_refine(cli, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Recognize>) {
          return run_recognize(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Agent>) {
          return run_agent(cli, command, context);
        } else if constexpr (std::is_same_v<Alternative, Command::Briefing>) {
          return run_briefing_command(cli, command, context);
        } else {
          // A new alternative in the variant stops the build here until it gets a branch above or
          // joins the own runs. No return follows in this branch, so it relies on `fatal_fault`
          // not coming back.
          static_assert(std::is_same_v<Alternative, Command::Context> || is_one_of_own_runs<Alternative>,
                        "every command has a body in the dispatch");
          // The run refuses `context` before it builds a context, and the three own-run
          // commands were taken first: getting here is a fault of the program.
          ovik_kl::engine::fatal_fault(
              fmt::format("zelto: internal fault: the dispatch reached `{}`", command_name(cli.command)));
        }
      },
      cli.command.value);
}

}  // namespace

// The list names the exceptions, so a new command waits unless it is added: `Track` gives true,
// `Search` gives false.
bool command_waits_for_follow_up(const Command& command) {
  return std::visit(
      [](const auto& chosen) {
        using Alternative = std::remove_cvref_t<decltype(chosen)>;
        return !(std::is_same_v<Alternative, Command::Health> || std::is_same_v<Alternative, Command::Stats> ||
                 std::is_same_v<Alternative, Command::View> || std::is_same_v<Alternative, Command::Projects> ||
                 std::is_same_v<Alternative, Command::People> || std::is_same_v<Alternative, Command::Commitments> ||
                 std::is_same_v<Alternative, Command::Subject> || std::is_same_v<Alternative, Command::Search> ||
                 std::is_same_v<Alternative, Command::Provenance> || std::is_same_v<Alternative, Command::Actions> ||
                 std::is_same_v<Alternative, Command::Eject> || std::is_same_v<Alternative, Command::Briefing> ||
                 std::is_same_v<Alternative, Command::Context>);
      },
      command.value);
}

// Here the list names the members, so a new command counts as writing until it is added. This is
// not the inverse of `command_waits_for_follow_up`: `Eject`, `Briefing` and `Context` give false
// in both.
bool command_only_reads(const Command& command) {
  return std::visit(
      [](const auto& chosen) {
        using Alternative = std::remove_cvref_t<decltype(chosen)>;
        return std::is_same_v<Alternative, Command::Health> || std::is_same_v<Alternative, Command::Stats> ||
               std::is_same_v<Alternative, Command::View> || std::is_same_v<Alternative, Command::Projects> ||
               std::is_same_v<Alternative, Command::People> || std::is_same_v<Alternative, Command::Commitments> ||
               std::is_same_v<Alternative, Command::Subject> || std::is_same_v<Alternative, Command::Search> ||
               std::is_same_v<Alternative, Command::Provenance> || std::is_same_v<Alternative, Command::Actions>;
      },
      command.value);
}

boost::asio::awaitable<RunOutcome> cli_dispatch_command(const Cli& cli, CommandContext& context) {
  // Set before either path is chosen, at the call itself and not at the await, so the command's
  // body finds the flag in place when it starts.
  context.waits_for_follow_up = command_waits_for_follow_up(cli.command);
  const bool own_run = std::visit(
      [](const auto& command) { return is_one_of_own_runs<std::remove_cvref_t<decltype(command)>>; },
      cli.command.value);
  // Own runs must leave here, because `run_selected_command` treats them as a fatal fault. `Sync`
  // goes to `run_own_run_command`, while `Stats` falls through and reaches `run_stats`.
  if (own_run) return run_own_run_command(cli, context);
  return run_selected_command(cli, context);
}

boost::asio::awaitable<RunOutcome> run_refine(const Cli& cli, CommandContext& context) {
  // The pass blocks on the engine's private runtime, which the job's pool thread may
  // carry; a runtime worker may not.
  auto report = co_await engine_call(context, [](Engine& engine) { return engine.refine(); });
  // A failed pass ends here with its error: no report is printed and the idle wait is skipped.
  if (!report) co_return std::unexpected(std::move(report.error()));
  // Printed before the wait, so the report is already handed to the output however long the engine
  // takes to go idle.
  print_json_or_pretty(context.output, zelto::kl::refine_report_json(*report), cli.json);
  co_await await_engine_idle(context);
  co_return 0;
}

}  // namespace zelto::cli
