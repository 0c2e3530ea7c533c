#include "kl/runtime/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> give_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncSemaphore, HandsOutItsPermitsAndParksTheNextTaskUntilOneReturns) {
  AsyncSemaphore slots(2);
  std::optional<AsyncSemaphore::Permit> first = slots.try_acquire();
  std::optional<AsyncSemaphore::Permit> second = slots.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.try_acquire().has_value());
  EXPECT_EQ(slots.available(), 0u);

  asio::io_context io;
  std::optional<AsyncSemaphore::Permit> third;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { third.emplace(co_await slots.acquire()); }, asio::detached);
  io.poll();
  EXPECT_FALSE(third.has_value());

  AsyncSemaphore::Permit moved = std::move(*first);
  first.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(third.has_value()) << "an emptied permit returned a hold it no longer had";

  moved.release();
  moved.release();
  io.restart();
  io.run();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->holds());
  EXPECT_EQ(slots.available(), 0u);
  second.reset();
  third.reset();
  EXPECT_EQ(slots.available(), 2u);
}

TEST(AsyncSemaphore, APermitOutlivesTheSemaphoreItCameFrom) {
  std::optional<AsyncSemaphore::Permit> permit;
  {
    AsyncSemaphore slots(1);
    permit = slots.try_acquire();
  }
  ASSERT_TRUE(permit.has_value());
  permit.reset();
}

// Many tasks on several threads hold a permit across a few turns: never more than the
// permits at once, and every task gets through.
TEST(AsyncSemaphore, BoundsTheHoldersAcrossThreads) {
  AsyncSemaphore slots(3);
  asio::thread_pool pool(4);
  constexpr int kTasks = 300;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto permit = co_await slots.acquire();
          const int now = inside.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          co_await give_turn();
          inside.fetch_sub(1);
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(slots.available(), 3u);
}

TEST(AsyncSemaphore, ACancelledWaiterEndsWithoutAPermit) {
  AsyncSemaphore slots(1);
  std::optional<AsyncSemaphore::Permit> held = slots.try_acquire();
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { auto permit = co_await slots.acquire(); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        ended = e;
        finished = true;
      }));
  io.poll();
  ASSERT_FALSE(finished);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  held.reset();
  EXPECT_EQ(slots.available(), 1u) << "the cancelled waiter took a permit";
}

}  // namespace
}  // namespace ovik_kl::engine
