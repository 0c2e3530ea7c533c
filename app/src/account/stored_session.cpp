/*
 * Brings back the signed-in account at start-up from the session kept in the keyring. The task
 * first reads the session's meta: an account named there is opened directly, a meta without one
 * leads to the cloud lookup with the bearer, and a keyring that does not answer is waited for with
 * growing pauses. Secret-store work runs on the blocking pool. The lookup talks to the cloud
 * without the account lock, so each step that acts on its answer takes the lock and reads the
 * stored session again first. Failures to open are left in the shared account record, where a
 * later open finds them.
 */
#include "app/src/account/stored_session.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "app/src/account/account_data.hpp"
#include "app/src/account/signal_wait.hpp"
#include "app/src/auth/session_calls.hpp"
#include "app/src/kl/kl_app.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {

namespace asio = boost::asio;

namespace {

/// The stored session's meta, nothing stored, or the store's error text.
using SessionMetaRead = std::expected<std::optional<secrets::SecretMeta>, std::string>;

const std::shared_ptr<spdlog::logger>& session_log() {
  static const auto logger = ovik_kl::tracing_logger(kAccountLogTarget);
  return logger;
}

/// Takes its flag down when the task ends, also when its frame is destroyed unfinished.
class TaskRunning {
 public:
  // Does not raise the flag: `spawn_account_task` has done that before the task first runs. A null
  // record is accepted, because the task builds this object before it checks for one.
  explicit TaskRunning(std::shared_ptr<AccountState> account) : account_(std::move(account)) {}
  ~TaskRunning() {
    if (account_) account_->session_task_running.store(false);
  }
  // A copy would take the flag down at its own end while the task is still running.
  TaskRunning(const TaskRunning&) = delete;
  TaskRunning& operator=(const TaskRunning&) = delete;

 private:
  std::shared_ptr<AccountState> account_;
};

/// Counts one running lookup for as long as it lives.
class LookupCounted {
 public:
  explicit LookupCounted(std::atomic<std::uint32_t>& count) : count_(count) { ++count_; }
  ~LookupCounted() { --count_; }
  LookupCounted(const LookupCounted&) = delete;
  LookupCounted& operator=(const LookupCounted&) = delete;

 private:
  // Points into the account record; the lookup's own `app` parameter keeps that record alive until
  // after this object is gone.
  std::atomic<std::uint32_t>& count_;
};

/// The stored session's meta, read on the blocking pool; the outer error is the text of
/// a read that did not finish.
asio::awaitable<std::expected<SessionMetaRead, std::string>> read_session_meta(const AccountApp& app) {
  // The closure holds its own handle on the store. No store and no record both give an empty
  // optional, which the task reads as nobody signed in; a failed read keeps the store's text,
  // because the task decides by its prefix whether to try again.
  std::function<SessionMetaRead()> read = [secrets = app.secrets]() -> SessionMetaRead {
    if (!secrets) return std::optional<secrets::SecretMeta>();
    auto stored = secrets->read_secret(secrets::kSessionSecret);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<secrets::SecretMeta>();
    return std::optional<secrets::SecretMeta>(std::move((*stored)->meta));
  };
  co_return co_await on_blocking(app, std::move(read));
}

/// The wait after the `tries`-th failed try (from 0) under `kStoredSessionRetry`.
std::chrono::seconds stored_session_wait(std::uint64_t tries) {
  // Clamped before narrowing: a plain cast would turn a count of 2^32 into 0 and restart the
  // back-off at 1 s. With the policy, 3 gives 8 s, 8 gives 256 s, and 9 gives 512 s cut to 300 s.
  const auto attempt = static_cast<std::uint32_t>(std::min<std::uint64_t>(tries, UINT32_MAX));
  // The policy never gives up, so there is always a delay; no jitter, so no fraction.
  const auto delay = ovik_kl::engine::retry_delay(kStoredSessionRetry, attempt, 0, 0, 0.0);
  return std::chrono::duration_cast<std::chrono::seconds>(delay.value_or(kStoredSessionRetry.cap));
}

/// Waits after a read the keyring did not answer until the session should be read
/// again: the read-again signal, or the wait's time followed by a probe that finds the
/// keyring available. Each wait takes the next back-off step.
asio::awaitable<void> wait_for_keyring(const AccountApp& app, std::uint64_t& tries) {
  AccountState& account = *app.account;
  for (;;) {
    const std::chrono::seconds wait = stored_session_wait(tries);
    // The counter belongs to the task, so the steps go on growing when a later read fails again:
    // if one call used up 1 s and 2 s, the next call begins at 4 s.
    ++tries;
    // Taken before the wait begins, so a signal raised between here and the wait still ends it at
    // once.
    const std::uint64_t seen = account.read_again_signal().epoch();
    session_log()->info("account: the stored session is read again in at most {} s", wait.count());
    const bool signalled = co_await signalled_within(account.read_again_signal(), seen, *app.clock, wait);
    if (signalled) co_return;
    std::function<secrets::KeyringState()> probe = app.keyring_probe;
    // Without a probe the keyring counts as available, so the elapsed time alone leads to another
    // read.
    if (!probe) probe = [] { return secrets::KeyringState::available; };
    auto state = co_await on_blocking(app, std::move(probe));
    // A probe that did not finish, or that reports another state, leads to one more wait instead
    // of a read.
    if (state && *state == secrets::KeyringState::available) co_return;
  }
}

// One try of the lookup, with a client of its own. A client that cannot be built is reported as
// not definitive, so the caller retries it like a network failure. The client lives in this
// coroutine's frame and thus outlasts the request that refers to it.
asio::awaitable<auth::SessionLookup> ask_cloud(std::string base, std::string bearer) {
  std::optional<runner::HttpPlatform> client;
  try {
    client.emplace(auth::sign_in_service_client(kCloudLookupTimeout));
  } catch (const std::exception& failure) {
    co_return std::unexpected(auth::SessionLookupError{std::string("transport: ") + failure.what(), false});
  }
  co_return co_await auth::fetch_session_identity(*client, std::move(base), std::move(bearer));
}

// Joins the two error layers of a blocking call: the outer error says the work did not finish, the
// inner one that it ran and failed. The inner result is handed on whole, which also works for
// `void`.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

// Deletes the session the cloud disowned, but only if the keyring still holds that same bearer
// without an account; otherwise a sign-in made during the request would lose its new session. The
// lock is held from the check through the deletion. Without a delete hook the step counts as done;
// a failed deletion is recorded for the page.
asio::awaitable<void> forget_unknown_session(const AccountApp& app, const std::string& bearer) {
  AccountState& account = *app.account;
  auto held = co_await account.account_lock().lock();
  const bool unchanged = co_await stored_session_unchanged(app, bearer);
  if (!unchanged) co_return;
  session_log()->info("account: the cloud no longer knows the stored session; it is deleted");
  std::function<std::expected<void, std::string>()> erase = [&app]() -> std::expected<void, std::string> {
    if (!app.delete_secret) return {};
    return app.delete_secret(secrets::kSessionSecret);
  };
  auto deleted = flatten(co_await on_blocking(app, std::move(erase)));
  if (!deleted) {
    session_log()->warn("account: the ended session was not deleted: {}", deleted.error());
    account.set_last_open_error(std::string(kAccountNotLearned) +
                                "the cloud no longer knows the session, and Zelto could not delete it (" +
                                deleted.error() + ")");
  }
}

// Acts on the cloud's answer while holding the lock: checks the session again, stores it with its
// account, then switches. Once the meta names the account, `stored_session_unchanged` turns false
// for another lookup of the same bearer, which then drops its own answer.
asio::awaitable<void> open_confirmed_account(const AccountApp& app, const std::string& bearer,
                                             const SessionIdentity& identity, bool confirmed) {
  AccountState& account = *app.account;
  auto held = co_await account.account_lock().lock();
  const bool unchanged = co_await stored_session_unchanged(app, bearer);
  if (!unchanged) {
    session_log()->info("account: the session changed while the cloud answered; this answer is dropped");
    co_return;
  }
  std::function<std::expected<void, std::string>()> store = [&]() -> std::expected<void, std::string> {
    if (!app.write_secret) return {};
    return app.write_secret(secrets::kSessionSecret, session_credential(bearer), account_identity_meta(identity));
  };
  // A failed write is only logged and the account still opens. The meta then still names no
  // account, so a later run of the task asks the cloud again.
  if (auto stored = flatten(co_await on_blocking(app, std::move(store))); !stored) {
    session_log()->warn("account: the account was not stored with the session: {}", stored.error());
  }
  auto switched = co_await switch_account(app, identity, confirmed);
  if (!switched) {
    session_log()->warn("account: the signed-in account did not open: {}", switched.error());
    account.set_last_open_error(account_open_error_text(identity, switched.error()));
    co_return;
  }
  // The lock is given up before the hook is called. Only the sources are started here; the
  // telemetry and agent steps of `run_deferred_start` are not run on this path.
  held.release();
  if (app.deferred_start.spawn_sources_startup) app.deferred_start.spawn_sources_startup();
}

}  // namespace

boost::asio::awaitable<StoredSession> read_stored_session(const AccountApp& app) {
  StoredSession stored;
  if (!app.secrets) co_return stored;
  std::function<StoredSession()> read = [secrets = app.secrets] {
    StoredSession found;
    auto token = secrets->read_session_secret();
    // A failed read and an absent token both give an empty result, and the meta is then not read.
    // If only the meta read fails, the bearer is still returned, with no identity.
    if (!token || !*token) return found;
    found.bearer = std::move(**token);
    auto secret = secrets->read_secret(secrets::kSessionSecret);
    if (secret && *secret) found.identity = account_identity_from_json((*secret)->meta);
    return found;
  };
  // A read that did not finish counts as no session.
  auto read_outcome = co_await on_blocking(app, std::move(read));
  if (read_outcome) stored = std::move(*read_outcome);
  co_return stored;
}

boost::asio::awaitable<bool> stored_session_unchanged(const AccountApp& app, std::string bearer) {
  const StoredSession stored = co_await read_stored_session(app);
  // A missing bearer compares unequal to a given one, so a deleted or unreadable session counts as
  // changed.
  co_return stored.bearer == bearer && !stored.identity;
}

void run_deferred_start(const AccountApp& app) {
  const DeferredStart& start = app.deferred_start;
  if (start.clear_telemetry_context) start.clear_telemetry_context();
  if (start.agent_restart_in_background) start.agent_restart_in_background();
  if (start.spawn_sources_startup) start.spawn_sources_startup();
}

boost::asio::awaitable<std::expected<void, std::string>> open_stored_account(const AccountApp& app,
                                                                             SessionIdentity identity) {
  if (!app.account) co_return std::unexpected(std::string("This copy of Zelto keeps no account data."));
  AccountState& account = *app.account;
  auto held = co_await account.account_lock().lock();
  if (auto open = account.current_account()) {
    // The exchange clears the mark and tells whether it was set, so of several callers just one
    // runs the start that was still due.
    if (account.deferred_start_pending.exchange(false)) {
      run_deferred_start(app);
    } else {
      session_log()->info("account: {} is open already", open->id);
    }
    co_return std::expected<void, std::string>();
  }
  // Checked after the open account, so an old failure does not hide an account that has opened
  // since. The record stays until it is cleared, as `resolve_session_account` does before a new
  // lookup.
  if (auto recorded = account.last_open_error()) co_return std::unexpected(std::move(*recorded));
  auto switched = co_await switch_account(app, identity, false);
  if (!switched) {
    std::string text = account_open_error_text(identity, switched.error());
    account.set_last_open_error(text);
    co_return std::unexpected(std::move(text));
  }
  run_deferred_start(app);
  co_return std::expected<void, std::string>();
}

void spawn_account_task(const AccountApp& app, boost::asio::any_io_executor executor) {
  if (!app.account) return;
  // Raised before the coroutine is started, so a reader who looks before its first step already
  // sees the task as running.
  app.account->session_task_running.store(true);
  asio::co_spawn(std::move(executor), stored_session_task(app), [](std::exception_ptr fault) {
    if (!fault) return;
    session_log()->error("account: the stored-session task ended by a fault: {}", task_failure_text(fault));
  });
}

boost::asio::awaitable<void> stored_session_task(AccountApp app) {
  TaskRunning running(app.account);
  if (!app.account) co_return;
  std::uint64_t tries = 0;
  for (;;) {
    auto outcome = co_await read_session_meta(app);
    if (!outcome) {
      session_log()->warn("account: the stored session was not read ({})", outcome.error());
      co_return;
    }
    const SessionMetaRead& read = *outcome;
    if (!read) {
      // Other read errors end the task, since waiting is reserved for a keyring that may answer
      // later.
      if (!read.error().starts_with(kKeyringUnavailableCode)) {
        session_log()->warn("account: the stored session was not readable ({})", read.error());
        co_return;
      }
      session_log()->warn("account: the keyring did not answer the read of the stored session ({})", read.error());
      co_await wait_for_keyring(app, tries);
      continue;
    }
    if (!*read) {
      session_log()->info("account: nobody is signed in");
      co_return;
    }
    if (auto identity = account_identity_from_json(**read)) {
      // The failure text is already in the record at this point; here it is only logged.
      if (auto opened = co_await open_stored_account(app, *identity); !opened) {
        session_log()->warn("account: the signed-in account did not open: {}", opened.error());
      }
      co_return;
    }
    co_await account_task(app, true);
    co_return;
  }
}

boost::asio::awaitable<void> account_task(AccountApp app, bool confirmed) {
  if (!app.account) co_return;
  std::optional<std::string> configured = app.cloud_auth_url ? app.cloud_auth_url() : std::nullopt;
  // An empty setting is treated as no setting, so it cannot pass for an address.
  if (configured && configured->empty()) configured.reset();
  std::optional<std::string> base = kl::kl_cloud_address(configured);
  if (!base) {
    session_log()->warn("account: no cloud auth url is configured, so the stored session opens no account");
    app.account->set_last_open_error(std::string(kAccountNotLearned) + std::string(kNoCloudAddress));
    co_return;
  }
  co_await resolve_session_account(std::move(app), std::move(*base), confirmed);
}

boost::asio::awaitable<void> resolve_session_account(AccountApp app, std::string base, bool confirmed) {
  if (!app.account) co_return;
  AccountState& account = *app.account;
  LookupCounted counted(account.lookups_in_progress);
  // Read before the old failure is cleared: when there is nothing to look up, the recorded text
  // stays as it was.
  const StoredSession stored = co_await read_stored_session(app);
  // Nothing to ask about, or someone else has settled the session already.
  if (!stored.bearer || stored.identity) co_return;
  const std::string bearer = *stored.bearer;
  account.set_last_open_error(std::nullopt);
  for (std::uint64_t tries = 0;; ++tries) {
    const auth::SessionLookup lookup = co_await ask_cloud(base, bearer);
    if (!lookup && !lookup.error().definitive) {
      const std::chrono::seconds wait = stored_session_wait(tries);
      // `tries` counts from 0 and the try just made is number `tries` + 1, so the first failure
      // logs "try 2 in 1 s" and the third "try 4 in 4 s".
      session_log()->warn("account: the account of the stored session is not known yet ({}); try {} in {} s",
                          lookup.error().message, tries + 2, wait.count());
      co_await app.clock->sleep(wait);
      // A session stored meanwhile (a browser sign-in names its account) ends the lookup.
      const bool unchanged = co_await stored_session_unchanged(app, bearer);
      if (unchanged) continue;
      co_return;
    }
    if (!lookup) {
      session_log()->warn("account: the cloud cannot name the account of the stored session ({})",
                          lookup.error().message);
      // The lock and the second check keep this failure from being recorded against a session
      // stored during the request.
      auto held = co_await account.account_lock().lock();
      const bool unchanged = co_await stored_session_unchanged(app, bearer);
      if (unchanged) {
        account.set_last_open_error(std::string(kAccountNotLearned) + lookup.error().message);
      }
      co_return;
    }
    // An answer that arrived but holds no account means the cloud does not know the session,
    // unlike an error, which leaves the session in the keyring.
    if (!*lookup) {
      co_await forget_unknown_session(app, bearer);
      co_return;
    }
    co_await open_confirmed_account(app, bearer, **lookup, confirmed);
    co_return;
  }
}

}  // namespace zelto::account
