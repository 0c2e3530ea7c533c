#include "kl/runtime/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "kl/js/fault.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Collects the faults handed over, from whichever thread reports them.
struct FaultLog {
  std::mutex mutex;
  std::vector<std::string> texts;

  JobFaultSink sink() {
    return [this](std::exception_ptr fault) {
      std::string text;
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& error) {
        text = error.what();
      } catch (...) {
        text = "?";
      }
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

asio::awaitable<void> finishes() { co_return; }

asio::awaitable<void> throws(std::string text) {
  throw InternalFault(text);
  co_return;
}

// Waits on a timer that would outlast any test; cancelled, it ends with operation_aborted.
asio::awaitable<void> sleeps_for_an_hour(std::atomic<int>& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    ++cancelled;
    throw;
  }
}

// Waits for a stop signal nobody raises; cancelled, it fails while cleaning up.
asio::awaitable<void> fails_when_cancelled(WatchReceiver never, std::atomic<int>& cancelled) {
  try {
    co_await never.async_wait();
  } catch (const boost::system::system_error&) {
    ++cancelled;
  }
  throw InternalFault("cleanup after cancel failed");
}

TEST(TaskSet, TaskNumbersIncrease) {
  FaultLog faults;
  TaskSet tasks(faults.sink());
  asio::io_context io;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(tasks.spawn(io.get_executor(), finishes()).value());
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  io.run_for(60s);
}

TEST(TaskSet, FaultsReachTheSinkWhenReapedAndWhenJoined) {
  FaultLog faults;
  TaskSet tasks(faults.sink());
  asio::io_context io;

  tasks.spawn(io.get_executor(), throws("first"));
  tasks.spawn(io.get_executor(), finishes());
  io.run_for(60s);
  io.restart();
  EXPECT_EQ(faults.snapshot(), std::vector<std::string>{});
  tasks.spawn(io.get_executor(), throws("second"));  // reaps the two finished tasks
  EXPECT_EQ(faults.snapshot(), std::vector<std::string>{"first"});
  EXPECT_EQ(tasks.size(), 1u);

  bool joined = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await tasks.join();
        joined = true;
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(faults.snapshot(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskSet, JoinCancelsTheTasksThatOverrunItsDeadline) {
  FaultLog faults;
  TaskSet tasks(faults.sink());
  WatchSender stop;  // never raised
  std::atomic<int> cancelled{0};
  asio::thread_pool pool(2);

  tasks.spawn(pool.get_executor(), finishes());
  tasks.spawn(pool.get_executor(), sleeps_for_an_hour(cancelled));
  tasks.spawn(pool.get_executor(), fails_when_cancelled(stop.subscribe(), cancelled));
  std::future<void> joined = asio::co_spawn(pool, tasks.join(20ms), asio::use_future);

  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready);
  joined.get();
  EXPECT_EQ(cancelled.load(), 2);
  // The task that merely ended cancelled reports nothing; a fault raised on the way out does.
  EXPECT_EQ(faults.snapshot(), std::vector<std::string>{"cleanup after cancel failed"});
  EXPECT_EQ(tasks.size(), 0u);
}

// Waits on blocking work that no cancellation can cut short.
asio::awaitable<void> waits_on_blocking_work(BlockingPool* pool, std::shared_future<void> let_go) {
  // Named: GCC 12 destroys the temporaries of a co_await expression twice.
  std::move_only_function<void()> work = [let_go] { let_go.wait(); };
  co_await pool->run(std::move(work));
}

TEST(TaskSet, JoinLeavesATaskThatDoesNotHeedItsCancellationAfterAShortGrace) {
  FaultLog faults;
  TaskSet tasks(faults.sink());
  BlockingPool blocking(1);
  asio::thread_pool pool(2);
  std::promise<void> release;
  std::shared_future<void> let_go = release.get_future().share();

  tasks.spawn(pool.get_executor(), waits_on_blocking_work(&blocking, let_go));
  std::future<void> joined = asio::co_spawn(pool, tasks.join(20ms), asio::use_future);
  // The deadline, the cancellation and the grace pass while the task still waits.
  EXPECT_EQ(joined.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(tasks.size(), 0u);
  release.set_value();
  blocking.join();
  pool.join();
  EXPECT_EQ(faults.snapshot(), std::vector<std::string>{});
}

TEST(TaskSet, SpawnIsRefusedAfterClose) {
  FaultLog faults;
  TaskSet tasks(faults.sink());
  asio::io_context io;
  tasks.close();
  EXPECT_EQ(tasks.spawn(io.get_executor(), throws("never started")), std::nullopt);
  EXPECT_EQ(io.run_for(60s), 0u);  // nothing was queued
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskSet, DestroyingTheSetCancelsTheTasksStillInIt) {
  FaultLog faults;
  auto tasks = std::make_unique<TaskSet>(faults.sink());
  std::atomic<int> cancelled{0};
  asio::io_context io;
  tasks->spawn(io.get_executor(), sleeps_for_an_hour(cancelled));
  io.poll();  // the task waits on its timer now
  tasks.reset();
  io.run_for(60s);  // returns once the cancelled task has ended
  EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
}  // namespace ovik_kl::engine
