/*
 * Opens the account of the stored session on the set-up thread, giving up early where waiting
 * would hold back the window. The session's identity is read on the blocking pool under a time
 * limit; then, with the account lock held, the state database is installed and the knowledge layer
 * opened, in that order. A failure in either step undoes the earlier ones and is recorded as the
 * last open error, while a missing identity, a busy lock or old data that may move just ends the
 * attempt.
 */
#include "app/src/account/before_window.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "app/src/kl/kl_open.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {

namespace {

using MetaRead = std::expected<std::optional<secrets::SecretMeta>, std::string>;

const std::shared_ptr<spdlog::logger>& window_log() {
  static const auto logger = ovik_kl::tracing_logger(kAccountLogTarget);
  return logger;
}

/// Runs `task` on the holder's runtime while this thread waits for it.
std::expected<void, std::string> block_on_runtime(const AccountApp& app,
                                                  boost::asio::awaitable<std::expected<void, std::string>> task) {
  // The handler writes to this local promise by reference, which works because get() below does
  // not return before a result is set. The calling thread must not be one the executor needs, or
  // the wait would never end.
  std::promise<std::expected<void, std::string>> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(app.kl.state->seams().executor, std::move(task),
                        [&promise](std::exception_ptr fault, std::expected<void, std::string> result) {
                          // An exception becomes an ordinary error text, so the caller undoes its
                          // steps the same way for both kinds of failure.
                          if (fault) {
                            promise.set_value(std::unexpected(std::string("the knowledge layer open ended by a fault")));
                          } else {
                            promise.set_value(std::move(result));
                          }
                        });
  return future.get();
}

// Both parameters are taken by value because the coroutine starts later, on the runtime, and needs
// its own copies.
boost::asio::awaitable<std::expected<void, std::string>> open_and_wait(kl::KlApp kl, std::filesystem::path folder) {
  if (auto started = co_await kl::open_engine(kl, folder); !started) co_return started;
  co_return co_await kl::wait_for_knowledge_layer(kl);
}

}  // namespace

std::optional<SessionIdentity> read_stored_identity_before_window(const AccountApp& app,
                                                                  std::chrono::milliseconds limit) {
  if (!app.secrets || !app.blocking) return std::nullopt;
  // Shared with the job: a late answer lands here after this call has moved on.
  auto promise = std::make_shared<std::promise<MetaRead>>();
  auto future = promise->get_future();
  // The job owns a share of the promise and of the secret reader, as it may still be running after
  // the wait below has timed out.
  boost::asio::post(app.blocking->executor(), [promise, secrets = app.secrets] {
    try {
      auto read = secrets->read_secret("session");
      if (!read) {
        promise->set_value(std::unexpected(std::move(read.error())));
      } else if (!*read) {
        // No stored session is a successful read holding nothing, kept apart from an error so that
        // it ends without a warning.
        promise->set_value(std::optional<secrets::SecretMeta>());
      } else {
        promise->set_value(std::optional<secrets::SecretMeta>(std::move((*read)->meta)));
      }
    } catch (...) {
      // Hands an exception to the waiting thread, where get() throws it again and it is logged.
      promise->set_exception(std::current_exception());
    }
  });
  // The cast in the log line cuts to whole seconds: a limit of 2000 ms is logged as 2, one of 1500
  // ms as 1.
  if (future.wait_for(limit) != std::future_status::ready) {
    window_log()->info("account: the keychain did not answer within {} s; the account opens after the window",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return std::nullopt;
  }
  MetaRead read;
  try {
    read = future.get();
  } catch (const std::exception& fault) {
    window_log()->warn("account: the stored session was not read before the window ({})", fault.what());
    return std::nullopt;
  }
  if (!read) {
    window_log()->warn("account: the stored session was not readable before the window ({})", read.error());
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  return account_identity_from_json(**read);
}

void open_account_before_window(const AccountApp& app, std::chrono::milliseconds limit) {
  const auto identity = read_stored_identity_before_window(app, limit);
  if (!identity || !app.account) return;
  AccountState& account = *app.account;
  // Tries once instead of waiting, so another holder of the lock cannot delay the window. Once
  // taken, the lock is held until this function returns, through the rollback paths too.
  auto held = account.account_lock().try_lock();
  if (!held) return;
  const std::filesystem::path folder = account.accounts_folder() / identity->id;
  if (const auto& old = account.old_data_source(); old && old_data::old_data_may_move(*old, folder)) {
    window_log()->info("account: the data from before zelto#839 may move; the account opens after the window");
    return;
  }
  auto fail = [&](std::string_view text) {
    window_log()->warn("account: the signed-in account did not open before the window: {}", text);
    account.set_last_open_error(account_open_error_text(*identity, text));
  };
  if (!app.state_db) return fail(kStateDbNotManaged);
  // Set before the database opens; each later failure path has to clear it again.
  if (app.set_secret_account) app.set_secret_account(identity->id);
  const StateDbOpener opener = app.open_world_database ? app.open_world_database : own_world_database(nullptr);
  auto opened = opener(folder / "zelto-state.db");
  std::expected<void, std::string> installed =
      opened ? store::install_state_db(*app.state_db, **opened) : std::unexpected(std::move(opened.error()));
  if (!installed) {
    if (app.set_secret_account) app.set_secret_account(std::nullopt);
    return fail(installed.error());
  }
  std::expected<void, std::string> layer =
      app.kl.state ? block_on_runtime(app, open_and_wait(app.kl, folder))
                   : std::unexpected(std::string("Zelto could not find the folder for your knowledge layer. See the app log."));
  if (!layer) {
    // The database was installed before the layer failed, so it is closed here along with clearing
    // the secret account.
    store::close_state_db(*app.state_db);
    if (app.set_secret_account) app.set_secret_account(std::nullopt);
    return fail(layer.error());
  }
  finish_account_open(app, *identity);
  // Reached after a complete open; the early returns above leave the flag as it was.
  account.deferred_start_pending.store(true);
}

}  // namespace zelto::account
