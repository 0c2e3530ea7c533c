#pragma once
// The door loop: the one background task per open engine that turns what the door state
// owes into work. It sleeps until one of the door's two deadlines falls due, then runs a
// full follow-up pass or, while the mail source's sync run is still open, an early read:
// the staged read alone over the mail that has arrived so far, so that first results
// show while a long sync goes on. It ends when the engine's stop signal is raised.
//
// What must hold:
// - No lost wake-up: the wake epoch is read before the deadlines, and the wait is for
//   the epoch to move past what was read, so a door change made in between ends the
//   wait at once.
// - Passes and early reads never overlap and nothing else runs a follow-up pass. While
//   one runs, the loop looks at neither the stop signal nor the deadlines; work armed
//   meanwhile stays in the door state and is seen on the next turn.
// - No lock is held across a wait; the door's locks are taken only for short reads and
//   writes, never together with the engine lock.
// - Nothing here returns an error: every failure ends in the door's failure record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kl/d2/follow_up/follow_up_pass.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/read/batching.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

/// What one turn of the loop waits for.
struct DoorWait {
  /// The wake epoch, read before the deadlines.
  std::uint64_t seen = 0;
  /// The deadline chosen, none when neither is armed: the earlier one, the run-idle
  /// deadline only when strictly earlier than the idle one.
  std::optional<DoorTimer> timer;
  DoorInstant due{};
};

DoorWait door_next_wait(const IngestDoor& door);

/// The stop signal's change, the door's wake past `wait.seen`, or the chosen deadline,
/// whichever comes first.
boost::asio::awaitable<WaitOutcome> door_wait(engine::WatchReceiver stop, const IngestDoor& door, DoorWait wait);

/// The early read of an open sync run; nothing when an ingest is in flight or no mail
/// is queued. Leaves `queued` set, so the full pass reads whatever it did not.
boost::asio::awaitable<void> early_read(std::shared_ptr<engine::EngineLock> engine, std::shared_ptr<IngestDoor> door,
                                        std::shared_ptr<const FollowUpOperations> operations);

/// Runs until `stop` (the engine's stop signal) is raised or closed. A pass or early read
/// under way then is finished first.
boost::asio::awaitable<void> door_loop(std::shared_ptr<engine::EngineLock> engine, std::shared_ptr<IngestDoor> door,
                                       std::shared_ptr<const FollowUpOperations> operations,
                                       engine::WatchReceiver stop);

}  // namespace ovik_kl::d2
