/*
 * Turns the parsed `build`, `sync` and `sources` commands into a RunOutcome, which is either a
 * failure text or an exit code. run_own_run_command picks the handler; the handlers do their
 * SQLite work through state_db_job and pass the mail run to run_source_sync. The paths that sync
 * first settle the source or the reason, then call mark_read_start, then start the run, and that
 * order has to hold. `build` goes on to print a report from the run's last fact.
 */
#include "app/src/bin/zelto/sources/sources.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/engine/read_tally.hpp"
#include "app/src/bin/zelto/sources/recorded_source.hpp"
#include "app/src/bin/zelto/sources/source_sync.hpp"
#include "app/src/bin/zelto/sources/sources_print.hpp"
#include "app/src/bin/zelto/engine/state_db_job.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "app/src/store/state_db.hpp"

namespace zelto::cli {

namespace {

// A run that failed is not a failure text: it passes through as exit code 1. A step that was
// refused, such as the live-run check, becomes the unexpected value.
RunOutcome sources_exit(const std::expected<SourceSyncOutcome, std::string>& synced) {
  if (!synced) return std::unexpected(synced.error());
  return synced->exit_code;
}

RunOutcome sources_done(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return 0;
}

boost::asio::awaitable<RunOutcome> run_build(const Cli& cli, const Command::Build& build, CommandContext& context) {
  // A development source is refused by name before the state database is touched.
  if (build.source) {
    // resolve_source would refuse these too, but only after check_recorded_source had written the
    // name down as the ledger's source.
    if (auto refused = refuse_dev_sources(*build.source, cli.world); !refused) {
      co_return std::unexpected(std::move(refused.error()));
    }
  }
  const std::filesystem::path state_db = context.state_db;
  const std::optional<std::string> requested = build.source;
  // The handle is local to the job and released when it returns; run_source_sync opens the
  // database again for its runner.
  auto deciding = state_db_job<std::string>(context, [state_db, requested]() -> std::expected<std::string, std::string> {
    auto db = store::open_kv_store(state_db);
    if (!db) return std::unexpected(std::move(db.error()));
    return check_recorded_source(**db, requested);
  });
  auto source = co_await std::move(deciding);
  if (!source) co_return std::unexpected(std::move(source.error()));

  // handle_interrupts stays false, so run_source_sync starts no listener of its own for this
  // command.
  SourceSyncRequest request{.source_id = std::move(*source), .reason = runner::Reason::first_build};
  for (const std::string& label : build.projects) request.programs.push_back(runner::ProgramEntry{label, std::nullopt});
  request.user_name = build.name;
  // Marked once the source is settled and before the run starts, so the mark precedes whatever
  // this run reads.
  auto marking = mark_read_start(context);
  co_await std::move(marking);
  auto syncing = run_source_sync(cli, context, std::move(request));
  auto synced = co_await std::move(syncing);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  // The report is printed for a failed run as well, before its exit code 1 is returned; a run that
  // never showed a fact prints nothing.
  print_build_report(context.output, cli.json, synced->last);
  co_return synced->exit_code;
}

boost::asio::awaitable<RunOutcome> run_sync(const Cli& cli, CommandContext& context) {
  const std::filesystem::path state_db = context.state_db;
  auto reading = state_db_job<std::optional<std::string>>(
      context, [state_db]() -> std::expected<std::optional<std::string>, std::string> {
        auto db = store::open_kv_store(state_db);
        if (!db) return std::unexpected(std::move(db.error()));
        return recorded_source(**db);
      });
  auto recorded = co_await std::move(reading);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // Having no recorded source is an answer, not an error: the command exits 0 without marking a
  // read or building a runner. With `json` the answer is an object whose outcome is "declined".
  if (!*recorded) {
    if (cli.json) {
      boost::json::object declined;
      declined["outcome"] = "declined";
      print_json(context.output, declined);
    } else {
      context.output.out("declined: no source is recorded in the state DB\n");
    }
    co_return 0;
  }
  auto marking = mark_read_start(context);
  co_await std::move(marking);
  // The other fields keep their defaults: reason schedule, no programs, no user name and no
  // interrupt listener.
  auto syncing = run_source_sync(cli, context, SourceSyncRequest{.source_id = std::move(**recorded)});
  auto synced = co_await std::move(syncing);
  co_return sources_exit(synced);
}

boost::asio::awaitable<RunOutcome> run_sources(const Cli& cli, const SourcesCommand& sources, CommandContext& context) {
  const std::filesystem::path state_db = context.state_db;
  // The jobs capture this pointer and copies of the path and id. The output belongs to `context`,
  // which outlives each job because the job is awaited here.
  Output* output = &context.output;
  const bool json = cli.json;
  if (std::holds_alternative<SourcesCommand::State>(sources.value)) {
    auto printing =
        state_db_job<void>(context, [output, json, state_db] { return print_source_states(*output, json, state_db); });
    auto printed = co_await std::move(printing);
    co_return sources_done(printed);
  }
  if (const auto* runs = std::get_if<SourcesCommand::Runs>(&sources.value)) {
    const std::string id = runs->id;
    auto printing = state_db_job<void>(
        context, [output, json, state_db, id] { return print_source_runs(*output, json, state_db, id); });
    auto printed = co_await std::move(printing);
    co_return sources_done(printed);
  }
  // Reads the stored history and stops nothing. An open run comes back as a failure text, so the
  // command fails; with no open run it exits 0.
  if (const auto* cancel = std::get_if<SourcesCommand::Cancel>(&sources.value)) {
    const std::string id = cancel->id;
    auto describing =
        state_db_job<void>(context, [output, state_db, id] { return describe_cancel(*output, state_db, id); });
    auto described = co_await std::move(describing);
    co_return sources_done(described);
  }
  // The last alternative is taken without a test, so a new kind of `sources` command needs its own
  // branch above or std::get throws std::bad_variant_access.
  const auto& sync = std::get<SourcesCommand::Sync>(sources.value);
  auto reason = parse_reason(sync.reason);
  if (!reason) co_return std::unexpected(std::move(reason.error()));
  auto marking = mark_read_start(context);
  co_await std::move(marking);
  // This is the one caller here that sets handle_interrupts, so Ctrl-C can stop the run at a batch
  // boundary.
  auto syncing = run_source_sync(
      cli, context, SourceSyncRequest{.source_id = sync.id, .reason = *reason, .handle_interrupts = true});
  auto synced = co_await std::move(syncing);
  co_return sources_exit(synced);
}

}  // namespace

void print_build_report(Output& output, bool json, const std::optional<runner::RunFact>& run) {
  if (!run) return;
  if (!json) {
    if (run->projects_rejected > 0) {
      output.out(fmt::format("the engine rejected {} project name(s)\n", run->projects_rejected));
    }
    if (run->envelope_rejected > 0) {
      output.out(fmt::format("the engine could not parse {} envelope value(s)\n", run->envelope_rejected));
    }
  }
  // A result is printed whatever the outcome, and it ends the report.
  if (run->result) {
    if (json) {
      print_json(output, runner::serialize_construction_result(*run->result));
    } else {
      output.out(construction_summary(*run->result) + "\n");
    }
    return;
  }
  // A run that did not end ok and carries no result adds no line here; with `json` it leaves the
  // whole report empty.
  if (!json && run->outcome == runner::Outcome::ok) output.out("no build rows: the engine did not answer its view\n");
}

boost::asio::awaitable<RunOutcome> run_own_run_command(const Cli& cli, CommandContext& context) {
  if (const auto* build = std::get_if<Command::Build>(&cli.command.value)) {
    auto running = run_build(cli, *build, context);
    co_return co_await std::move(running);
  }
  if (std::holds_alternative<Command::Sync>(cli.command.value)) {
    auto running = run_sync(cli, context);
    co_return co_await std::move(running);
  }
  // Expects one of the three commands: with anything else in the variant std::get throws.
  const auto& sources = std::get<Command::Sources>(cli.command.value);
  auto running = run_sources(cli, sources.command, context);
  co_return co_await std::move(running);
}

}  // namespace zelto::cli
