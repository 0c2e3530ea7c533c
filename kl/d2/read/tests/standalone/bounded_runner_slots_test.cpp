// The AI slot count is process-wide: this process offers its own counts. No model
// exchange runs here, so the count can be offered again before each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kl/ai/slot.hpp"
#include "kl/d2/read/batching.hpp"

namespace ovik_kl::d2 {
namespace {

namespace asio = boost::asio;

// Plain counters are enough without locks, because one thread runs the io_context that carries all
// the items.
struct Flight {
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  std::vector<std::size_t> started;
  std::vector<std::size_t> finished;
};

// Later items sleep less, so they finish before the earlier ones still running.
asio::awaitable<std::size_t> sleepy_item(Flight& flight, std::size_t index, std::size_t item, std::size_t count) {
  flight.started.push_back(index);
  // The item counts itself in before the peak is taken, so a single item gives a peak of 1.
  flight.most_in_flight = std::max(flight.most_in_flight, ++flight.in_flight);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // With three items the waits are 6, 4 and 2 ms, so index 2 ends first when all three overlap.
  timer.expires_after(std::chrono::milliseconds(2 * (count - index)));
  co_await timer.async_wait(asio::use_awaitable);
  --flight.in_flight;
  flight.finished.push_back(index);
  co_return item * 10;
}

TEST(BoundedRunnerSlots, KeepsTheLimitAndAnswersInItemOrder) {
  struct Case {
    std::size_t items;
    std::uint32_t slots;
    // The expected peak is the smaller of items and slots: 10 items on 4 slots give 4, and 3 items
    // on 8 slots give 3.
    std::size_t most_in_flight;
  } cases[] = {{10, 4, 4}, {1, 32, 1}, {3, 8, 3}, {3, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.items << " items, " << c.slots << " slots");
    ASSERT_TRUE(ai::offer_ai_slot_count(c.slots));
    std::vector<std::size_t> items(c.items);
    for (std::size_t i = 0; i < c.items; ++i) items[i] = i + 1;
    Flight flight;
    auto maker = [&flight, count = c.items](std::size_t index, const std::size_t& item) {
      return sleepy_item(flight, index, item, count);
    };
    asio::io_context context;
    // The items, the maker and the flight are locals that outlive context.run(). The future must
    // be read after run() returns, since waiting on it earlier would block the one thread that
    // does the work.
    auto answers = asio::co_spawn(context, run_bounded(items, maker), asio::use_future);
    context.run();

    std::vector<std::size_t> expected;
    std::vector<std::size_t> in_order;
    for (std::size_t i = 0; i < c.items; ++i) {
      expected.push_back((i + 1) * 10);
      in_order.push_back(i);
    }
    EXPECT_EQ(answers.get(), expected);
    EXPECT_EQ(flight.most_in_flight, c.most_in_flight);
    EXPECT_EQ(flight.started, in_order);
    // With a peak of one, items finish in the order they start, so the orders can differ only when
    // items overlap.
    if (c.most_in_flight > 1) {
      EXPECT_NE(flight.finished, in_order);
    }
  }
}

}  // namespace
}  // namespace ovik_kl::d2
