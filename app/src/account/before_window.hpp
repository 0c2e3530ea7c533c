#pragma once
// Opening the stored session's account before the main window exists, when that is quick
// and needs no cloud: the keyring answers within 2 seconds and the session's meta names
// its account. Everything else is left to the stored-session task after the window.

#include <chrono>
#include <optional>

#include "app/src/account/account_switch.hpp"

namespace zelto::account {

/// How long the set-up thread waits for the keyring.
inline constexpr std::chrono::seconds kBeforeWindowKeyringWait{2};

/// The identity the stored session's meta names, read on the blocking pool while the
/// calling thread waits at most `limit`; none (with its log line) otherwise.
std::optional<SessionIdentity> read_stored_identity_before_window(
    const AccountApp& app, std::chrono::milliseconds limit = kBeforeWindowKeyringWait);

/// The set-up step: blocks the calling thread (never a runtime thread) until the account
/// is open, deferred or failed (the failure recorded as `last_open_error`).
void open_account_before_window(const AccountApp& app, std::chrono::milliseconds limit = kBeforeWindowKeyringWait);

}  // namespace zelto::account
