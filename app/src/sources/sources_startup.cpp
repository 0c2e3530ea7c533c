/*
 * Brings a stored Gmail source back at boot. It waits for the knowledge layer and the session
 * bearer side by side, checks that the open account is still the same, and then registers the
 * source with its stored window. A missing precondition or a failed step ends the task early, in
 * most cases with a log line. The earlier cursor and records are removed only after registration
 * has succeeded, so a boot that fails leaves them in place for the next one.
 */
#include "app/src/sources/sources_startup.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/src/kl/kl_open.hpp"
#include "app/src/sources/lookback_window.hpp"
#include "app/src/store/state_db_store.hpp"
#include "kl/core/trace.hpp"

namespace zelto::sources {

namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;

std::shared_ptr<spdlog::logger> startup_log() { return ovik_kl::tracing_logger(kStartupLogTarget); }

// The connected test and the removal both build their key here, so they cannot disagree about
// where the cursor lies.
runner::StateKey earlier_cursor_key(std::string_view id) { return {"tenant", std::string(id), "syncCursor"}; }

// Plain-pointer parameters: GCC 12 destroys class-type parameters of a coroutine twice
// when the call is an operand of the awaitable operators.
asio::awaitable<std::expected<void, std::string>> knowledge_layer_branch(const SourcesApp* app) {
  // The pointer is borrowed: sources_startup holds the shared record in its own frame while it
  // awaits this branch.
  if (app->wait_for_knowledge_layer) {
    auto waiting = app->wait_for_knowledge_layer();
    co_return co_await std::move(waiting);
  }
  auto waiting = kl::wait_for_knowledge_layer(app->kl);
  co_return co_await std::move(waiting);
}

asio::awaitable<email::SessionRead> session_branch(const email::KeychainReader* keychain) {
  auto reading = keychain->session_bearer();
  co_return co_await std::move(reading);
}

// A program without account state and one with no open account both give none, so the two compare
// as equal.
std::optional<std::string> open_account(const SourcesApp& app) {
  return app.current_account ? app.current_account() : std::nullopt;
}

}  // namespace

// Only a whole number is accepted: 7 gives 7, while "7" and 7.5 give none. An unsigned value is
// compared with the signed maximum before the cast, so 9223372036854775808 gives none instead of
// wrapping to a negative number.
std::optional<std::int64_t> stored_lookback_days(const std::optional<boost::json::value>& stored) {
  if (!stored || !stored->is_object()) return std::nullopt;
  const boost::json::value* days = stored->as_object().if_contains("lookbackDays");
  if (days == nullptr) return std::nullopt;
  if (days->is_int64()) return days->get_int64();
  if (days->is_uint64() && days->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(days->get_uint64());
  }
  return std::nullopt;
}

// Either trace is enough, and a failed read counts as no trace. In the connected-sources object
// only the key matters: {"gmail": false} still counts as connected.
bool was_connected_before_runner(runner::StateStore& store, std::string_view id) {
  if (auto cursor = store.get(earlier_cursor_key(id)); cursor && *cursor) return true;
  auto connected = store.get({"tenant", "connected-sources"});
  return connected && *connected && (*connected)->is_object() && (*connected)->as_object().contains(id);
}

// Reading first separates an absent cursor, which is passed over silently, from one that is logged
// and deleted. Failures are only warned about, so the caller carries on.
void drop_earlier_cursor(runner::StateStore& store, std::string_view id) {
  const auto log = startup_log();
  const runner::StateKey key = earlier_cursor_key(id);
  auto cursor = store.get(key);
  if (!cursor) {
    log->warn("sources: the earlier {} cursor was not readable: {}", id, cursor.error());
    return;
  }
  if (!*cursor) return;
  log->info("sources: {} carries its own cursor now; dropping the earlier one", id);
  if (auto removed = store.remove(key); !removed) {
    log->warn("sources: the earlier {} cursor was not deleted: {}", id, removed.error());
  }
}

void drop_earlier_records(runner::StateStore& store) {
  const auto log = startup_log();
  // Each record is handled on its own, so one that cannot be read or deleted does not keep the
  // others from being dropped.
  for (std::string_view name : std::array<std::string_view, 3>{"construction", "lastBuild", "ingestion"}) {
    const runner::StateKey key{"tenant", std::string(name)};
    auto record = store.get(key);
    if (!record) {
      log->warn("sources: the earlier {} record was not readable: {}", name, record.error());
      continue;
    }
    if (!*record) continue;
    log->info("sources: the run fact replaces the earlier {} record; dropping it", name);
    if (auto removed = store.remove(key); !removed) {
      log->warn("sources: the earlier {} record was not deleted: {}", name, removed.error());
    }
  }
}

boost::asio::awaitable<void> sources_startup(std::shared_ptr<SourcesApp> app) {
  const auto log = startup_log();
  if (!app->keychain) co_return;
  // This must precede the session branch, or the read below could be answered from the cache.
  if (app->forget_cached_session) app->forget_cached_session();
  // Noted before the waits and compared after them. If "a" was open here and "b" is open later,
  // the task ends without registering anything.
  const std::optional<std::string> noted = open_account(*app);

  // Both branches report failure as a value and not by throwing, so a failed one does not cancel
  // the other and both results arrive here.
  auto both = knowledge_layer_branch(app.get()) && session_branch(app->keychain.get());
  auto [layer, session] = co_await std::move(both);
  // A layer that failed to open is only logged and registration still goes ahead, whereas a failed
  // or empty session read ends the task.
  if (!layer) log->warn("sources: the knowledge layer did not open: {}", layer.error());
  if (!session) {
    log->warn("sources: the keychain read failed: {}", session.error());
    co_return;
  }
  if (!*session) {
    log->info("sources: no session; a stored source waits for sign-in");
    co_return;
  }
  // The account changed while the reads ran: this task's session is not the open one.
  if (open_account(*app) != noted) co_return;
  log->info("sources: a session is held; registering the stored sources");
  // The runner is looked at only after the waits, so a set-up that finished in the meantime still
  // counts.
  if (!app->runner || !app->state_db) co_return;

  store::StateDbStateStore store(app->state_db);
  const std::string id(kGmailSourceId);
  auto stored = store.get({"sources", id});
  if (!stored) {
    log->warn("sources: the stored {} was not readable: {}", id, stored.error());
    co_return;
  }
  if (!*stored) {
    // Nothing is stored, so the source is taken on only when an earlier trace shows that it was
    // connected.
    if (!was_connected_before_runner(store, id)) co_return;
    log->info("sources: {} was connected before the runner; taking it on", id);
  }
  // For a source taken on from earlier traces there is no stored object, so the first argument is
  // none.
  const std::uint32_t window = resolve_lookback_days(stored_lookback_days(*stored), configured_window(*app));
  auto mailbox = build_gmail_mailbox(*app);
  if (!mailbox) {
    log->warn("sources: the {} connector could not be built: {}", id, mailbox.error());
    co_return;
  }
  auto registering = app->runner->register_source(id, std::move(*mailbox), window, std::nullopt);
  auto registered = co_await std::move(registering);
  // A note on the result is not treated as a failure here; the source is registered all the same
  // and the clean-up goes on.
  if (!registered) {
    log->warn("sources: registering {} at boot failed: {}", id, registered.error());
    co_return;
  }
  drop_earlier_cursor(store, id);
  drop_earlier_records(store);
}

void spawn_sources_startup(const std::shared_ptr<SourcesApp>& app) {
  // The coroutine owns its copy of the shared pointer, so the record outlives the caller. It runs
  // outside SourcesTasks, so stop does not reach it.
  asio::co_spawn(app->executor, sources_startup(app), asio::detached);
}

}  // namespace zelto::sources
