#include "kl/runtime/interval_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = IntervalTimer::Clock;

TEST(IntervalTimer, TicksStayOnTheGridAndALateCallerSkipsWhatItMissed) {
  asio::io_context io;
  std::vector<Clock::time_point> points;
  std::vector<Clock::time_point> woke;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    IntervalTimer timer(co_await asio::this_coro::executor, 20ms);
    for (int i = 0; i < 3; ++i) {
      points.push_back(co_await timer.tick());
      woke.push_back(Clock::now());
    }
    std::this_thread::sleep_for(75ms);  // sleeps past the points at 60, 80 and 100 ms
    for (int i = 0; i < 2; ++i) {
      points.push_back(co_await timer.tick());
      woke.push_back(Clock::now());
    }
  }, asio::detached);
  io.run_for(30s);

  ASSERT_EQ(points.size(), 5u);
  const Clock::time_point start = points[0];
  const auto offset = [&](std::size_t i) { return points[i] - start; };
  EXPECT_EQ(offset(1), 20ms);
  EXPECT_EQ(offset(2), 40ms);
  EXPECT_EQ(offset(3), 60ms);  // the late tick completes at once for the first point it missed...
  EXPECT_EQ(offset(4) % 20ms, 0ms);
  EXPECT_GE(offset(4), 100ms);  // ...and the points that passed meanwhile are not fired in a burst
  for (std::size_t i = 0; i < woke.size(); ++i) EXPECT_GE(woke[i], points[i]);
}

}  // namespace
}  // namespace ovik_kl::engine
