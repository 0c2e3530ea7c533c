#pragma once
// Which threads drive asynchronous tasks, the pool for blocking work, and the private
// single-thread runtime that the long model passes block on.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace ovik_kl::engine {

/// Marks the current thread, for the scope's lifetime, as one that drives asynchronous
/// tasks on `executor` (the program's io threads set it around their run loop). Scopes
/// nest; the previous mark comes back when a scope ends. Blocking-pool threads carry none.
class AsyncThreadScope {
 public:
  explicit AsyncThreadScope(boost::asio::any_io_executor executor);
  ~AsyncThreadScope();
  AsyncThreadScope(const AsyncThreadScope&) = delete;
  AsyncThreadScope& operator=(const AsyncThreadScope&) = delete;

 private:
  boost::asio::any_io_executor executor_;
  const boost::asio::any_io_executor* previous_;
};

/// The body of one of a program's io threads: gives the thread its alternate signal
/// stack, marks it as driving the tasks of `context` and runs `context` until it stops.
void run_io_thread(boost::asio::io_context& context);

bool on_async_thread();
/// The executor of the innermost scope on this thread, if any.
std::optional<boost::asio::any_io_executor> current_async_executor();

/// Writes `message` to stderr and aborts the process: for broken invariants that no
/// caller could handle.
[[noreturn]] void fatal_fault(std::string_view message);

/// A fresh single-thread io_context (timers and I/O), run on the thread that blocks on it.
class PrivateRuntime {
 public:
  PrivateRuntime(PrivateRuntime&&) noexcept;
  PrivateRuntime& operator=(PrivateRuntime&&) noexcept;
  ~PrivateRuntime();

  /// Runs `task` to its end on the calling thread, marked as driving async tasks while it
  /// runs, and answers its result; what the task throws is rethrown here. Stops the process
  /// when the calling thread already drives async tasks.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

 private:
  friend PrivateRuntime call_blocking_runtime(std::string_view operation);
  PrivateRuntime(std::string operation, std::unique_ptr<boost::asio::io_context> context);
  void run_to_end(boost::asio::awaitable<void> task);

  std::string operation_;
  std::unique_ptr<boost::asio::io_context> context_;
};

/// Builds a private runtime for `operation` ("Engine::refine", ...). When the calling
/// thread already drives async tasks this is a programming error and the process stops
/// with a message naming the operation; a failure to build the runtime is fatal too.
PrivateRuntime call_blocking_runtime(std::string_view operation);

/// call_blocking_runtime(operation).block_on(task).
template <class T>
T run_private_runtime(std::string_view operation, boost::asio::awaitable<T> task) {
  return call_blocking_runtime(operation).block_on(std::move(task));
}

/// What a cancellation of the task awaiting `BlockingPool::run` does to the work.
enum class OnCancel {
  /// The await goes on until the work has ended and then gives its outcome, so the work
  /// may refer to the awaiting task's own locals. The task sees its cancellation at its
  /// next wait.
  wait_for_work,
  /// The await ends at once with operation_aborted; the work runs on unobserved and its
  /// outcome is dropped, so it must own whatever it uses.
  abandon_work,
};

/// A pool of threads for blocking work (model passes, agent tools). Its threads never
/// carry the async mark, so a private runtime may run on them. Nothing that the work
/// throws, and no cancellation of a task that awaits it, ever leaves a pool thread.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // waits for the work already given, then joins the threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::any_io_executor executor() const;

  /// Runs `work` on a pool thread and resumes the caller on its own executor when it ends;
  /// what `work` throws is rethrown to the caller. A cancellation of the caller acts as
  /// `on_cancel` says.
  boost::asio::awaitable<void> run(std::move_only_function<void()> work,
                                   OnCancel on_cancel = OnCancel::wait_for_work);

  /// Like `run`, but on a thread started for this one piece of work beside the pool's
  /// own, so it never queues behind them: for a short step that must happen now even
  /// while every pool thread is busy (the release of the ledger lock at a stop).
  boost::asio::awaitable<void> run_beside(std::move_only_function<void()> work);

  /// Runs `work` on a pool thread, nobody waiting for it.
  void post(std::move_only_function<void()> work);

  /// Waits for the work already given and ends the threads.
  void join();

  /// How many pieces of work given through `run`, `run_beside` or `post` have not ended
  /// yet.
  std::size_t unfinished() const;

 private:
  struct Threads;
  std::shared_ptr<std::atomic<std::size_t>> unfinished_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Threads> threads_;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T PrivateRuntime::block_on(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    run_to_end(std::move(task));
  } else {
    std::optional<T> result;
    run_to_end(detail::store_result(std::move(task), result));
    return std::move(*result);
  }
}

}  // namespace ovik_kl::engine
