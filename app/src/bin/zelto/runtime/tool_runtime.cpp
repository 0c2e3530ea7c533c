/*
 * Runs the tool's coroutines on a set of threads that share one io_context, with a separate pool
 * for blocking jobs. The constructor starts both, block_on hands a coroutine to the workers and
 * waits on a future for its result, and the destructor stops and joins everything.
 */
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <optional>

namespace zelto::cli {

namespace asio = boost::asio;

namespace {

// Blocking jobs wait on one another rarely but do (a keychain read while the ledger
// opens), so the pool is never smaller than this.
constexpr unsigned kMinimumBlockingThreads = 8;

// hardware_concurrency may return 0 when the count is unknown; one worker is then still started.
unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

struct ToolRuntime::Workers {
  asio::io_context context;
  // Keeps run() from returning while no task is queued, as at start-up; it must follow context,
  // whose executor it takes.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;

  explicit Workers(unsigned count) : context(static_cast<int>(count)), keep_running(context.get_executor()) {}
};

ToolRuntime::ToolRuntime() {
  try {
    unsigned count = worker_count();
    workers_ = std::make_unique<Workers>(count);
    // With 4 CPUs this gives 8 blocking threads, with 16 it gives 16.
    blocking_ = std::make_unique<ovik_kl::engine::BlockingPool>(std::max(kMinimumBlockingThreads, count));
    for (unsigned i = 0; i < count; ++i) {
      workers_->threads.emplace_back([workers = workers_.get()] { ovik_kl::engine::run_io_thread(workers->context); });
    }
  } catch (const std::exception& error) {
    ovik_kl::engine::fatal_fault(fmt::format("Failed building the Runtime: {}", error.what()));
  }
}

ToolRuntime::~ToolRuntime() {
  workers_->keep_running.reset();
  workers_->context.stop();
  for (auto& thread : workers_->threads) thread.join();
  blocking_->join();
}

asio::any_io_executor ToolRuntime::executor() const { return workers_->context.get_executor(); }

// Must not be called from a worker: it would block the thread, and a sole worker could then never
// run the coroutine.
std::uint8_t ToolRuntime::block_on(asio::awaitable<std::uint8_t> run) {
  std::promise<std::uint8_t> done;
  std::future<std::uint8_t> code = done.get_future();
  asio::co_spawn(workers_->context, std::move(run), [&done](std::exception_ptr failure, std::uint8_t result) {
    if (failure) {
      done.set_exception(std::move(failure));
    } else {
      done.set_value(result);
    }
  });
  return code.get();
}

}  // namespace zelto::cli
