#pragma once
// The holder of the one knowledge layer the desktop program keeps open: the signed-in
// account's ledger. Everything that needs the engine asks the holder's slot for it;
// everything that opens, closes or switches the knowledge layer changes the slot under
// the holder's switch lock.
//
// Lock order: the switch lock before the slot lock or the folder lock; the slot lock and
// the folder lock are never held together, and neither is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "app/src/kl/ai_relay.hpp"
#include "app/src/kl/kl_error.hpp"
#include "app/src/secrets/poison_lock.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/engine/engine.hpp"
#include "kl/runtime/async_mutex.hpp"
#include "kl/runtime/retry_delay.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/runtime/task_set.hpp"

namespace zelto::kl {

/// Log target of the holder, the open and the stop.
inline constexpr std::string_view kKlLogTarget = "app_lib::kl";

/// What is open.
struct KlSlot {
  /// Nobody is signed in. The initial state.
  struct NoAccount {};
  /// An account folder is set and an open is pending, running or retrying.
  struct Opening {};
  struct Open {
    std::shared_ptr<ovik_kl::engine::Engine> engine;
  };
  /// The last open gave up; the text is the reason, written for the user.
  struct Failed {
    std::string text;
  };

  std::variant<NoAccount, Opening, Open, Failed> state;

  static KlSlot no_account() { return {NoAccount{}}; }
  static KlSlot opening() { return {Opening{}}; }
  static KlSlot open(std::shared_ptr<ovik_kl::engine::Engine> engine) { return {Open{std::move(engine)}}; }
  static KlSlot failed(std::string text) { return {Failed{std::move(text)}}; }
};

/// The answer of a slot that holds no engine.
struct KlUnavailable {
  struct NoAccount {
    bool operator==(const NoAccount&) const = default;
  };
  struct Opening {
    bool operator==(const Opening&) const = default;
  };
  /// The `Failed` text, or the lost-hold text of a poisoned slot lock.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  std::variant<NoAccount, Opening, Text> state;
  bool operator==(const KlUnavailable&) const = default;
};

/// The fixed retry policy of an open: 1 s base, 30 s cap, full jitter, 120 s in all.
inline constexpr ovik_kl::engine::RetryPolicy kKlOpenRetry{std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(30000),
                                                           std::chrono::milliseconds(120000), 1.0};

/// The seams of the holder's operations: the program wires the real ones; tests pass a
/// virtual clock, an in-memory secret table, a fixed jitter or a shorter stop grace.
struct KlSeams {
  /// The program's multi-thread asynchronous runtime: open tasks, engine stops and the
  /// engines' background tasks run on it. Required.
  boost::asio::any_io_executor executor;
  /// The blocking pool the open body, engine stops and secret reads run on. Required.
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking;
  /// Where the AI key and the stored provider are read. Required.
  std::shared_ptr<secrets::SecretReader> secrets;
  /// Times the open's retry window and sleeps its retry delays.
  std::shared_ptr<const runner::Clock> clock = runner::system_clock();
  /// The jitter fraction of each retry delay, in [0, 1).
  std::function<double()> jitter = [] { return ovik_kl::engine::retry_jitter_fraction(); };
  /// The context the program runs in; none is the user's own data.
  std::shared_ptr<const world::ContextState> context;
  /// The file system the ledger folder, its lock and the ledger are reached through.
  std::shared_ptr<ovik_kl::core::fsl::FileOps> file_ops = ovik_kl::core::fsl::posix_file_ops();
  /// How long an engine's tasks may take to end once it is stopped.
  std::chrono::milliseconds stop_grace = ovik_kl::engine::TaskSet::kJoinDeadline;
  /// How long the stop at quit keeps the quitting thread.
  std::chrono::milliseconds quit_limit = std::chrono::seconds(12);
};

/// Created once, before any account is known, and shared for the life of the process.
class KlState {
 public:
  KlState(std::optional<AiRelaySettings> relay, KlSeams seams);
  KlState(const KlState&) = delete;
  KlState& operator=(const KlState&) = delete;

  const std::optional<AiRelaySettings>& relay_settings() const { return relay_; }
  const KlSeams& seams() const { return seams_; }

  /// Held across every open attempt, every open at an account folder, every account
  /// close, the stop command and the stop at quit (and the engine stops inside them).
  ovik_kl::engine::AsyncMutex& switch_lock() { return switch_lock_; }

  /// Read with acquire ordering.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  /// Raises the generation by one and answers the new value.
  std::uint64_t raise_generation() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  /// Runs `change` on the slot under its write lock. A change that leaves by an
  /// exception poisons the lock for good: from then on every read and write of the slot
  /// answers the lost-hold text. Answers that text, without running `change`, when the
  /// lock is poisoned already.
  std::expected<void, std::string> write_slot(const std::function<void(KlSlot&)>& change);
  /// Runs `look` on the slot under its read lock, or answers the lost-hold text.
  std::expected<void, std::string> read_slot(const std::function<void(const KlSlot&)>& look) const;

  /// The account folder under its own lock, with the same poisoning.
  std::expected<std::optional<std::filesystem::path>, std::string> account_folder() const;
  std::expected<void, std::string> set_account_folder(std::optional<std::filesystem::path> folder);

 private:
  const std::optional<AiRelaySettings> relay_;
  const KlSeams seams_;
  mutable secrets::PoisonSharedMutex folder_mutex_;
  std::optional<std::filesystem::path> folder_;
  std::atomic<std::uint64_t> generation_{0};
  mutable secrets::PoisonSharedMutex slot_mutex_;
  KlSlot slot_;
  ovik_kl::engine::AsyncMutex switch_lock_;
};

/// The open engine (a new reference to it), or what the slot holds instead.
std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlUnavailable> kl_engine(const KlState& state);

/// Puts `slot` in place and answers the engine the old slot held (null unless it was
/// `Open`); the caller stops it. A poisoned lock drops `slot` and answers the lost-hold
/// text.
std::expected<std::shared_ptr<ovik_kl::engine::Engine>, std::string> kl_set_slot(KlState& state, KlSlot slot);

/// Like `kl_set_slot`, but the old value, an engine in it included, is dropped without
/// a stop.
std::expected<void, std::string> kl_replace_slot(KlState& state, KlSlot slot);

/// A copy of the account folder, or none; the lost-hold text when its lock is poisoned.
std::expected<std::optional<std::filesystem::path>, std::string> kl_account_folder(const KlState& state);

/// "starting" with "the knowledge layer is still opening" for `Opening`; "did-not-open"
/// with "Nobody is signed in." for `NoAccount` and with the text itself for a text.
KlError kl_unavailable_message(const KlUnavailable& unavailable);

/// The same state as plain text, for log lines.
std::string kl_unavailable_text(const KlUnavailable& unavailable);

}  // namespace zelto::kl
