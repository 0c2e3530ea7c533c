/*
 * Carries one sync run from a source id to an exit code. run_source_sync moves the request onto
 * the heap and runs source_sync_body on a fresh strand; the body resolves the mailbox, checks the
 * stored history for a live run, builds the runner, registers the source, starts the run and
 * prints its changes until it ends. From the building of the runner on, the awaited steps are
 * raced against the interrupt receiver, when there is one, and each race answers with a variant:
 * index 0 is the step's result, index 1 the interrupt. A failure text leaves as the unexpected
 * value, while a failed run is an ordinary outcome with exit code 1.
 */
#include "app/src/bin/zelto/sources/source_sync.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/src/bin/zelto/account/account.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/account/identity.hpp"
#include "app/src/bin/zelto/runtime/interrupt.hpp"
#include "app/src/bin/zelto/sources/lookback_days.hpp"
#include "app/src/bin/zelto/sources/sources_print.hpp"
#include "app/src/bin/zelto/engine/state_db_job.hpp"
#include "app/src/sources/gmail_source.hpp"
#include "app/src/sources/sources_app.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::cli {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using runner::RunFact;
using runner::Runner;

email::RunnerSettings tool_runner_settings() { return sources::desktop_runner_settings(); }

// The checks run before `keychain` is moved into the Gmail settings, so a refused id or a missing
// cloud address builds no connector.
std::expected<std::shared_ptr<email::Mailbox>, std::string> resolve_source(
    std::string_view source_id, const std::optional<std::filesystem::path>& world, bool production,
    std::shared_ptr<email::KeychainReader> keychain) {
  // Has to come before the kDrivenSource test: "sim" would otherwise get the general no-connector
  // text. With `world` set, every id is refused here, the driven one included.
  if (auto refused = refuse_dev_sources(source_id, world); !refused) return std::unexpected(std::move(refused.error()));
  if (source_id != kDrivenSource) return std::unexpected(no_connector_text(source_id));
  const std::optional<std::string> cloud = cloud_auth_url(production);
  if (!cloud) return std::unexpected(missing_cloud_address_text(production));
  // Building the mailbox may throw, while the callers expect a failure text, so a std::exception
  // is turned into one here.
  try {
    // No push topic: the tool arms no watch; the desktop program's push channel does.
    return sources::build_gmail_mailbox(sources::GmailSourceSettings{.cloud_auth_url = *cloud,
                                                                     .push_topic = std::nullopt,
                                                                     .keychain = std::move(keychain),
                                                                     .clock = runner::system_clock()});
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("the Gmail connector could not be built: {}", error.what()));
  }
}

namespace {

// ---------------------------------------------------------------------------------------
// Races against the interrupt channel. Plain-pointer parameters: GCC 12 destroys
// class-type parameters of a coroutine twice when the call is an operand of the
// awaitable operators.

template <class T>
asio::awaitable<T> sync_work_branch(asio::awaitable<T>* work) {
  // An awaitable can be awaited once, so it is moved out of the pointer. The owner of `work` must
  // stay alive until the race is over; sync_unless_interrupted holds it in its own frame.
  co_return co_await std::move(*work);
}

asio::awaitable<InterruptKind> sync_interrupt_branch(InterruptReceiver* interrupts) {
  co_return co_await interrupts->next();
}

/// `work`'s answer, or the interrupt that came first; without a receiver, `work` alone.
template <class T>
asio::awaitable<std::variant<T, InterruptKind>> sync_unless_interrupted(std::unique_ptr<asio::awaitable<T>> work,
                                                                        InterruptReceiver* interrupts) {
  // `build` and `sync` come this way: they leave handle_interrupts false, so no receiver exists
  // and the step is simply awaited.
  if (interrupts == nullptr) {
    T answer = co_await std::move(*work);
    co_return std::variant<T, InterruptKind>(std::in_place_index<0>, std::move(answer));
  }
  // Boost's || cancels the loser and completes once both branches have finished, so neither still
  // uses `work` or `interrupts` after this line.
  auto first = co_await (sync_work_branch(work.get()) || sync_interrupt_branch(interrupts));
  if (first.index() == 0) {
    // The alternative is chosen by index, so no converting constructor of T can take part in the
    // choice.
    co_return std::variant<T, InterruptKind>(std::in_place_index<0>, std::move(std::get<0>(first)));
  }
  co_return std::variant<T, InterruptKind>(std::in_place_index<1>, std::get<1>(first));
}

// Gives the step a fixed heap address for sync_work_branch to point at. A coroutine passed in has
// not begun to run yet; it starts when the race awaits it.
template <class T>
std::unique_ptr<asio::awaitable<T>> sync_step(asio::awaitable<T> work) {
  return std::make_unique<asio::awaitable<T>>(std::move(work));
}

using SyncAnswer = std::expected<SourceSyncOutcome, std::string>;

// The interrupt line closes the command's output: nothing printed after it appears.
SyncAnswer sync_interrupted(Output& output, InterruptKind kind, std::optional<RunFact> last = std::nullopt) {
  output.end_with(kInterruptedLine);
  return SourceSyncOutcome{std::move(last), interrupt_exit_code(kind)};
}

// ---------------------------------------------------------------------------------------
// The runner of this command.

struct SyncRunner {
  // The body copies out `runner` alone, but its `built` variable keeps this handle in the frame
  // until the command ends.
  std::shared_ptr<store::StateDb> db;
  std::shared_ptr<Runner> runner;
};

// Opens the database before waiting for the engine, so an unusable database is reported without
// that wait. Either failure text is handed on unchanged.
asio::awaitable<std::expected<SyncRunner, std::string>> build_sync_runner(CommandContext* context) {
  // Copied here and again into the job, so the work on the other thread does not read this
  // coroutine's frame.
  const std::filesystem::path state_db = context->state_db;
  auto opening = state_db_job<std::shared_ptr<store::StateDb>>(
      *context, [state_db]() -> std::expected<std::shared_ptr<store::StateDb>, std::string> {
        auto opened = store::open_kv_store(state_db);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return std::shared_ptr<store::StateDb>(std::move(*opened));
      });
  auto db = co_await std::move(opening);
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto waiting = await_engine(*context);
  auto host = co_await std::move(waiting);
  if (!host) co_return std::unexpected(std::move(host.error()));
  // The runner's tasks share one strand of the runtime: its waits are cancelled where
  // they wait.
  auto runner = Runner::create(std::make_shared<store::StateDbStateStore>(*db), host->host, runner::system_clock(),
                               tool_runner_settings(), asio::make_strand(context->runtime.executor()));
  co_return SyncRunner{std::move(*db), std::move(runner)};
}

/// The fact a change shows for `source_id`: its current run, else its last one.
std::optional<RunFact> sync_shown_fact(const runner::SourceList& list, std::string_view source_id) {
  for (const runner::SourceState& state : list) {
    if (state.id != source_id) continue;
    // The running fact wins: with r2 as current and r1 as last, r2 is shown. A source that is not
    // listed, or has neither, gives none and the caller just waits for the next change.
    if (state.current) return state.current;
    return state.last;
  }
  return std::nullopt;
}

// Must run on the command's strand. `cli` and `context` are plain pointers that stay valid because
// run_source_sync is suspended until this ends; `request` and `seams` are kept alive by this
// frame.
asio::awaitable<SyncAnswer> source_sync_body(const Cli* cli, CommandContext* context,
                                             std::shared_ptr<SourceSyncRequest> request,
                                             std::shared_ptr<SourceSyncSeams> seams) {
  Output& output = context->output;
  const std::string& source_id = request->source_id;

  std::shared_ptr<secrets::SecretReader> secrets = context->secrets;
  if (!secrets) secrets = process_tool_secrets();
  // Resolved before this coroutine touches the state database, so a refused source fails without
  // opening it here.
  auto mailbox = resolve_source(source_id, cli->world, cli->production,
                                keychain_session_provider(std::move(secrets), context->runtime.blocking_pool()));
  if (!mailbox) co_return std::unexpected(std::move(mailbox.error()));

  const std::int64_t now_ms = seams->now_ms ? seams->now_ms() : runner::system_now_ms();
  const std::filesystem::path state_db = context->state_db;
  // Must precede start_run: the check looks at the newest stored run and cannot tell a run of this
  // process from another's.
  auto checking = state_db_job<void>(*context, [state_db, source_id, now_ms] {
    return check_no_live_run(state_db, source_id, now_ms);
  });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  std::optional<InterruptReceiver> receiver;
  if (request->handle_interrupts) {
    // The forwarder gets the strand this coroutine runs on, the same one the races use.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    receiver.emplace(start_interrupt_forwarder(executor, seams->forwarder));
  }
  // Null means no interrupt handling, and every race below as well as the final wait branches on
  // it.
  InterruptReceiver* interrupts = receiver ? &*receiver : nullptr;

  auto building = sync_unless_interrupted(sync_step(build_sync_runner(context)), interrupts);
  auto built = co_await std::move(building);
  // No run has been started at this point, nor after the registration below, so the outcome
  // carries no fact and just the interrupt's exit code.
  if (built.index() == 1) co_return sync_interrupted(output, std::get<1>(built));
  if (!std::get<0>(built)) co_return std::unexpected(std::move(std::get<0>(built).error()));
  const std::shared_ptr<Runner> runner = std::get<0>(built)->runner;
  // Subscribed before the source is registered and the run started, so the receiver already exists
  // when either of them changes the list.
  runner::SourcesReceiver sources = runner->subscribe();

  auto registering = sync_unless_interrupted(
      sync_step(runner->register_source(source_id, *mailbox, ingest_lookback_days(), request->user_name)),
      interrupts);
  auto registered = co_await std::move(registering);
  if (registered.index() == 1) co_return sync_interrupted(output, std::get<1>(registered));
  if (!std::get<0>(registered)) co_return std::unexpected(std::move(std::get<0>(registered).error()));

  auto started = runner->start_run(source_id, request->reason, request->programs);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // This id decides which facts belong to the command. Facts of other runs of the source are
  // printed too, but they neither end the loop nor become `last`.
  const std::string followed = std::move(*started);

  std::optional<std::string> printed;
  std::optional<RunFact> last;
  bool stopping = false;
  bool ended = false;
  // The loop looks at this list before its first wait, so a run that already shows, or has already
  // ended, is not missed.
  std::shared_ptr<const runner::SourceList> list = sources.borrow_and_update();
  // Each turn shows the list in hand, then waits for a newer one or an interrupt. It is left when
  // the followed run has an outcome, when a step fails, on a second interrupt, or when the cancel
  // finds that the run never started.
  while (!ended) {
    if (std::optional<RunFact> fact = sync_shown_fact(*list, source_id)) {
      auto rendered = render_run_change(cli->json, *fact, followed);
      if (!rendered) co_return std::unexpected(std::move(rendered.error()));
      // A change that renders as the last line did prints nothing.
      if (!printed || *rendered != *printed) {
        output.out(*rendered + "\n");
        printed = std::move(*rendered);
      }
      // With r2 followed, a first fact of r1 that ended ok is printed, yet `ended` stays false and
      // `last` empty. The outcome is read before the fact is moved away.
      if (fact->run_id == followed) {
        ended = fact->outcome.has_value();
        last = std::move(*fact);
        if (ended) break;
      }
    }
    auto waiting = sync_unless_interrupted(sync_step(sources.changed()), interrupts);
    auto woke = co_await std::move(waiting);
    if (woke.index() == 0) {
      list = std::move(std::get<0>(woke));
      continue;
    }
    const InterruptKind kind = std::get<1>(woke);
    // The second interrupt picks the exit code: Ctrl-C followed by SIGTERM gives 143. The runner
    // is not asked for anything more.
    if (stopping) co_return sync_interrupted(output, kind, std::move(last));
    stopping = true;
    auto cancelled = runner->cancel(source_id);
    if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
    // The cancel names the run it is stopping. If that is the followed one, the loop goes on until
    // its outcome shows; if it is r1 while r2 is followed, r1 is named and r2 counts as cancelled
    // before it started.
    if (*cancelled && **cancelled == followed) {
      output.err(fmt::format("stopping run {} at its next batch boundary; press Ctrl-C again to leave it running\n",
                             followed));
      // The next turn sees the same list, which renders as the last line did and so prints
      // nothing, and then waits again.
      continue;
    }
    // The started run was still queued (the cancel dropped it), or nothing ran at all.
    if (*cancelled) output.err(fmt::format("stopping run {} at its next batch boundary\n", **cancelled));
    output.out("cancelled before it started\n");
    break;
  }

  // A run the user asked to stop leaves the follow-up unwaited for: its read of what
  // the run stored may wait on the model for the wait's whole twelve minutes. The read
  // stops with the engine, and the next run takes it up again.
  const bool failed = ended && last && last->outcome == runner::Outcome::failed;
  // Leaving the loop through the cancel keeps `ended` false, so that case gives 0, as do runs that
  // ended ok or cancelled.
  const auto code = static_cast<std::uint8_t>(failed ? 1 : 0);
  if (stopping) co_return SourceSyncOutcome{std::move(last), code};
  if (interrupts != nullptr) {
    auto settling = poll_command_or_interrupt(*context, *interrupts);
    std::optional<InterruptKind> interrupted = co_await std::move(settling);
    // The interrupt's code replaces the run's own: Ctrl-C during this wait gives 130 even after a
    // failed run. The interrupt line has already been printed by poll_command_or_interrupt.
    if (interrupted) co_return SourceSyncOutcome{std::move(last), interrupt_exit_code(*interrupted)};
  } else {
    auto settling = await_engine_idle(*context);
    co_await std::move(settling);
  }
  co_return SourceSyncOutcome{std::move(last), code};
}

// Returns nothing, so in the race below its alternative is std::monostate and index 0 just means
// that the engine is idle.
asio::awaitable<void> follow_up_idle_branch(CommandContext* context) { co_await await_engine_idle(*context); }

}  // namespace

asio::awaitable<std::expected<SourceSyncOutcome, std::string>> run_source_sync(const Cli& cli, CommandContext& context,
                                                                              SourceSyncRequest request,
                                                                              SourceSyncSeams seams) {
  // One strand for the command, its channel and its forwarder: every race here is
  // decided and cancelled on it.
  auto strand = asio::make_strand(context.runtime.executor());
  auto body = source_sync_body(&cli, &context, std::make_shared<SourceSyncRequest>(std::move(request)),
                               std::make_shared<SourceSyncSeams>(std::move(seams)));
  // The caller stays suspended until the body has finished, which keeps the references to `cli`
  // and `context` valid, and an exception from the body is rethrown here.
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

asio::awaitable<std::optional<InterruptKind>> poll_command_or_interrupt(CommandContext& context,
                                                                        InterruptReceiver& interrupts) {
  auto first = co_await (follow_up_idle_branch(&context) || sync_interrupt_branch(&interrupts));
  if (first.index() == 0) co_return std::nullopt;
  // Printed here rather than by the caller, which should add just the exit code.
  context.output.end_with(kInterruptedLine);
  co_return std::get<1>(first);
}

}  // namespace zelto::cli
