#include "kl/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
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

// Gives the other tasks of the executor a turn.
asio::awaitable<void> yield_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Takes the mutex, notes its entry and exit around a few turns given away.
asio::awaitable<void> hold_for_turns(AsyncMutex& mutex, std::vector<std::string>& log, std::string name) {
  auto guard = co_await mutex.lock();
  log.push_back(name + " in");
  for (int i = 0; i < 3; ++i) co_await yield_turn();
  log.push_back(name + " out");
}

TEST(AsyncMutex, ATaskWaitsUntilTheHolderLetsGo) {
  AsyncMutex mutex;
  asio::io_context io;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, hold_for_turns(mutex, log, name), asio::detached);
  io.run();
  ASSERT_EQ(log.size(), 6u);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    const std::string who = log[i].substr(0, 1);
    EXPECT_EQ(log[i], who + " in");
    EXPECT_EQ(log[i + 1], who + " out") << "another task entered while " << who << " held the mutex";
  }
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, TryLockAnswersNoneWhileHeldAndAGuardHandsItsHoldOn) {
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(mutex.locked());
  EXPECT_FALSE(mutex.try_lock().has_value());

  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->holds());
  EXPECT_TRUE(moved.holds());
  first.reset();
  EXPECT_TRUE(mutex.locked()) << "the emptied guard released a hold it no longer had";

  moved.release();
  moved.release();
  EXPECT_FALSE(mutex.locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Many tasks on several threads each do a read, a turn given away and a write of a
// shared counter under the mutex: no increment is lost and no two tasks overlap.
TEST(AsyncMutex, SerialisesReadModifyWritesAcrossThreads) {
  AsyncMutex mutex;
  asio::thread_pool pool(4);
  constexpr int kTasks = 400;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) ++overlaps;
          const int seen = counter;
          co_await yield_turn();
          counter = seen + 1;
          inside.fetch_sub(1);
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, ACancelledWaiterEndsWithoutTheMutex) {
  AsyncMutex mutex;
  asio::io_context io;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());

  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); },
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
  EXPECT_TRUE(mutex.locked()) << "the holder keeps the mutex";

  // A later waiter still gets it once the holder lets go.
  bool entered = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        entered = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(entered);
  held.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace ovik_kl::engine
