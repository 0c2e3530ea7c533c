#pragma once
// A task started on an executor with a handle that can abort it from any thread and
// tell, or wait for, how it ended.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ovik_kl::engine {

namespace detail {
struct AbortableTaskState;
}

/// How a task ended: it returned, it ended in the abort it was given, or it threw
/// (anything else, including an operation_aborted that no abort asked for).
enum class TaskEnd { completed, aborted, faulted };

/// Invariants:
/// - the task runs on a strand of the executor it was spawned on, and its abort is
///   emitted there as a terminal cancellation, so the cancellation is ordered with the
///   task's own handlers whatever the executor's threads;
/// - an abort reaches the task at its current or next asynchronous wait (which then
///   throws operation_aborted); a task that ignores it and returns ends completed;
/// - aborting a task that has ended, or aborting twice, does nothing;
/// - the end is set once; every waiter, async or blocking, sees it.
/// Copies of the handle share the task; dropping every handle leaves the task running
/// (it is not aborted). The task's executor must stay alive while the task runs.
class AbortableTask {
 public:
  /// Asks the task to stop; returns at once. Any thread.
  void abort() const;
  bool finished() const;
  /// The end, once there is one.
  std::optional<TaskEnd> end() const;
  /// What the task threw when it ended faulted, else null.
  std::exception_ptr fault() const;

  /// Completes with the end once the task has ended. The wait supports per-operation
  /// cancellation on the waiting coroutine's executor (which must serialise its handlers).
  boost::asio::awaitable<TaskEnd> join() const;
  /// Blocks the calling thread until the task has ended, or until `limit` passes (none
  /// then). Never call it on a thread that runs the task's executor.
  std::optional<TaskEnd> wait(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) const;

 private:
  friend AbortableTask spawn_abortable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  explicit AbortableTask(std::shared_ptr<detail::AbortableTaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AbortableTaskState> state_;
};

/// Starts `task` on a strand of `executor` and answers its handle.
AbortableTask spawn_abortable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace ovik_kl::engine
