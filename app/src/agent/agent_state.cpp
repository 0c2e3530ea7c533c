/*
 * Brings the agent listener up and down and reports its status, with coroutines that meet in one
 * shared `AgentState`. Set-up spawns a check that loads the two flags and, when both are true,
 * spawns a start; a start waits for the knowledge layer, then takes the state's lock, tests the
 * flags again, makes the grant, binds and publishes the listener record. A stop takes that record
 * out under the same lock. Status reads and events take the lock too, so a coroutine has to give
 * up its guard before it emits. Blocking work goes to the pool and hands its result back through
 * locals of the waiting coroutine.
 */
#include "app/src/agent/agent_state.hpp"

#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/agent/agent_grant.hpp"
#include "app/src/agent/agent_install.hpp"
#include "app/src/agent/agent_socket.hpp"
#include "app/src/kl/kl_error.hpp"
#include "app/src/kl/kl_open.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "kl/core/trace.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::agent {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& agent_log() {
  static const auto logger = ovik_kl::tracing_logger(kAgentLogTarget);
  return logger;
}

constexpr std::string_view kNoValue = "the blocking task ended without a value";

// `failure` must not be null, since rethrowing a null pointer is undefined; the callers test it
// first. An exception not derived from std::exception has no text, so it gets `kNoValue`.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string(kNoValue);
  }
}

// Runs `work` on the blocking pool; false when it did not end normally.
asio::awaitable<bool> on_pool(const AgentApp& app, std::move_only_function<void()> work) {
  if (!app.blocking) co_return false;
  std::exception_ptr failure;
  try {
    co_await app.blocking->run(std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure == nullptr;
}

// A stored "session" secret means signed in. Every failure of the check, of the store
// (an unavailable keyring included) or of the blocking task, counts as signed out: the
// account's own start sets the flag again once it has a session.
asio::awaitable<bool> stored_session_present(const AgentApp& app) {
  if (!app.secrets) co_return false;
  bool present = false;
  // The work writes to `present` by reference, so this coroutine has to stay suspended until the
  // work has ended.
  std::move_only_function<void()> work = [&present, secrets = app.secrets] {
    auto stored = secrets->read_secret(secrets::kSessionSecret);
    // The outer value says that the read succeeded, the inner one that a secret is there; an empty
    // result is signed out just like a failed read.
    present = stored.has_value() && stored->has_value();
  };
  if (!co_await on_pool(app, std::move(work))) co_return false;
  co_return present;
}

// A task that ended normally passes a null `fault` and logs nothing, so this can serve directly as
// a completion handler's body.
void log_task_fault(std::string_view task, const std::exception_ptr& fault) {
  if (fault) agent_log()->error("agent: the {} ended by a fault: {}", task, failure_text(fault));
}

// Whether `ended` was raised within `limit`. The race runs on a strand of its own, so
// the losing side's cancellation is emitted where its wait runs.
asio::awaitable<bool> race_serve_end(ovik_kl::engine::WatchReceiver ended, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // `||` ends with the first wait that succeeds and cancels the other. Index 0 is `ended`, index 1
  // the timer, so a loop that ends after 2 s of a 5 s limit answers true at 2 s.
  auto woke = co_await (ended.async_wait() || timer.async_wait(asio::use_awaitable));
  co_return woke.index() == 0;
}

asio::awaitable<bool> serve_ended_within(ovik_kl::engine::WatchReceiver ended, std::chrono::milliseconds limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_serve_end(std::move(ended), limit), asio::use_awaitable);
}

}  // namespace

runner::StateKey agent_enabled_key() { return {"agent", "enabled"}; }

std::string agent_exe_path(const char* appimage, const std::filesystem::path& self) {
  // Stands in for the environment: a null `appimage` reads as unset, and so does every name other
  // than "APPIMAGE". It keeps the bare pointer, which has to stay valid for the call below.
  const lib::EnvReader env = [appimage](const char* name) -> std::optional<std::string> {
    if (appimage == nullptr || std::string_view(name) != "APPIMAGE") return std::nullopt;
    return std::string(appimage);
  };
  // The installers' rule; the status shows an empty text where they would fail.
  auto path = own_executable_path(env, self);
  return path ? path->string() : std::string();
}

std::string agent_exe_path() { return agent_exe_path(std::getenv("APPIMAGE")); }

std::shared_ptr<AgentState> agent_setup(AgentApp& app, std::filesystem::path data_folder) {
  // Must come before the spawn: the task gets a copy of `app`, and a copy without the state would
  // return at once.
  app.state = std::make_shared<AgentState>(std::move(data_folder));
  asio::co_spawn(app.executor, agent_init_task(app),
                 [](std::exception_ptr fault) { log_task_fault("start-up check of agent access", fault); });
  return app.state;
}

asio::awaitable<void> agent_init_task(AgentApp app) {
  if (!app.state) co_return;
  // The reference stays valid across the waits because this coroutine's own copy of `app` shares
  // ownership of the state.
  AgentState& state = *app.state;
  auto guard = co_await state.lock.lock();
  const bool signed_in = co_await stored_session_present(app);
  state.signed_in->store(signed_in);
  const bool enabled = co_await agent_enabled_setting(app);
  state.enabled.store(enabled);
  if (signed_in && enabled) {
    // Spawned, not awaited: `agent_start` asks for the lock that `guard` still holds here.
    asio::co_spawn(app.executor, agent_start_task(app),
                   [](std::exception_ptr fault) { log_task_fault("start of agent access", fault); });
  }
}

asio::awaitable<void> agent_start_task(AgentApp app) {
  auto started = co_await agent_start(std::move(app));
  if (!started) agent_log()->warn("agent: did not start ({})", started.error());
}

asio::awaitable<std::expected<void, std::string>> agent_start(AgentApp app) {
  if (!app.state) co_return std::expected<void, std::string>();
  // The wait holds no lock of agent access: a stop or a status read goes on meanwhile.
  auto waited = co_await kl::wait_for_knowledge_layer(app.kl);
  if (!waited) co_return std::unexpected(std::move(waited.error()));

  AgentState& state = *app.state;
  auto guard = co_await state.lock.lock();
  // Tested under the lock because the wait above may have been long. If the user signs out
  // meanwhile, the stop finds no record to take, and this test keeps the start from binding
  // afterwards. Of two starts that waited together, the second finds the first one's record and
  // leaves with success.
  if (state.listener || !state.signed_in->load() || !state.enabled.load()) {
    co_return std::expected<void, std::string>();
  }

  // The slot again: it may have changed while this start waited for the lock.
  auto holder = kl::kl_state_handle(app.kl);
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  auto engine = kl::kl_engine(**holder);
  if (!engine) co_return std::unexpected(kl::kl_unavailable_message(engine.error()).message());
  if ((*engine)->read_only()) co_return std::unexpected(std::string(kAgentReadOnlyText));

  // Three ways to fail are told apart below: the pool threw, the work left this empty, or the
  // grant itself answered an error. Each returns before the bind, so no socket file or task is
  // left behind.
  std::optional<std::expected<void, kl::KlError>> granted;
  std::exception_ptr grant_failure;
  {
    std::move_only_function<void()> work = [&granted, held = *engine] { granted.emplace(ensure_agent_grant(*held)); };
    try {
      co_await app.blocking->run(std::move(work));
    } catch (...) {
      grant_failure = std::current_exception();
    }
  }
  if (grant_failure) {
    co_return std::unexpected(kl::KlError::task_did_not_finish(failure_text(grant_failure)).message());
  }
  if (!granted) co_return std::unexpected(kl::KlError::task_did_not_finish(kNoValue).message());
  if (!*granted) co_return std::unexpected(granted->error().message());

  const std::filesystem::path socket_path = agent_socket_path(state.data_folder);
  // The lock matters here: a bind unlinks the socket file it finds, so a second start running
  // alongside would remove the first one's live socket.
  auto bound = bind_agent_socket(socket_path);
  if (!bound) co_return std::unexpected("bind " + socket_path.string() + ": " + bound.error());

  std::shared_ptr<AgentServerContext> server = new_agent_server(app.kl, state.signed_in, app.uid);
  StopSignal stop;
  // Shared with the completion handler below, which outlives this coroutine and raises it when the
  // accept loop ends, by a fault as well.
  auto serve_end = std::make_shared<ovik_kl::engine::WatchSender>();
  AgentListener listener{stop, server, serve_end->subscribe()};
  // A failure of the accept loop is its own to log; the stop only needs to know it ended.
  asio::co_spawn(app.executor, serve(std::move(*bound), server, stop.child(), app.tools),
                 [serve_end](std::exception_ptr) { serve_end->raise(); });
  // On a strand: the watcher races two waits whose cancellation must be emitted there.
  asio::co_spawn(asio::make_strand(app.executor), agent_watch_task(app, server->changed, stop.child()),
                 [](std::exception_ptr fault) { log_task_fault("status watcher of agent access", fault); });
  state.listener.emplace(std::move(listener));
  // The record is in place and the lock must go now, since the event below reads the status under
  // the same lock.
  guard.release();

  agent_log()->info("agent: listening on {}", socket_path.string());
  co_await emit_agent_event(app);
  co_return std::expected<void, std::string>();
}

asio::awaitable<void> agent_stop(AgentApp app) {
  if (!app.state) co_return;
  AgentState& state = *app.state;
  {
    auto guard = co_await state.lock.lock();
    // The local record keeps the server context and the end signal alive through the wait, while
    // `state.listener` is already empty for whoever gets the lock next.
    std::optional<AgentListener> listener = std::exchange(state.listener, std::nullopt);
    if (listener) {
      listener->stop.stop();
      // The lock stays held, so a new start cannot bind until the old loop has ended or the limit
      // has passed. The status watcher is not waited for: it may be queued for this very lock
      // inside `emit_agent_event`.
      const bool ended = co_await serve_ended_within(listener->serve_ended, app.stop_limit);
      if (!ended) {
        agent_log()->warn("agent: the listener did not end within {} s of the stop",
                          std::chrono::duration_cast<std::chrono::seconds>(app.stop_limit).count());
      }
      agent_log()->info("agent: stopped");
    }
  }
  co_await emit_agent_event(app);
}

void agent_stop_at_quit(const AgentApp& app) {
  if (!app.state) return;
  // Shared because the stop may finish after the wait below has timed out and this function has
  // returned.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> waited = ended->get_future();
  asio::co_spawn(app.executor, agent_stop(app), [ended](std::exception_ptr fault) {
    if (fault) log_task_fault("stop of agent access at quit", fault);
    // Set after a fault too, so a failed stop does not make the quit wait out its full time.
    ended->set_value();
  });
  // A runtime thread that waited here could be the one the stop needs.
  if (ovik_kl::engine::on_async_thread()) return;
  (void)waited.wait_for(app.stop_limit + std::chrono::seconds(1));
}

void agent_restart_in_background(const AgentApp& app) {
  if (!app.state) return;
  // Set before the spawn, because the start that follows does nothing while this flag is false.
  app.state->signed_in->store(true);
  asio::co_spawn(app.executor, agent_restart_task(app),
                 [](std::exception_ptr fault) { log_task_fault("re-start of agent access", fault); });
}

asio::awaitable<void> agent_restart_task(AgentApp app) {
  if (!app.state) co_return;
  bool enabled = false;
  {
    // The block ends the guard before `agent_start`, which takes the lock itself.
    auto guard = co_await app.state->lock.lock();
    enabled = co_await agent_enabled_setting(app);
    app.state->enabled.store(enabled);
  }
  if (!enabled) co_return;
  auto started = co_await agent_start(app);
  if (!started) agent_log()->warn("agent: did not start ({})", started.error());
}

asio::awaitable<void> agent_signed_out(AgentApp app) {
  if (!app.state) co_return;
  // Both flags fall before the lock is asked for. A start still waiting for the knowledge layer
  // then finds them false; one that already passed its test holds the lock, so the stop queues
  // behind it and takes down the listener it published.
  app.state->signed_in->store(false);
  app.state->enabled.store(false);
  co_await agent_stop(std::move(app));
}

asio::awaitable<std::expected<void, std::string>> store_agent_enabled(AgentApp app, bool enabled) {
  if (!app.state) co_return std::unexpected(std::string(kAgentStoreNotOpenText));
  auto guard = co_await app.state->lock.lock();
  if (!app.state_db) co_return std::unexpected(std::string(kAgentStoreNotOpenText));
  std::optional<std::expected<void, std::string>> written;
  std::move_only_function<void()> work = [&written, db = app.state_db, enabled] {
    written.emplace(store::kv_store_set(*db, agent_enabled_key(), boost::json::value(enabled)));
  };
  std::exception_ptr failure;
  try {
    co_await app.blocking->run(std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(failure_text(failure));
  if (!written) co_return std::unexpected(std::string(kNoValue));
  // `*written` is true only when the database took the value. As the lock is held from before the
  // write to here, two calls cannot leave the flag at one value and the stored row at the other.
  if (*written) app.state->enabled.store(enabled);
  co_return std::move(*written);
}

// Takes no lock itself; both callers here hold the state's lock, so the value they read and the
// flag they set from it belong together.
asio::awaitable<bool> agent_enabled_setting(const AgentApp& app) {
  if (!app.state_db) co_return false;
  bool on = false;
  std::move_only_function<void()> work = [&on, db = app.state_db] {
    auto stored = store::kv_store_get(*db, agent_enabled_key());
    // Tested in order: the read succeeded, a row exists, it holds a JSON boolean, and that is
    // true. A stored 1 or "true" text therefore counts as off.
    on = stored.has_value() && stored->has_value() && (*stored)->is_bool() && (*stored)->get_bool();
  };
  if (!co_await on_pool(app, std::move(work))) co_return false;
  co_return on;
}

asio::awaitable<kl::AgentStatus> agent_status_info(AgentApp app) {
  kl::AgentStatus status;
  if (!app.state) co_return status;
  AgentState& state = *app.state;
  auto guard = co_await state.lock.lock();
  status.enabled = state.enabled.load();
  status.running = state.listener.has_value();
  status.signed_in = state.signed_in->load();
  status.exe_path = app.exe_path ? app.exe_path() : agent_exe_path();
  status.socket_path = agent_socket_path(state.data_folder).string();
  // The registry has its own mutex, taken here inside the state's lock. Without a listener the
  // list stays empty, so the clients of an earlier run are not shown.
  if (state.listener) status.clients = state.listener->server->clients_copy();
  co_return status;
}

asio::awaitable<void> emit_agent_event(AgentApp app) {
  // The lock is free again once the status is returned, so the sink runs without it. A caller that
  // still held the lock would block here.
  const kl::AgentStatus status = co_await agent_status_info(app);
  if (!app.events) co_return;
  auto sent = app.events->emit(kl::kAgentEventName, kl::agent_status_json(status));
  if (!sent) agent_log()->warn("agent: emit failed ({})", sent.error());
}

asio::awaitable<void> agent_watch_task(AgentApp app, ovik_kl::engine::Notify changed, StopSignal stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Index 0 is the stop and ends the watcher. A change sends one event, awaited before the next
    // wait, so the events of one watcher do not overlap.
    auto woke = co_await (stop.wait() || changed.wait());
    if (woke.index() == 0) co_return;
    co_await emit_agent_event(app);
  }
}

}  // namespace zelto::agent
