// The reader-writer lock's read side and its order between readers and writers; the
// write side's mutex behaviour runs with the other permit kinds in async_semaphore_test.

#include "kl/runtime/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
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

asio::awaitable<void> rw_test_yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool rw_wait_was_aborted(const std::exception_ptr& ended) {
  if (!ended) return false;
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Tasks that take one side of a lock and keep their guard here until the test lets go,
// noting the order in which they got in.
struct RwTasks {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> entered;
  std::map<std::string, AsyncRwLock::ReadGuard> readers;
  std::map<std::string, AsyncRwLock::WriteGuard> writers;

  void read(const std::string& name) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          AsyncRwLock::ReadGuard guard = co_await lock.lock_shared();
          entered.push_back(name);
          readers.emplace(name, std::move(guard));
        },
        asio::detached);
  }
  void write(const std::string& name) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          AsyncRwLock::WriteGuard guard = co_await lock.lock();
          entered.push_back(name);
          writers.emplace(name, std::move(guard));
        },
        asio::detached);
  }
  // Runs what is ready and answers who got in since the last call.
  std::vector<std::string> settle() {
    io.restart();
    io.poll();
    std::vector<std::string> fresh = std::move(entered);
    entered.clear();
    return fresh;
  }
  void let_go(const std::string& name) {
    if (auto reader = readers.find(name); reader != readers.end()) {
      readers.erase(reader);
    } else {
      writers.erase(name);
    }
  }
  bool free_for_a_writer() { return lock.try_lock().has_value(); }
};

using Names = std::vector<std::string>;

TEST(AsyncRwLock, ReadersOverlapAndAWriterWaitsForThemAll) {
  RwTasks tasks;
  tasks.read("r1");
  tasks.read("r2");
  EXPECT_EQ(tasks.settle(), (Names{"r1", "r2"}));
  EXPECT_FALSE(tasks.lock.try_lock().has_value());
  EXPECT_TRUE(tasks.lock.try_lock_shared().has_value()) << "a third reader is refused with no writer about";

  tasks.write("w");
  EXPECT_EQ(tasks.settle(), Names{});
  tasks.let_go("r1");
  EXPECT_EQ(tasks.settle(), Names{});
  tasks.let_go("r2");
  EXPECT_EQ(tasks.settle(), Names{"w"});
  EXPECT_FALSE(tasks.lock.try_lock_shared().has_value());
  tasks.let_go("w");
  EXPECT_TRUE(tasks.free_for_a_writer());
}

// Arrival order: r0 holds; w1 waits for it, and the readers after w1 wait for w1 (so
// readers that keep coming never starve a writer); r1 and r2 then enter together, w2
// waits for both, and r3, which came after w2, waits for w2.
TEST(AsyncRwLock, AWaitingWriterHoldsBackLaterReadersAndTheReadersBetweenWritersEnterTogether) {
  RwTasks tasks;
  tasks.read("r0");
  EXPECT_EQ(tasks.settle(), Names{"r0"});
  for (const char* name : {"w1", "r1", "r2", "w2", "r3"}) {
    if (name[0] == 'w') {
      tasks.write(name);
    } else {
      tasks.read(name);
    }
  }
  EXPECT_EQ(tasks.settle(), Names{});
  EXPECT_FALSE(tasks.lock.try_lock_shared().has_value()) << "a try overtook the waiting writer";

  const std::vector<std::pair<std::string, Names>> steps{
      {"r0", {"w1"}}, {"w1", {"r1", "r2"}}, {"r1", {}}, {"r2", {"w2"}}, {"w2", {"r3"}}, {"r3", {}},
  };
  for (const auto& [released, expected] : steps) {
    tasks.let_go(released);
    EXPECT_EQ(tasks.settle(), expected) << "after " << released << " let go";
  }
  EXPECT_TRUE(tasks.free_for_a_writer());
}

// A writer cancelled while it held back a reader: the reader goes in beside the one
// already reading, and the writer holds nothing.
TEST(AsyncRwLock, ACancelledWriterHoldsNothingAndLetsInTheReadersItHeldBack) {
  RwTasks tasks;
  tasks.read("r0");
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(
      tasks.io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await tasks.lock.lock();
        ADD_FAILURE() << "the cancelled writer got the lock";
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        finished = true;
        ended = e;
      }));
  tasks.read("r1");
  EXPECT_EQ(tasks.settle(), Names{"r0"});

  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(tasks.settle(), Names{"r1"});
  EXPECT_TRUE(finished);
  EXPECT_TRUE(rw_wait_was_aborted(ended));
  tasks.let_go("r0");
  tasks.let_go("r1");
  EXPECT_TRUE(tasks.free_for_a_writer());
}

// A reader cancelled while a writer held the lock, parked before a second writer: the
// second writer is next once the first lets go, and the reader holds nothing.
TEST(AsyncRwLock, ACancelledReaderHoldsNothingAndTheWriterBehindItIsNext) {
  RwTasks tasks;
  tasks.write("w1");
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(
      tasks.io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await tasks.lock.lock_shared();
        ADD_FAILURE() << "the cancelled reader got the lock";
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        finished = true;
        ended = e;
      }));
  tasks.write("w2");
  EXPECT_EQ(tasks.settle(), Names{"w1"});

  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(tasks.settle(), Names{});
  EXPECT_TRUE(finished);
  EXPECT_TRUE(rw_wait_was_aborted(ended));
  tasks.let_go("w1");
  EXPECT_EQ(tasks.settle(), Names{"w2"});
  tasks.let_go("w2");
  EXPECT_TRUE(tasks.free_for_a_writer());
}

TEST(AsyncRwLock, AReadGuardHandsItsHoldOnWhenMovedAndOutlivesTheLock) {
  auto lock = std::make_unique<AsyncRwLock>();
  std::optional<AsyncRwLock::ReadGuard> first = lock->try_lock_shared();
  ASSERT_TRUE(first.has_value());
  AsyncRwLock::ReadGuard moved = std::move(*first);
  EXPECT_FALSE(first->holds());
  first.reset();
  EXPECT_FALSE(lock->try_lock().has_value()) << "an emptied read guard released the read side";
  moved.release();
  moved.release();
  EXPECT_FALSE(moved.holds());
  std::optional<AsyncRwLock::WriteGuard> writer = lock->try_lock();
  EXPECT_TRUE(writer.has_value()) << "the read side was returned twice or not at all";
  writer.reset();

  std::optional<AsyncRwLock::ReadGuard> kept = lock->try_lock_shared();
  lock.reset();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->holds());
  kept.reset();  // touches only the shared state
}

// Readers and writers on several threads, each holding across a turn given away: a
// writer never overlaps anybody, and everybody gets through.
TEST(AsyncRwLock, ExcludesWritersFromEveryoneAcrossThreads) {
  AsyncRwLock lock;
  asio::thread_pool pool(4);
  constexpr int kTasks = 300;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> clashes{0};
  std::atomic<int> done{0};
  int written = 0;
  for (int i = 0; i < kTasks; ++i) {
    const bool writes = i % 5 == 0;
    asio::co_spawn(
        pool,
        [&, writes]() -> asio::awaitable<void> {
          if (writes) {
            auto guard = co_await lock.lock();
            if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++clashes;
            const int seen = written;
            co_await rw_test_yield();
            written = seen + 1;
            writers_inside.fetch_sub(1);
          } else {
            auto guard = co_await lock.lock_shared();
            readers_inside.fetch_add(1);
            if (writers_inside.load() != 0) ++clashes;
            co_await rw_test_yield();
            readers_inside.fetch_sub(1);
          }
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(written, kTasks / 5);
  EXPECT_TRUE(lock.try_lock().has_value());
}

}  // namespace
}  // namespace ovik_kl::engine
