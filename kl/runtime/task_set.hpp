#pragma once
// The engine's background tasks: spawned onto the caller's executor, reaped as they end,
// joined within one deadline when the engine stops, cancelled if they overrun it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ovik_kl::engine {

namespace detail {
struct TaskSetState;
}

/// Receives the text of a task's internal fault (the exception's what()).
using JobFaultSink = std::function<void(std::exception_ptr)>;

/// Invariants:
/// - every task runs on a strand of the executor it was spawned on, so its cancellation
///   is delivered in order with its own handlers, whatever the executor's threads;
/// - a task's fault reaches the sink at most once, when the task is reaped (at the next
///   spawn) or joined; a task this set cancelled that ends in operation_aborted reports
///   nothing, nor does one that a join left behind still running;
/// - after close() nothing new starts.
/// The sink runs with the set's lock held during a spawn, so it must not call back into
/// the set. A task's executor must stay alive while the task runs.
class TaskSet {
 public:
  static constexpr std::chrono::milliseconds kJoinDeadline{10'000};
  /// How long a join waits for the tasks it cancelled before it leaves them running.
  static constexpr std::chrono::milliseconds kCancelGrace{500};

  explicit TaskSet(JobFaultSink record_job_fault);
  ~TaskSet();  // cancels the tasks still held
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  /// Starts `task` on `executor` after reaping the finished tasks; answers the task's
  /// number (from a counter shared by the whole process), or none once closed.
  std::optional<std::uint64_t> spawn(const boost::asio::any_io_executor& executor,
                                     boost::asio::awaitable<void> task);

  /// Refuses every later spawn.
  void close();

  /// Takes every task out of the set and waits for them, at most `deadline` in all; then
  /// cancels those still running and waits at most `kCancelGrace` more for them to end;
  /// a task still running after that is left to end on its own, unobserved. Faults of
  /// the tasks that ended go to the sink.
  boost::asio::awaitable<void> join(std::chrono::milliseconds deadline = kJoinDeadline);

  /// Tasks held: running, or finished and not reaped yet.
  std::size_t size() const;

 private:
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace ovik_kl::engine
