#pragma once
// The shared record of the outbox: its folder, the count of pending writes, the run
// state slot and the sender's wake flag.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tellvane {

/// The run's state with its run marker (run_state.hpp).
struct RunState;

struct OutboxState {
  std::filesystem::path outbox_folder;
  /// Envelopes handed over (or reserved by a guard) and not yet written or dropped.
  std::atomic<std::uint64_t> pending_writes{0};
  /// Filled once before the writer starts; while empty the writer keeps no session books.
  std::shared_ptr<RunState> run_state;
  std::mutex wake_lock;
  bool wake = false;
  std::condition_variable wake_signal;
  /// Whether the sender thread runs; under `wake_lock`, signalled on `wake_signal` when
  /// it ends, so a shutdown can let its last step finish.
  bool sender_running = false;
};

/// Sets the wake flag and wakes every waiter.
void wake_sender(OutboxState& state);

}  // namespace tellvane
