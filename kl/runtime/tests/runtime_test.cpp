#include "kl/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kl/js/fault.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A small pass: waits on a timer, reports whether its thread was marked while it ran.
asio::awaitable<std::string> timed_pass() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return on_async_thread() ? "done on a marked thread" : "done on an unmarked thread";
}

asio::awaitable<int> failing_pass() {
  throw InternalFault("the pass broke");
  co_return 0;
}

asio::awaitable<void> empty_pass() { co_return; }

TEST(Runtime, APrivateRuntimeRunsAPassToItsEndOnTheCallingThread) {
  EXPECT_EQ(run_private_runtime("Engine::refine", timed_pass()), "done on a marked thread");
  EXPECT_FALSE(on_async_thread());

  PrivateRuntime runtime = call_blocking_runtime("Engine::run_conflict_agent");
  EXPECT_EQ(runtime.block_on(timed_pass()), "done on a marked thread");
  runtime.block_on(empty_pass());  // the same runtime serves a second pass
}

TEST(Runtime, WhatAPassThrowsReachesTheCaller) {
  try {
    run_private_runtime("Engine::refine", failing_pass());
    FAIL() << "no exception";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "the pass broke");
  }
  EXPECT_FALSE(on_async_thread());
}

TEST(Runtime, ScopesMarkTheThreadAndRestoreThePreviousMark) {
  asio::io_context outer;
  asio::io_context inner;
  EXPECT_FALSE(on_async_thread());
  {
    AsyncThreadScope a(outer.get_executor());
    EXPECT_TRUE(current_async_executor() == outer.get_executor());
    {
      AsyncThreadScope b(inner.get_executor());
      EXPECT_TRUE(current_async_executor() == inner.get_executor());
    }
    EXPECT_TRUE(current_async_executor() == outer.get_executor());
  }
  EXPECT_FALSE(on_async_thread());
  EXPECT_EQ(current_async_executor(), std::nullopt);
}

TEST(Runtime, AnIoThreadHandsAPassToTheBlockingPool) {
  BlockingPool pool(1);
  asio::io_context io;
  std::string answer;
  std::future<void> done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await pool.run([&] { answer = run_private_runtime("Engine::refine", timed_pass()); });
      },
      asio::use_future);
  {
    AsyncThreadScope io_thread(io.get_executor());
    io.run_for(60s);
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();
  EXPECT_EQ(answer, "done on a marked thread");
}

TEST(RuntimeDeathTest, APrivateRuntimeOnAThreadThatDrivesTasksStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  EXPECT_DEATH(
      {
        AsyncThreadScope io_thread(io.get_executor());
        run_private_runtime("Engine::refine", empty_pass());
      },
      "^ovik-kl: Engine::refine starts a private runtime to await its model calls, but the "
      "calling thread already drives asynchronous tasks and a runtime cannot be started inside "
      "a runtime; call it on a blocking worker thread or on a thread that runs no runtime "
      "\\(Engine::refine, Engine::recognize and Engine::run_conflict_agent need such a "
      "thread\\)");
}

}  // namespace
}  // namespace ovik_kl::engine
