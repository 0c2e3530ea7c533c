#include "kl/runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads)) {}

BlockingPool::~BlockingPool() { join(); }

asio::any_io_executor BlockingPool::executor() const { return pool_->get_executor(); }

// Not a coroutine: GCC 12 destroys a closure argument of a coroutine twice when the call
// sits in a co_await expression, which is exactly how callers write `co_await run([&]{..})`.
// co_spawn keeps the function object alive until its coroutine ends.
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

}  // namespace

asio::awaitable<void> BlockingPool::run(std::move_only_function<void()> work) {
  return asio::co_spawn(
      pool_->get_executor(),
      [work = std::move(work), mark = UnfinishedMark(unfinished_)]() mutable -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

void BlockingPool::post(std::move_only_function<void()> work) {
  asio::post(pool_->get_executor(), [work = std::move(work), mark = UnfinishedMark(unfinished_)]() mutable {
    work();
  });
}

void BlockingPool::join() { pool_->join(); }

std::size_t BlockingPool::unfinished() const { return unfinished_->load(); }

}  // namespace ovik_kl::engine
