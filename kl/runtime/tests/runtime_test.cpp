#include "kl/runtime/runtime.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// An io thread of the test's own, for the tasks that await the pool.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] {
                 AsyncThreadScope scope(io_.get_executor());
                 io_.run();
               }) {}
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

// Awaits `work` on the pool against a short timer, so the timer's win cancels the wait:
// true when the work's await came first.
asio::awaitable<bool> pool_work_against_a_timer(BlockingPool* pool, std::move_only_function<void()>* work,
                                                OnCancel on_cancel) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto first = co_await (pool->run(std::move(*work), on_cancel) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

TEST(Runtime, ACancelledAwaitOfThePoolNeverEndsAPoolThreadAndAbandonsOnlyWhenAsked) {
  for (OnCancel on_cancel : {OnCancel::wait_for_work, OnCancel::abandon_work}) {
    SCOPED_TRACE(on_cancel == OnCancel::abandon_work ? "abandon_work" : "wait_for_work");
    BlockingPool pool(1);
    IoThread io;
    std::promise<void> release;
    std::shared_future<void> let_go = release.get_future().share();
    std::promise<void> started;
    std::future<void> in_work = started.get_future();
    std::move_only_function<void()> work = [&started, let_go] {
      started.set_value();
      let_go.wait();
    };
    std::future<bool> raced = asio::co_spawn(io.io(), pool_work_against_a_timer(&pool, &work, on_cancel), asio::use_future);
    in_work.get();
    if (on_cancel == OnCancel::abandon_work) {
      // The timer's win ends the await while the work still runs; the work's end is dropped.
      ASSERT_EQ(raced.wait_for(60s), std::future_status::ready);
      EXPECT_FALSE(raced.get());
      release.set_value();
    } else {
      // The await lasts as long as the work, which may use the task's own locals.
      EXPECT_EQ(raced.wait_for(200ms), std::future_status::timeout);
      release.set_value();
      ASSERT_EQ(raced.wait_for(60s), std::future_status::ready);
      EXPECT_FALSE(raced.get());
    }
    // The pool thread outlived the cancelled await and takes the next work, whose throw
    // reaches its caller.
    std::future<std::string> next = asio::co_spawn(
        io.io(),
        [&pool]() -> asio::awaitable<std::string> {
          try {
            co_await pool.run([] { throw std::runtime_error("the next work broke"); });
          } catch (const std::runtime_error& error) {
            co_return error.what();
          }
          co_return "no throw";
        },
        asio::use_future);
    ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(next.get(), "the next work broke");
    pool.join();
    EXPECT_EQ(pool.unfinished(), 0u);
  }
}

TEST(Runtime, WorkBesideThePoolRunsWhileEveryPoolThreadIsBusy) {
  BlockingPool pool(1);
  IoThread io;
  std::promise<void> release;
  std::shared_future<void> let_go = release.get_future().share();
  pool.post([let_go] { let_go.wait(); });
  std::future<bool> beside = asio::co_spawn(
      io.io(),
      [&pool]() -> asio::awaitable<bool> {
        bool ran_unmarked = false;
        co_await pool.run_beside([&ran_unmarked] { ran_unmarked = !on_async_thread(); });
        co_return ran_unmarked;
      },
      asio::use_future);
  EXPECT_TRUE(beside.get());
  EXPECT_EQ(pool.unfinished(), 1u);  // the blocked post
  release.set_value();
  pool.join();
  EXPECT_EQ(pool.unfinished(), 0u);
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
