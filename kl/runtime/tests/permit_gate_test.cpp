#include "kl/runtime/permit_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;

// Lets the other tasks of the context run before this one goes on.
asio::awaitable<void> gate_test_yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(OnePermitGate, HandsThePermitToOneTaskAtATime) {
  OnePermitGate gate;
  asio::io_context io;
  std::vector<std::string> events;
  int holders = 0;
  int most_holders = 0;
  for (const std::string name : {"a", "b", "c"}) {
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          std::optional<OnePermitGate::Permit> permit = co_await gate.acquire();
          EXPECT_TRUE(permit && permit->held());
          most_holders = std::max(most_holders, ++holders);
          events.push_back(name + " in");
          co_await gate_test_yield();
          co_await gate_test_yield();
          events.push_back(name + " out");
          --holders;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(most_holders, 1);
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i].substr(2), "in");
    EXPECT_EQ(events[i + 1], events[i].substr(0, 1) + " out");
  }
  EXPECT_TRUE(gate.try_acquire());
}

TEST(OnePermitGate, TryAcquireNeverWaitsAndAReleasedPermitIsFreeAgain) {
  OnePermitGate gate;
  std::optional<OnePermitGate::Permit> first = gate.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.try_acquire());
  OnePermitGate::Permit moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(gate.try_acquire());
  moved.release();
  moved.release();  // harmless
  std::optional<OnePermitGate::Permit> second = gate.try_acquire();
  EXPECT_TRUE(second);
}

// The write-once pattern the gate serves: the first task fills the value, closes the
// gate, and every task waiting meanwhile goes on with the value; a failed fill only
// hands the permit on, so the next waiter tries again.
TEST(OnePermitGate, ClosingWakesEveryWaiterWithNoneAndAFailedFillHandsThePermitOn) {
  OnePermitGate gate;
  asio::io_context io;
  std::optional<std::string> value;
  int fills = 0;
  std::vector<std::string> seen;
  auto task = [&]() -> asio::awaitable<void> {
    if (std::optional<OnePermitGate::Permit> permit = co_await gate.acquire()) {
      if (!value) {
        ++fills;
        co_await gate_test_yield();
        if (fills == 1) {
          seen.push_back("failed");
          co_return;  // dropping the permit hands it on
        }
        value = "filled";
        gate.close();
      }
    }
    seen.push_back(value.value_or("none"));
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, task, asio::detached);
  io.run();
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"failed", "filled", "filled", "filled"}));
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.try_acquire());
  std::optional<std::optional<OnePermitGate::Permit>> late;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { late = co_await gate.acquire(); }, asio::detached);
  io.restart();
  io.run();
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

TEST(OnePermitGate, ACancelledWaitThrowsAndLeavesThePermitToTheOthers) {
  OnePermitGate gate;
  asio::io_context io;
  std::optional<OnePermitGate::Permit> held = gate.try_acquire();
  asio::cancellation_signal cancel;
  bool other_got_it = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { other_got_it = (co_await gate.acquire()).has_value(); }, asio::detached);
  // Parked after the other waiter: Asio 1.81's any_completion_handler recurses without
  // end when moved by assignment, which the event count's removal of a waiter from the
  // middle of its list would do.
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { auto permit = co_await gate.acquire(); },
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
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(other_got_it);
  held.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(other_got_it);
}

TEST(OnePermitGate, DestroyingTheGateWakesItsWaitersAndAPermitMayOutliveIt) {
  auto gate = std::make_unique<OnePermitGate>();
  asio::io_context io;
  std::optional<OnePermitGate::Permit> held = gate->try_acquire();
  std::optional<bool> waiter_got;
  asio::co_spawn(
      io, [&, &g = *gate]() -> asio::awaitable<void> { waiter_got = (co_await g.acquire()).has_value(); },
      asio::detached);
  io.poll();
  gate.reset();
  io.run();
  EXPECT_EQ(waiter_got, false);
  held.reset();  // releasing after the gate is gone touches only the shared state
}

}  // namespace
}  // namespace ovik_kl::engine
