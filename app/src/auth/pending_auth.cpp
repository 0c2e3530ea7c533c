/*
 * Swaps the one pending attempt in and out inside with_lock, so a poisoned lock makes either call
 * an error and leaves the record untouched.
 */
#include "app/src/auth/pending_auth.hpp"

namespace zelto::auth {

std::expected<void, std::string> PendingAuthState::replace(PendingSignIn attempt) {
  return with_lock([&](std::optional<PendingSignIn>& pending) {
    if (pending) pending->server.abort();
    pending = std::move(attempt);
  });
}

std::expected<std::optional<PendingSignIn>, std::string> PendingAuthState::take_if_state(std::string_view state) {
  return with_lock([&](std::optional<PendingSignIn>& pending) -> std::optional<PendingSignIn> {
    if (!pending || pending->state != state) return std::nullopt;
    // A plain move would leave the optional engaged, and a second callback could still match it.
    return std::exchange(pending, std::nullopt);
  });
}

}  // namespace zelto::auth
