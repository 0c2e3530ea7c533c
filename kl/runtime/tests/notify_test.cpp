#include "kl/runtime/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void spawn_notify_waiter(asio::io_context& io, const Notify& notify, int& woke) {
  asio::co_spawn(io, [notify, &woke]() -> asio::awaitable<void> {
    co_await notify.wait();
    ++woke;
  }, asio::detached);
}

TEST(Notify, AWakeWithNobodyWaitingIsKeptOnceAndEndsTheNextWait) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // the permit is already stored: still one
  EXPECT_TRUE(notify.has_permit());
  asio::io_context io;
  int woke = 0;
  spawn_notify_waiter(io, notify, woke);
  spawn_notify_waiter(io, notify, woke);
  io.run_for(50ms);
  EXPECT_EQ(woke, 1);  // the second wait is still parked
  EXPECT_FALSE(notify.has_permit());
  EXPECT_FALSE(notify.wait_blocking(10ms));
  notify.notify_one();  // lets the parked wait end, so the test leaves no task behind
  io.run_for(50ms);
  EXPECT_EQ(woke, 2);
}

TEST(Notify, EachNotifyWakesOneWaiter) {
  Notify notify;
  asio::io_context io;
  int woke = 0;
  for (int i = 0; i < 3; ++i) spawn_notify_waiter(io, notify, woke);
  io.poll();
  notify.notify_one();
  notify.notify_one();
  io.run_for(50ms);
  EXPECT_EQ(woke, 2);
  EXPECT_FALSE(notify.has_permit());
  std::thread blocker([&] { EXPECT_TRUE(notify.wait_blocking(30s)); });
  // Either the parked task or the blocked thread takes the next wake; the other one the one after.
  notify.notify_one();
  notify.notify_one();
  io.run_for(50ms);
  blocker.join();
  EXPECT_EQ(woke, 3);
  EXPECT_FALSE(notify.has_permit());
}

TEST(Notify, AWakeHandedToACancelledWaitIsKept) {
  Notify notify;
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, [notify]() -> asio::awaitable<void> { co_await notify.wait(); },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  io.poll();
  // The cancellation reaches the task on its executor, so it is queued before the wake
  // that is handed to the same parked wait: the task wakes cancelled, holding a wake.
  cancel.emit(asio::cancellation_type::terminal);
  notify.notify_one();
  io.run_for(50ms);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(notify.has_permit());
  EXPECT_TRUE(notify.wait_blocking(0ms));
}

}  // namespace
}  // namespace ovik_kl::engine
