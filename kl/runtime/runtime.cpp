#include "kl/runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "connectors/runner/platform/signal_stack.hpp"

namespace ovik_kl::engine {

namespace asio = boost::asio;

namespace {

// Points at the executor of the innermost AsyncThreadScope alive on this thread.
thread_local const asio::any_io_executor* current_executor = nullptr;

[[noreturn]] void runtime_inside_runtime(std::string_view operation) {
  fatal_fault(fmt::format(
      "ovik-kl: {} starts a private runtime to await its model calls, but the calling thread "
      "already drives asynchronous tasks and a runtime cannot be started inside a runtime; "
      "call it on a blocking worker thread or on a thread that runs no runtime "
      "(Engine::refine, Engine::recognize and Engine::run_conflict_agent need such a thread)",
      operation));
}

}  // namespace

AsyncThreadScope::AsyncThreadScope(asio::any_io_executor executor)
    : executor_(std::move(executor)), previous_(current_executor) {
  current_executor = &executor_;
}

AsyncThreadScope::~AsyncThreadScope() { current_executor = previous_; }

void run_io_thread(asio::io_context& context) {
  zelto::runner::give_thread_signal_stack();
  AsyncThreadScope scope(context.get_executor());
  context.run();
}

bool on_async_thread() { return current_executor != nullptr; }

std::optional<asio::any_io_executor> current_async_executor() {
  if (current_executor == nullptr) return std::nullopt;
  return *current_executor;
}

void fatal_fault(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

PrivateRuntime::PrivateRuntime(std::string operation, std::unique_ptr<asio::io_context> context)
    : operation_(std::move(operation)), context_(std::move(context)) {}

PrivateRuntime::PrivateRuntime(PrivateRuntime&&) noexcept = default;
PrivateRuntime& PrivateRuntime::operator=(PrivateRuntime&&) noexcept = default;
PrivateRuntime::~PrivateRuntime() = default;

PrivateRuntime call_blocking_runtime(std::string_view operation) {
  if (on_async_thread()) runtime_inside_runtime(operation);
  std::unique_ptr<asio::io_context> context;
  try {
    context = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& error) {
    fatal_fault(fmt::format("ovik-kl: {} could not build its private runtime: {}", operation,
                            error.what()));
  }
  return PrivateRuntime(std::string(operation), std::move(context));
}

void PrivateRuntime::run_to_end(asio::awaitable<void> task) {
  // Checked again here: the runtime may have been built on another thread.
  if (on_async_thread()) runtime_inside_runtime(operation_);
  std::exception_ptr failure;
  asio::co_spawn(*context_, std::move(task),
                 [&failure](std::exception_ptr outcome) { failure = std::move(outcome); });
  {
    AsyncThreadScope scope(context_->get_executor());
    context_->run();
  }
  context_->restart();
  if (failure) std::rethrow_exception(failure);
}

namespace {

// Counts a piece of the pool's work from the moment it is given until it has ended (or
// was dropped unrun).
class UnfinishedMark {
 public:
  explicit UnfinishedMark(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  UnfinishedMark(UnfinishedMark&& other) noexcept = default;
  UnfinishedMark& operator=(UnfinishedMark&&) = delete;
  ~UnfinishedMark() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// What one piece of work shares between the thread that runs it and the task that awaits
// it. Whichever comes first, the work's end or (when the work may be abandoned) the
// awaiting task's cancellation, takes the handler and completes it on the task's own
// executor; the other then finds nothing to do. Nothing here throws on the work's thread.
template <class Handler>
class AwaitedWork {
 public:
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                     asio::execution::outstanding_work.tracked))>;

  explicit AwaitedWork(Handler handler)
      : tracked_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(std::exception_ptr outcome) noexcept {
    std::optional<Handler> handler;
    std::optional<Tracked> tracked;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      tracked.emplace(std::move(*tracked_));
      tracked_.reset();
    }
    try {
      asio::post(*tracked, [handler = std::move(*handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    } catch (...) {
      // Only an allocation can fail here; the awaiting task then never resumes, which
      // its runtime's end settles. Nothing may leave the work's thread.
    }
  }

 private:
  std::mutex mutex_;
  std::optional<Tracked> tracked_;
  std::optional<Handler> handler_;
};

// Starts the work's runner on some thread.
using WorkLauncher = std::function<void(std::move_only_function<void()>)>;

struct InitiateAwaitedWork {
  WorkLauncher launch;
  std::shared_ptr<std::atomic<std::size_t>> unfinished;
  OnCancel on_cancel;

  template <class Handler>
  void operator()(Handler&& handler, std::move_only_function<void()> work) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto awaited = std::make_shared<AwaitedWork<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    if (on_cancel == OnCancel::abandon_work && slot.is_connected()) {
      // Weak: the slot lives in the awaiting task's frame, which the handler owns.
      slot.assign([weak = std::weak_ptr(awaited)](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
          return;
        }
        if (auto abandoned = weak.lock()) {
          abandoned->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
        }
      });
    }
    std::move_only_function<void()> runner = [awaited, work = std::move(work),
                                              mark = std::optional<UnfinishedMark>(std::in_place, unfinished)]() mutable {
      std::exception_ptr outcome;
      try {
        work();
      } catch (...) {
        outcome = std::current_exception();
      }
      // The work's captures (an engine handle among them) go, and the work counts as
      // ended, before the awaiting task resumes.
      try {
        work = nullptr;
      } catch (...) {
        if (!outcome) outcome = std::current_exception();
      }
      mark.reset();
      awaited->complete(std::move(outcome));
    };
    try {
      launch(std::move(runner));
    } catch (...) {
      // The work could not be started (no thread to be had): the awaiting task learns it.
      awaited->complete(std::current_exception());
    }
  }
};

// Not a coroutine: the initiation takes `work` at once, wherever the caller built it
// (GCC 12 destroys a closure argument of a coroutine twice when the call sits in a
// co_await expression, which is exactly how callers write `co_await run([&]{..})`).
asio::awaitable<void> await_work(WorkLauncher launch, std::shared_ptr<std::atomic<std::size_t>> unfinished,
                                 OnCancel on_cancel, std::move_only_function<void()> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      InitiateAwaitedWork{std::move(launch), std::move(unfinished), on_cancel}, asio::use_awaitable, std::move(work));
}

}  // namespace

// The pool's own threads run one io_context, kept running until `join`; the threads
// started by `run_beside` are joined with them.
struct BlockingPool::Threads {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{context.get_executor()};
  std::vector<std::thread> own;
  std::mutex mutex;
  std::vector<std::thread> beside;
};

BlockingPool::BlockingPool(std::size_t threads) : threads_(std::make_shared<Threads>()) {
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_->own.emplace_back([context = &threads_->context] {
        zelto::runner::give_thread_signal_stack();
        context->run();
      });
    }
  } catch (...) {
    // No thread to be had: the ones already started end before the failure is passed on.
    join();
    throw;
  }
}

BlockingPool::~BlockingPool() { join(); }

asio::any_io_executor BlockingPool::executor() const { return threads_->context.get_executor(); }

asio::awaitable<void> BlockingPool::run(std::move_only_function<void()> work, OnCancel on_cancel) {
  // Posted, never run inline: the caller is a task of some other runtime.
  WorkLauncher on_pool = [executor = threads_->context.get_executor()](std::move_only_function<void()> runner) {
    asio::post(executor, std::move(runner));
  };
  return await_work(std::move(on_pool), unfinished_, on_cancel, std::move(work));
}

asio::awaitable<void> BlockingPool::run_beside(std::move_only_function<void()> work) {
  WorkLauncher on_own_thread = [threads = threads_](std::move_only_function<void()> runner) {
    std::lock_guard lock(threads->mutex);
    threads->beside.emplace_back([runner = std::move(runner)]() mutable {
      zelto::runner::give_thread_signal_stack();
      runner();
    });
  };
  return await_work(std::move(on_own_thread), unfinished_, OnCancel::wait_for_work, std::move(work));
}

void BlockingPool::post(std::move_only_function<void()> work) {
  asio::post(threads_->context.get_executor(), [work = std::move(work), mark = UnfinishedMark(unfinished_)]() mutable {
    try {
      work();
    } catch (...) {
      // Nobody waits for this work, and nothing may leave a pool thread.
    }
  });
}

void BlockingPool::join() {
  // Without the guard the threads end once the work already given has run.
  threads_->keep_running.reset();
  for (std::thread& thread : threads_->own) {
    if (thread.joinable()) thread.join();
  }
  std::vector<std::thread> beside;
  {
    std::lock_guard lock(threads_->mutex);
    beside.swap(threads_->beside);
  }
  for (std::thread& thread : beside) thread.join();
}

std::size_t BlockingPool::unfinished() const { return unfinished_->load(); }

}  // namespace ovik_kl::engine
