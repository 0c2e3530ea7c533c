#include "kl/d2/follow_up/door_loop.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "kl/ai/worker.hpp"
#include "kl/core/dispatcher.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/engine_lock.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::d2 {

namespace {

/// The number of mails the early read had to read: the largest remaining count the read
/// reported. The read's tasks report it, so it has its own small lock.
class MailCount {
 public:
  /// Raises the count and reports `remaining` as the identity phase's figure, both under
  /// the count's lock: two reports at once reach the status in the order they raised
  /// the count, so the older one can never be the last shown.
  void raise_and_report(std::uint64_t remaining, FollowUpState& status) {
    std::lock_guard lock(mutex_);
    count_ = std::max(count_, remaining);
    status.set_status(FollowUpPhase::identity, remaining);
  }
  std::uint64_t value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
};

ReadProgress early_read_progress(std::shared_ptr<MailCount> mails, std::shared_ptr<FollowUpState> status) {
  return [mails = std::move(mails), status = std::move(status)](std::uint64_t remaining) {
    mails->raise_and_report(remaining, *status);
  };
}

void early_read_failed(FollowUpState& status, const std::string& text) {
  status.record_failure(FollowUpPhase::identity, text);
  ingest_door_log()
      ->warn("d2 early read failed (its mail stays pending; read again on the next pass): {}",
             js::utf16_slice(text, 0, kDoorWarningTextLimit));
}

/// The worker of the engine's attached client, made under the engine lock; none when
/// keyless, or once the engine has stopped (the read is then skipped like a keyless one).
std::optional<ai::WorkerConfig> early_read_worker(engine::EngineLock& engine) {
  auto worker = engine.with_runtime([](core::KlRuntime& runtime) { return ai::make_worker(runtime); });
  if (!worker) return std::nullopt;
  return std::move(*worker);
}

}  // namespace

DoorWait door_next_wait(const IngestDoor& door) {
  DoorWait wait;
  wait.seen = door.wake().epoch();
  DoorState state = door.state();
  if (state.idle_at && (!state.run_idle_at || *state.idle_at <= *state.run_idle_at)) {
    wait.timer = DoorTimer::idle;
    wait.due = *state.idle_at;
  } else if (state.run_idle_at) {
    wait.timer = DoorTimer::run_idle;
    wait.due = *state.run_idle_at;
  }
  return wait;
}

boost::asio::awaitable<WaitOutcome> door_wait(engine::WatchReceiver stop, const IngestDoor& door, DoorWait wait) {
  // The waits are made outside the co_await expressions: GCC 12 may destroy a
  // temporary argument of a coroutine call inside one twice.
  if (!wait.timer) {
    auto waiting = wait_changed_or_notified(std::move(stop), door.wake(), wait.seen);
    co_return co_await std::move(waiting);
  }
  auto waiting = wait_changed_notified_or_timer(std::move(stop), door.wake(), wait.seen, wait.due);
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<void> early_read(std::shared_ptr<engine::EngineLock> engine, std::shared_ptr<IngestDoor> door,
                                        std::shared_ptr<const FollowUpOperations> operations) {
  if (!door->door_try_begin_read()) co_return;
  const std::string read_id = "d2-read-" + core::random_uuid_v4();
  const DoorInstant started = std::chrono::steady_clock::now();
  auto mails = std::make_shared<MailCount>();
  const std::shared_ptr<FollowUpState>& status = door->shared_status();
  status->settle(false);
  status->set_status(FollowUpPhase::identity, 0);

  std::optional<ai::WorkerConfig> worker = early_read_worker(*engine);
  if (worker && operations && operations->start_read) {
    const std::uint32_t attempts = worker->attempts;
    ReadProgress progress = early_read_progress(mails, status);
    std::optional<std::string> failure;
    try {
      auto reading = operations->start_read(engine, std::move(*worker), std::move(progress));
      std::expected<ReadOutcome, std::string> read = co_await std::move(reading);
      if (read) {
        for (auto& [program, alias] : read->backfill_requests) {
          door->door_queue_backfill(std::move(program), BackfillTrigger::Alias, std::move(alias));
        }
        if (read->failed_calls != 0) {
          status->record_failure(FollowUpPhase::identity, failed_calls_text(read->failed_calls, attempts));
        }
      } else {
        failure = engine::error_text_clipped(read.error(), engine::kStatusTextLimit);
      }
    } catch (const boost::system::system_error& error) {
      // A cancelled read is the engine ending its overrunning tasks at stop, not a fault.
      if (error.code() == boost::asio::error::operation_aborted) throw;
      failure = engine::fault_message(std::current_exception());
    } catch (...) {
      failure = engine::fault_message(std::current_exception());
    }
    if (failure) early_read_failed(*status, *failure);
  }
  door->door_read_done(read_id, mails->value(), started);
}

boost::asio::awaitable<void> door_loop(std::shared_ptr<engine::EngineLock> engine, std::shared_ptr<IngestDoor> door,
                                       std::shared_ptr<const FollowUpOperations> operations,
                                       engine::WatchReceiver stop) {
  for (;;) {
    if (stop.raised() || stop.closed()) co_return;
    DoorWait wait = door_next_wait(*door);
    auto waiting = door_wait(stop, *door, wait);
    const WaitOutcome outcome = co_await std::move(waiting);
    if (outcome == WaitOutcome::changed || outcome == WaitOutcome::closed) co_return;
    if (outcome == WaitOutcome::notified || !wait.timer) continue;

    const bool run_open = door->door_timer_fired(*wait.timer);
    if (*wait.timer == DoorTimer::idle && run_open) {
      auto reading = early_read(engine, door, operations);
      co_await std::move(reading);
    } else {
      auto passing = run_ingest_follow_ups(engine, door, PhaseSwitches{}, operations);
      co_await std::move(passing);
    }
    door->pass_ended();
  }
}

}  // namespace ovik_kl::d2
