/*
 * Checks that a one-way flag and the event count beneath it wake coroutines and blocked threads
 * alike. The async tests first poll the context so that the waits are parked, then raise, close,
 * cancel or advance, and run the context again, since completions are posted to it and never
 * resume inside the call that causes them. Parked waits count as outstanding work, which keeps the
 * context from stopping in between.
 */
#include "kl/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Spawns a waiter that stores what it woke to.
void spawn_waiter(asio::io_context& io, WatchReceiver receiver, std::optional<WatchWake>& out) {
  // The receiver is copied into the task and shares ownership of the flag, so the wait survives
  // the sender; out is a reference and must outlive the task.
  asio::co_spawn(
      io,
      [receiver, &out]() -> asio::awaitable<void> { out = co_await receiver.async_wait(); },
      asio::detached);
}

TEST(Watch, RaisingWakesEveryAsyncAndBlockingWaiter) {
  WatchSender stop;
  asio::io_context io;
  std::vector<std::optional<WatchWake>> woke(3);
  for (auto& slot : woke) spawn_waiter(io, stop.subscribe(), slot);
  io.poll();  // every waiter is parked now
  ASSERT_EQ(woke, (std::vector<std::optional<WatchWake>>(3)));

  std::optional<WatchWake> blocking;
  // The thread may start waiting before or after the raise. Both work, because wait reads the
  // epoch before the flag, so a raise in between moves the epoch and ends the wait.
  std::thread blocker([&, receiver = stop.subscribe()] { blocking = receiver.wait(60s); });

  stop.raise();
  stop.raise();  // harmless
  io.run_for(60s);
  blocker.join();

  EXPECT_EQ(woke, (std::vector<std::optional<WatchWake>>(3, WatchWake::raised)));
  EXPECT_EQ(blocking, WatchWake::raised);
  EXPECT_TRUE(stop.raised());
  EXPECT_TRUE(stop.subscribe().raised());
}

TEST(Watch, ClosingTheSenderWakesWaitersWithClosed) {
  auto stop = std::make_unique<WatchSender>();
  WatchReceiver receiver = stop->subscribe();
  asio::io_context io;
  std::optional<WatchWake> async_woke;
  spawn_waiter(io, receiver, async_woke);
  io.poll();
  ASSERT_FALSE(async_woke);

  std::optional<WatchWake> blocking;
  std::thread blocker([&] { blocking = receiver.wait(60s); });
  // Destroying the sender closes it, which advances the event count just as a raise does.
  stop.reset();
  io.run_for(60s);
  blocker.join();

  EXPECT_EQ(async_woke, WatchWake::closed);
  EXPECT_EQ(blocking, WatchWake::closed);
  EXPECT_FALSE(receiver.raised());
  EXPECT_TRUE(receiver.closed());
}

TEST(Watch, ARaisedFlagStaysRaisedAfterTheClose) {
  auto stop = std::make_unique<WatchSender>();
  WatchReceiver receiver = stop->subscribe();
  stop->raise();
  stop.reset();
  // Both flags are set by now; the wait tests raised before closed, and that order decides the
  // answer.
  EXPECT_EQ(receiver.wait(), WatchWake::raised);
}

TEST(Watch, ABlockingWaitGivesUpAtItsLimit) {
  WatchSender stop;
  EXPECT_EQ(stop.subscribe().wait(1ms), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::engine

namespace ovik_kl::engine {
namespace {

// A cancelled wait parked before others leaves the rest parked and wakeable: the
// removal must not disturb the waits behind it.
TEST(EventCountWait, CancellingAWaitParkedBeforeOthersLeavesThemWaiting) {
  EventCount count;
  asio::io_context io;
  std::vector<asio::cancellation_signal> cancels(3);
  std::vector<std::optional<bool>> woke(3);  // true: woken by advance; false: aborted
  for (std::size_t i = 0; i < woke.size(); ++i) {
    // All three waits see epoch 0, so each one parks until the count moves or its own slot is
    // cancelled.
    asio::co_spawn(
        io,
        [&count, seen = count.epoch()]() -> asio::awaitable<void> { co_await count.async_wait_past(seen); },
        asio::bind_cancellation_slot(cancels[i].slot(), [&woke, i](std::exception_ptr e) { woke[i] = !e; }));
  }
  io.poll();
  cancels[0].emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(woke, (std::vector<std::optional<bool>>{false, std::nullopt, std::nullopt}));

  count.advance();
  io.restart();
  // This returns only once no wait is parked, so a waiter that advance missed would hang here.
  io.run();
  EXPECT_EQ(woke, (std::vector<std::optional<bool>>{false, true, true}));
}

}  // namespace
}  // namespace ovik_kl::engine
