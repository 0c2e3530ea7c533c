/*
 * Drives BoxedStream from construction to its end: it wraps a callable that returns one awaitable
 * per step, next() asks for one item at a time, and an empty optional or an exception ends the
 * stream for good. The tests watch the producer through a shared call counter, which shows when it
 * was called and when it was let go. Awaitables are run by a blocking helper on an io_context of
 * its own.
 */
#include "kl/runtime/boxed_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;

template <class T>
T run_stream_task(asio::awaitable<T> task) {
  asio::io_context io;
  // The future carries an exception out of the coroutine, so get() rethrows it in the test body
  // where EXPECT_THROW can see it.
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Counts its calls; answers 1, 2, 3, then the end, and throws when called past the end.
struct CountingProducer {
  int calls = 0;
};

asio::awaitable<std::optional<int>> counting_step(std::shared_ptr<CountingProducer> producer) {
  ++producer->calls;
  if (producer->calls > 4) throw std::logic_error("called after the end");
  if (producer->calls == 4) co_return std::nullopt;
  co_return producer->calls;
}

BoxedStream<int> counting_stream(const std::shared_ptr<CountingProducer>& producer) {
  // The lambda owns a shared_ptr copy, so the producer's use count shows whether the stream still
  // holds it.
  return BoxedStream<int>([producer] { return counting_step(producer); });
}

TEST(BoxedStream, RunsNothingBeforeTheFirstPollAndNothingAfterTheEnd) {
  auto producer = std::make_shared<CountingProducer>();
  BoxedStream<int> stream = counting_stream(producer);
  EXPECT_EQ(producer->calls, 0);
  BoxedStream<int> moved = std::move(stream);
  EXPECT_TRUE(stream.ended());
  EXPECT_FALSE(moved.ended());
  const auto items = run_stream_task([&]() -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> seen;
    // Calls one to four give 1, 2, 3 and the end. The stream must answer polls five and six
    // itself, since a fifth call would throw.
    for (int i = 0; i < 6; ++i) seen.push_back(co_await moved.next());
    co_return seen;
  }());
  EXPECT_EQ(items, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(producer->calls, 4);
  EXPECT_TRUE(moved.ended());
}

TEST(BoxedStream, DroppingTheStreamDropsTheProducer) {
  auto producer = std::make_shared<CountingProducer>();
  {
    BoxedStream<int> stream = counting_stream(producer);
    EXPECT_EQ(run_stream_task(stream.next()), 1);
  }
  EXPECT_EQ(producer->calls, 1);
  EXPECT_EQ(producer.use_count(), 1);
}

asio::awaitable<std::optional<std::string>> throwing_step() {
  throw std::runtime_error("the producer broke");
  // Never reached, but it makes the function a coroutine, so the throw happens when the step is
  // awaited and not when it is called.
  co_return std::nullopt;
}

TEST(BoxedStream, AThrowingProducerReachesTheCallerAndEndsTheStream) {
  BoxedStream<std::string> stream([] { return throwing_step(); });
  EXPECT_THROW(run_stream_task(stream.next()), std::runtime_error);
  EXPECT_TRUE(stream.ended());
  EXPECT_EQ(run_stream_task(stream.next()), std::nullopt);
}

TEST(BoxedStream, AFixedListStreamsInOrderAndADefaultStreamHasEnded) {
  BoxedStream<std::string> listed = stream_of<std::string>({"a", "b"});
  EXPECT_EQ(run_stream_task(collect_stream(listed)), (std::vector<std::string>{"a", "b"}));
  BoxedStream<std::string> none;
  EXPECT_TRUE(none.ended());
  EXPECT_EQ(run_stream_task(collect_stream(none)), std::vector<std::string>{});
}

}  // namespace
}  // namespace ovik_kl::engine
