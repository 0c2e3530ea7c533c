/*
 * Turns page requests into calls on the runner, and their results into JSON or a CommandError.
 * Each command goes through connector_runner first, so a refused or unstarted connector layer
 * answers before an argument is examined. Error texts from the lower layers pass through failure
 * unchanged. The two commands that wait take the record and their strings by value, because both
 * must live across the suspension; the others finish within the call and borrow them.
 */
#include "app/src/sources/source_commands.hpp"

#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/context/availability.hpp"
#include "app/src/kl/status_records.hpp"
#include "app/src/sources/lookback_window.hpp"
#include "app/src/sources/project_names.hpp"

namespace zelto::sources {

namespace {

using context::CommandError;

SourceCommandResult failure(std::string text) { return std::unexpected(CommandError(std::move(text))); }

}  // namespace

std::expected<std::shared_ptr<runner::Runner>, CommandError> connector_runner(const SourcesApp* app) {
  const world::ContextState* context = app ? app->context.get() : nullptr;
  // The context is asked before the runner is looked for, so its refusal takes precedence over the
  // did-not-start error.
  if (auto available = context::check_available(context, context::OptionalPart::connector_layer); !available) {
    return std::unexpected(CommandError(std::move(available.error())));
  }
  // A null app reaches this point when the check accepts a null context, so it is tested again
  // before the runner is read.
  if (!app || !app->runner) {
    return std::unexpected(CommandError(context::DidNotStart{context::OptionalPart::connector_layer}));
  }
  return app->runner;
}

boost::asio::awaitable<SourceCommandResult> sources_register(std::shared_ptr<SourcesApp> app, std::string kind,
                                                             std::optional<std::int64_t> lookback_days,
                                                             std::optional<std::string> user_name) {
  auto runner = connector_runner(app.get());
  if (!runner) co_return std::unexpected(std::move(runner.error()));
  const std::uint32_t window = resolve_lookback_days(lookback_days, configured_window(*app));
  // The match is exact: "Gmail" answers "unknown source kind: Gmail". Testing it here means that
  // no mailbox is built for a refused kind.
  if (kind != kGmailSourceId) co_return failure("unknown source kind: " + kind);
  auto mailbox = build_gmail_mailbox(*app);
  if (!mailbox) co_return failure(std::move(mailbox.error()));
  // The shared pointer in this frame keeps the runner alive until the registration has ended.
  auto registering = (*runner)->register_source(kind, std::move(*mailbox), window, std::move(user_name));
  auto registered = co_await std::move(registering);
  if (!registered) co_return failure(std::move(registered.error()));
  // A note turns a successful registration into an error answer, so it must be tested before the
  // state is returned.
  if (registered->note) co_return std::unexpected(CommandError(context::NotAnswered{std::move(*registered->note)}));
  co_return boost::json::value(kl::source_state_json(registered->state));
}

SourceCommandResult sources_sync(const SourcesApp* app, std::string_view id, std::string_view reason,
                                 const boost::json::value* projects) {
  auto runner = connector_runner(app);
  if (!runner) return std::unexpected(std::move(runner.error()));
  // The reason and the project names are both parsed before start_run, so a bad argument starts no
  // run.
  auto parsed_reason = kl::sync_reason_from_text(reason);
  if (!parsed_reason) return failure(std::move(parsed_reason.error()));
  auto named = read_project_names(projects);
  if (!named) return failure(std::move(named.error()));
  auto started = (*runner)->start_run(id, *parsed_reason, std::move(*named));
  if (!started) return failure(std::move(started.error()));
  boost::json::object answer;
  answer.emplace("runId", std::move(*started));
  return answer;
}

SourceCommandResult sources_cancel(const SourcesApp* app, std::string_view id) {
  auto runner = connector_runner(app);
  if (!runner) return std::unexpected(std::move(runner.error()));
  // The result has two layers: the outer one is an error, the inner one is empty when nothing was
  // in flight. An inner id "r1" answers {"runId": "r1", "cancelled": true}.
  auto cancelled = (*runner)->cancel(id);
  if (!cancelled) return failure(std::move(cancelled.error()));
  boost::json::object answer;
  if (*cancelled) {
    answer.emplace("runId", std::move(**cancelled));
    answer.emplace("cancelled", true);
  } else {
    answer.emplace("runId", nullptr);
    answer.emplace("cancelled", false);
  }
  return answer;
}

boost::asio::awaitable<SourceCommandResult> sources_forget(std::shared_ptr<SourcesApp> app, std::string id) {
  auto runner = connector_runner(app.get());
  if (!runner) co_return std::unexpected(std::move(runner.error()));
  auto forgetting = (*runner)->forget_source_gated(std::move(id));
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) co_return failure(std::move(forgotten.error()));
  // Success has no data to report, so a JSON null stands for it.
  co_return boost::json::value(nullptr);
}

SourceCommandResult sources_state(const SourcesApp* app) {
  auto runner = connector_runner(app);
  if (!runner) return std::unexpected(std::move(runner.error()));
  const runner::SourceList list = (*runner)->sources_snapshot();
  return boost::json::value(kl::sources_event_json(list));
}

}  // namespace zelto::sources
