#pragma once
// Turning the stored session back into an open account: the stored-session task that the
// set-up starts last (it reads the session, waiting while the keyring does not answer,
// and opens the account the session's meta names or asks the cloud which one it is),
// the cloud lookup it shares with the page's commands, and `open_stored_account`, which
// the page's account commands use as well.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/account/account_switch.hpp"
#include "kl/runtime/retry_delay.hpp"

namespace zelto::account {

/// The code in front of a keyring failure that may pass (the keyring did not answer or
/// refused access); only such a read of the stored session is tried again.
inline constexpr std::string_view kKeyringUnavailableCode = "keyring_unavailable";
/// What `last_open_error` says when the cloud lookup could not name the account; the
/// reason follows.
inline constexpr std::string_view kAccountNotLearned = "Zelto could not learn which account the stored session belongs to: ";
/// The reason when this copy has no cloud address at all.
inline constexpr std::string_view kNoCloudAddress = "this copy of Zelto has no address for the QuenthWorks cloud";
/// The time limit of one whole get-session request of the lookup.
inline constexpr std::chrono::seconds kCloudLookupTimeout{30};

/// The waits between tries of the stored session's read and of its account lookup: after
/// the n-th failed try (n from 0) min(2^n, 300) seconds, so 1, 2, 4 ... 256 s and then
/// 300 s for every later try; never random, and never given up.
inline constexpr ovik_kl::engine::RetryPolicy kStoredSessionRetry{.base = std::chrono::seconds(1),
                                                                  .cap = std::chrono::seconds(300),
                                                                  .give_up_after = std::chrono::milliseconds::max(),
                                                                  .jitter = 0.0};

/// What the stored session holds now: its bearer (none when there is no session or it
/// cannot be read) and the account its meta names (none when it names none or cannot be
/// read).
struct StoredSession {
  std::optional<std::string> bearer;
  std::optional<SessionIdentity> identity;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

/// Reads the stored session through `app.secrets` on the blocking pool.
boost::asio::awaitable<StoredSession> read_stored_session(const AccountApp& app);

/// The stored session still holds exactly `bearer` and its meta still names no account.
boost::asio::awaitable<bool> stored_session_unchanged(const AccountApp& app, std::string bearer);

/// Runs the deferred start: the telemetry value, agent access restarted and the
/// account's sources started, none awaited.
void run_deferred_start(const AccountApp& app);

/// Under the account lock: with an account open, runs the deferred start when it is
/// still due (else logs "account: <id> is open already"); with a recorded open failure,
/// answers it without a new try; otherwise switches to `identity` and runs the deferred
/// start, or records and answers the open-failure text.
boost::asio::awaitable<std::expected<void, std::string>> open_stored_account(const AccountApp& app,
                                                                             SessionIdentity identity);

/// The last step of the set-up: with an account record, sets `session_task_running` and
/// starts `stored_session_task` on `executor`; without one, nothing.
void spawn_account_task(const AccountApp& app, boost::asio::any_io_executor executor);

/// Reads the stored session's meta until the keyring answers (each "keyring_unavailable"
/// read waits the next `kStoredSessionRetry` step on `app.clock`, cut short by the
/// read-again signal, then asks the probe whether to read again), then opens the
/// account the meta names, or runs `account_task` when it names none. Every failure
/// ends up in the log or in `last_open_error`. Clears `session_task_running` when it
/// ends, however it ends.
boost::asio::awaitable<void> stored_session_task(AccountApp app);

/// The cloud address (the environment's CLOUD_AUTH_URL when set and not empty, else the
/// configured one) and `resolve_session_account` on it; without an address the failure
/// is recorded in `last_open_error`.
boost::asio::awaitable<void> account_task(AccountApp app, bool confirmed);

/// Asks the cloud at `base` which account the stored session belongs to, retrying the
/// failures that may pass without limit while the stored session stays the same, and
/// acts on the answer under the account lock: the session is stored again with its
/// account and the account opened (`confirmed` goes to the switch), a session the cloud
/// no longer knows is deleted, a definitive failure is recorded. Counted in
/// `lookups_in_progress` while it runs.
boost::asio::awaitable<void> resolve_session_account(AccountApp app, std::string base, bool confirmed);

}  // namespace zelto::account
