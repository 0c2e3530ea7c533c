#pragma once
// The one pending browser sign-in: what a callback must bring back, and the handle of the
// attempt's loopback server. The sign-in start swaps a new attempt in; the completion
// compares a callback's state with it and takes it out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/src/auth/loopback_server.hpp"
#include "app/src/secrets/poison_lock.hpp"

namespace zelto::auth {

/// The live attempt.
struct PendingSignIn {
  /// The PKCE code verifier (43 characters); sent only in the code exchange.
  std::string verifier;
  /// The `state` parameter sent (43 characters); a callback must bring back exactly this.
  std::string state;
  /// "signin", "signup" or "reconnect".
  std::string mode;
  LoopbackServerHandle server;
  std::uint16_t port = 0;
};

class PendingAuthState {
 public:
  static constexpr std::string_view kPoisoned = "pending-auth lock poisoned";

  /// Runs `work` with the record (none when no attempt is pending) under the lock and
  /// answers its result; kPoisoned, without running it, once an earlier holder left by an
  /// exception. Hold the lock for nothing longer than a swap or a compare-and-take, and
  /// never across an await.
  template <class Work>
  auto with_lock(Work&& work) -> std::expected<std::invoke_result_t<Work&, std::optional<PendingSignIn>&>, std::string> {
    using Result = std::invoke_result_t<Work&, std::optional<PendingSignIn>&>;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kPoisoned));
    if constexpr (std::is_void_v<Result>) {
      work(pending_);
      return {};
    } else {
      return work(pending_);
    }
  }

  /// The swap of a new attempt: asks the previous attempt's server to abort (while the
  /// lock is held) and stores `attempt` in its place.
  std::expected<void, std::string> replace(PendingSignIn attempt);

  /// The compare-and-take of a callback: the record, taken out, when its state equals
  /// `state` byte for byte; none otherwise, leaving it in place. The server of a record
  /// taken is let go without an abort.
  std::expected<std::optional<PendingSignIn>, std::string> take_if_state(std::string_view state);

 private:
  secrets::PoisonMutex mutex_;
  std::optional<PendingSignIn> pending_;
};

}  // namespace zelto::auth
