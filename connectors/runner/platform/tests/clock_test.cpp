#include "connectors/runner/platform/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zelto::runner {
namespace {

TEST(Clock, WritesUtcTimesWithMilliseconds) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {86'400'000, "1970-01-02T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
      {-62'198'755'200'000, "-0001-01-01T00:00:00.000Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(iso_time_from_ms(ms), text) << ms;
  EXPECT_FALSE(iso_time_from_ms(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(Clock, ReadsZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(epoch_ms_of(system_clock::time_point(std::chrono::milliseconds(-5))), 0);
  EXPECT_EQ(epoch_ms_of(system_clock::time_point(std::chrono::milliseconds(1234))), 1234);
  EXPECT_GT(zelto::runner::system_clock()->now_ms(), 1'600'000'000'000);
}

TEST(Clock, SleepsOnTheTasksTimer) {
  boost::asio::io_context context;
  bool woke = false;
  auto task = [](bool& flag) -> boost::asio::awaitable<void> {
    co_await zelto::runner::system_clock()->sleep(std::chrono::milliseconds(1));
    flag = true;
  };
  boost::asio::co_spawn(context, task(woke), boost::asio::detached);
  context.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace zelto::runner
