#include "kl/runtime/abortable_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> abortable_sleep(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AbortableTask, TellsHowEachTaskEnded) {
  asio::thread_pool pool(3);
  struct Case {
    const char* what;
    asio::awaitable<void> (*task)();
    bool abort;
    TaskEnd end;
  };
  const Case cases[] = {
      {"returns", []() -> asio::awaitable<void> { co_return; }, false, TaskEnd::completed},
      {"throws", []() -> asio::awaitable<void> {
         co_await abortable_sleep(1ms);
         throw std::runtime_error("task fault");
       }, false, TaskEnd::faulted},
      // An abort reaches a task parked in a long wait, on whatever pool thread.
      {"aborted in its wait", []() -> asio::awaitable<void> { co_await abortable_sleep(60s); }, true, TaskEnd::aborted},
      // Between two waits: the next wait throws at once.
      {"aborted between waits", []() -> asio::awaitable<void> {
         for (;;) co_await abortable_sleep(1ms);
       }, true, TaskEnd::aborted},
  };
  for (const Case& c : cases) {
    AbortableTask task = spawn_abortable(pool.get_executor(), c.task());
    if (c.abort) {
      std::this_thread::sleep_for(5ms);
      task.abort();
      task.abort();  // harmless
    }
    EXPECT_EQ(task.wait(30s), c.end) << c.what;
    EXPECT_TRUE(task.finished()) << c.what;
    EXPECT_EQ(task.fault() != nullptr, c.end == TaskEnd::faulted) << c.what;
  }
  pool.join();
}

TEST(AbortableTask, AbortAfterTheEndChangesNothingAndJoinSeesTheEnd) {
  asio::io_context io;
  AbortableTask task = spawn_abortable(io.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  std::optional<TaskEnd> joined;
  asio::co_spawn(io, [task, &joined]() -> asio::awaitable<void> { joined = co_await task.join(); }, asio::detached);
  io.run_for(30s);
  task.abort();
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(joined, TaskEnd::completed);
  EXPECT_EQ(task.end(), TaskEnd::completed);
}

TEST(AbortableTask, AnUnaskedOperationAbortedIsAFault) {
  asio::io_context io;
  AbortableTask task = spawn_abortable(io.get_executor(), []() -> asio::awaitable<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  }());
  io.run_for(30s);
  EXPECT_EQ(task.end(), TaskEnd::faulted);
}

}  // namespace
}  // namespace ovik_kl::engine
