// The engine's stop as its hosts rely on it: tasks get their grace and are cancelled after
// it, a fault is kept with its whole text, and the ledger lock file is closed by the stop
// itself, so another process can take the ledger while handles to the stopped engine are
// still held elsewhere.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/tests/support/lock_child.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::another_process_can_lock;
using testing::TestEngine;

// Drives `engine`'s stop on a context of this thread, together with the tasks spawned
// on the same context before.
void run_stop(asio::io_context& io, Engine& engine, milliseconds grace, BlockingPool* pool = nullptr) {
  // The coroutine captures this local by reference, which holds because io.run below does not
  // return while the coroutine is still pending.
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await engine.stop(grace, pool);
        stopped = true;
      },
      asio::detached);
  io.run();
  // A context that has run out of work counts as stopped, and a later run would return at once.
  // The restart lets the caller use the same context for a second stop.
  io.restart();
  ASSERT_TRUE(stopped);
}

TEST(EngineStop, ClosesTheLockFileWhileAnotherHandleIsStillHeldAndStopsTwice) {
  // The stop accepts an optional pool, and the lock file has to be closed by the time it completes
  // whether or not one is given.
  for (bool on_pool : {false, true}) {
    TestEngine opened;
    std::shared_ptr<Engine> elsewhere = opened.engine;  // a tool call still in flight
    const std::string lock_path = opened.dir.file("log.jsonl.lock");
    // Shows that the lock is really held to begin with; otherwise the later success would prove
    // nothing.
    ASSERT_FALSE(another_process_can_lock(lock_path));
    EXPECT_TRUE(opened.engine->holds_ledger_lock());

    BlockingPool pool(1);
    asio::io_context io;
    run_stop(io, *opened.engine, TaskSet::kJoinDeadline, on_pool ? &pool : nullptr);
    EXPECT_TRUE(another_process_can_lock(lock_path)) << "on the pool: " << on_pool;
    EXPECT_FALSE(elsewhere->holds_ledger_lock());
    // Losing the lock does not turn the engine read-only. It keeps reporting what it was opened
    // as, along with its lock path, while reads such as stats are refused.
    EXPECT_FALSE(elsewhere->read_only());
    EXPECT_EQ(elsewhere->lock_path(), lock_path);
    EXPECT_EQ(elsewhere->stats().error().display(), "the engine is stopped");

    // A second stop through the other handle must also finish and must leave the lock free.
    run_stop(io, *elsewhere, TaskSet::kJoinDeadline, on_pool ? &pool : nullptr);
    EXPECT_TRUE(another_process_can_lock(lock_path));
  }
}

TEST(EngineStop, ATaskThatIgnoresTheStopFlagIsCancelledOnceTheGraceHasPassed) {
  TestEngine opened;
  asio::io_context io;
  bool task_ran_to_its_end = false;
  {
    AsyncThreadScope scope(io.get_executor());
    ASSERT_TRUE(opened.engine->spawn_task([&](std::shared_ptr<Engine>) -> asio::awaitable<void> {
      // An hour far exceeds the 100 ms grace, so this wait ends only by cancellation. The
      // cancelled wait throws, so the line after it is not reached. Without the cancellation
      // io.run would keep the test waiting for the full hour.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      task_ran_to_its_end = true;
    }));
  }
  run_stop(io, *opened.engine, milliseconds(100));
  EXPECT_FALSE(task_ran_to_its_end);
  EXPECT_EQ(opened.engine->last_job_fault(), std::nullopt) << "a cancelled task leaves no fault";
  EXPECT_TRUE(another_process_can_lock(opened.dir.file("log.jsonl.lock")));
}

TEST(EngineStop, ATaskThatThrowsDuringTheGraceLeavesItsFaultAsTheFollowUpFailure) {
  TestEngine opened;
  asio::io_context io;
  {
    AsyncThreadScope scope(io.get_executor());
    ASSERT_TRUE(opened.engine->spawn_task([](std::shared_ptr<Engine> engine) -> asio::awaitable<void> {
      // Waiting for the stop signal places the throw after the stop has begun, while the engine is
      // still giving its tasks time to finish.
      co_await engine->stop_signal().async_wait();
      throw std::runtime_error("the door lost its place");
    }));
  }
  run_stop(io, *opened.engine, TaskSet::kJoinDeadline);
  const std::string text =
      "the pass stopped on an internal fault: the door lost its place. Its work stays pending and the next ingest "
      "or restart runs it again.";
  EXPECT_EQ(opened.engine->last_job_fault(), text);
  // The status object is read directly because health answers a stopped engine with an error.
  ASSERT_TRUE(opened.status);
  ASSERT_TRUE(opened.status->snapshot().failure.has_value());
  EXPECT_EQ(opened.status->snapshot().failure->message, text);
}

TEST(EngineStop, AReadOnlyEngineHasNoLockToCloseAndStillStops) {
  ovik_kl::testing::TempDir dir;
  core::BootOptions options;
  options.clock = [] { return js::EpochMs{1705312800000}; };
  options.empty_start = true;
  options.attach_surface = d2::surface_attach();
  // The writable boot lays down the ledger and its runtime is dropped at the end of this
  // statement. The second boot then opens the same folder read-only.
  ASSERT_TRUE(core::boot(dir.path().string(), options, false).has_value());
  auto runtime = core::boot(dir.path().string(), options, true);
  ASSERT_TRUE(runtime.has_value());
  auto engine = Engine::create(std::move(*runtime), std::nullopt, dir.file("log.jsonl.lock"), nullptr);
  EXPECT_FALSE(engine->holds_ledger_lock());
  asio::io_context io;
  run_stop(io, *engine, TaskSet::kJoinDeadline);
  // Being read-only outlasts the stop, although health is then refused as stopped.
  EXPECT_TRUE(engine->read_only());
  EXPECT_EQ(engine->health().error().display(), "the engine is stopped");
}

}  // namespace
}  // namespace ovik_kl::engine
