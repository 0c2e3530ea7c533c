/*
 * Each command coroutine awaits a result from the engine, returns early with the error when there
 * is none, and otherwise passes the value to a printer and ends with 0. Most requests go through
 * engine_call as a closure that is given the engine; the action catalogue is read from the engine
 * handle instead. The two commands built on view_job also move their view into the shared context
 * once it is printed, so printing has to come before keep_read_answer.
 */
#include "app/src/bin/zelto/commands/reads.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/commands/read_answers.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "app/src/kl/command_answers.hpp"

namespace zelto::cli {

namespace d2 = ovik_kl::d2;
using ovik_kl::engine::Engine;

// The texts of a read command's failures: the wait's or the engine job's, passed on as
// they are; nothing is printed before them.

boost::asio::awaitable<std::expected<d2::EngineView, std::string>> view_job(CommandContext& context,
                                                                            d2::ServedParts parts) {
  // The tool reads a view once or twice and ends: built in place, without a replica.
  return engine_call(context, [parts](Engine& engine) { return engine.view_in_place(parts); });
}

// Takes the view over by move, so a caller must have finished reading it. The context then owns it
// as a shared constant object, and a further call would replace the one held before.
void keep_read_answer(CommandContext& context, d2::EngineView&& view) {
  context.read_answer = std::make_shared<const d2::EngineView>(std::move(view));
}

std::string health_runtime_text(const std::filesystem::path& ledger_dir, bool read_only) {
  return fmt::format("{} ({})", ledger_dir.string(), read_only ? "read-only, the app holds it" : "read-write");
}

void print_health_text(Output& output, const std::string& runtime, const zelto::kl::HealthAnswer& answer) {
  print_key_values(output, {{"runtime", runtime},
                            {"contract", answer.contract},
                            {"mode", answer.mode},
                            {"articleCount", std::to_string(answer.article_count)},
                            {"followUp", answer.follow_up.phase}});
}

// With `--json` the health record alone is enough. The text form also shows how the ledger was
// opened, so only that form can still fail after the engine has answered.
boost::asio::awaitable<RunOutcome> run_health(const Cli& cli, CommandContext& context) {
  auto health = co_await engine_call(context, [](Engine& engine) { return engine.health(); });
  if (!health) co_return std::unexpected(std::move(health.error()));
  const zelto::kl::HealthAnswer answer = zelto::kl::kl_mode_summary(*health);
  if (cli.json) {
    // The tool's answer leaves a missing failure or backfill out, as the page does.
    print_json(context.output, zelto::kl::health_answer_json(answer, zelto::kl::MissingFollowUpParts::omitted));
    co_return 0;
  }
  // An empty slot has to become an error here, because open->read_only is read just below.
  std::optional<EngineOpen> open = engine_slot_peek(context);
  if (!open) co_return std::unexpected(std::string("the knowledge layer is not open"));
  print_health_text(context.output, health_runtime_text(context.ledger_dir, open->read_only), answer);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_stats(const Cli& cli, CommandContext& context) {
  auto stats = co_await engine_call(context, [](Engine& engine) { return engine.stats(); });
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  print_stats(context.output, *stats, cli.json);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_view(const Cli& cli, CommandContext& context) {
  auto view = co_await view_job(context);
  if (!view) co_return std::unexpected(std::move(view.error()));
  print_view(context.output, *view, cli.json);
  // Moves the view out of the local variable, so this has to stay behind the print that reads it.
  keep_read_answer(context, std::move(*view));
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_search(const Cli& cli, const Command::Search& search,
                                              CommandContext& context) {
  // Without a limit this stays nullopt and does not become 0, so engine.search receives "no limit"
  // and "limit 0" as different values.
  std::optional<std::uint64_t> limit;
  if (search.limit) limit = *search.limit;
  // Named: a closure that owns a text is not made inside the co_await expression.
  EngineOperation<ovik_kl::d2::SearchResult> operation = [query = search.query, limit](Engine& engine) {
    // Both captures are copies, so the job holds its own query text and does not refer back to
    // `search`.
    return engine.search(query, limit);
  };
  auto result = co_await engine_call(context, std::move(operation));
  if (!result) co_return std::unexpected(std::move(result.error()));
  print_search(context.output, *result, cli.json);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_provenance(const Cli& cli, CommandContext& context) {
  auto audit = co_await engine_call(context, [](Engine& engine) { return engine.provenance(); });
  if (!audit) co_return std::unexpected(std::move(audit.error()));
  print_provenance(context.output, *audit, cli.json);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_actions(const Cli& cli, CommandContext& context) {
  // The catalogue is a constant of the engine: a cheap read on the handle, no job.
  auto engine = co_await await_engine_read(context);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // The star takes the handle out of the expected, which is why the error check must come first,
  // and the arrow reaches the engine. The catalogue is then turned into the record the printer
  // takes.
  print_actions(context.output, zelto::kl::actions_from_catalogue((*engine)->actions()), cli.json);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_subject(const Cli& cli, const Command::Subject& subject,
                                               CommandContext& context) {
  // Asks for the subject articles alone, the part in which the slug is looked up. The awaitable
  // can only be moved, hence the std::move when it is awaited on the next line.
  auto pending = view_job(context, {d2::ServedPart::subjects});
  auto view = co_await std::move(pending);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto printed = print_subject(context.output, view->view, subject.slug, cli.json);
  // A slug without an article ends the command here, with and without `--json`, and the view is
  // then not kept in the context.
  if (!printed) co_return std::unexpected(std::move(printed.error()));
  keep_read_answer(context, std::move(*view));
  co_return 0;
}

}  // namespace zelto::cli
