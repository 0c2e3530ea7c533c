#include "kl/d2/read/batching.hpp"

#include <algorithm>
#include <exception>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kl/ai/slot.hpp"

namespace ovik_kl::d2 {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace detail {
namespace {

// The runner's own state: the next index to start and whether a task has thrown. Only
// the drains touch it, and they all run on one strand.
struct BoundedCursor {
  std::size_t next = 0;
  std::size_t count = 0;
  bool stopped = false;
  const std::function<asio::awaitable<void>(std::size_t)>* run_one = nullptr;
};

// One of the runner's lanes: it starts the next item not yet started each time its
// previous one finished, so `limit` lanes keep at most `limit` items unfinished and
// start the items in index order.
asio::awaitable<void> drain_items(std::shared_ptr<BoundedCursor> cursor) {
  for (;;) {
    if (cursor->stopped || cursor->next >= cursor->count) co_return;
    const std::size_t index = cursor->next++;
    try {
      co_await (*cursor->run_one)(index);
    } catch (...) {
      cursor->stopped = true;
      throw;
    }
  }
}

}  // namespace

asio::awaitable<void> run_indexed_bounded(std::size_t count,
                                          const std::function<asio::awaitable<void>(std::size_t)>& run_one) {
  if (count == 0) co_return;
  const std::size_t slots = std::max<std::uint32_t>(1, ai::ai_slot_count());
  const std::size_t limit = std::min(count, slots);

  auto cursor = std::make_shared<BoundedCursor>();
  cursor->count = count;
  cursor->run_one = &run_one;

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  using Lane = decltype(asio::co_spawn(strand, drain_items(cursor), asio::deferred));
  std::vector<Lane> lanes;
  lanes.reserve(limit);
  for (std::size_t lane = 0; lane < limit; ++lane) lanes.push_back(asio::co_spawn(strand, drain_items(cursor), asio::deferred));

  auto group = asio::experimental::make_parallel_group(std::move(lanes));
  auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t lane : order)
    if (failures[lane]) std::rethrow_exception(failures[lane]);
}

void throw_outside_slots(std::size_t index, std::size_t slots) {
  throw InternalFault(fmt::format("an answer's index names one of the batch's slots (index {}, {} slots)", index, slots));
}

}  // namespace detail

std::optional<core::GateError> StageErrorSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<core::GateError> taken = std::move(error_);
  error_.reset();
  return taken;
}

bool StageErrorSlot::holds() const {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

std::string set_stage_outcome(StageErrorSlot& slot, core::GateError error) {
  std::string text = error.display();
  {
    std::lock_guard lock(slot.mutex_);
    slot.error_ = std::move(error);
  }
  return text;
}

void absorb_tally(TermPassReport& report, TermJudgeTally tally) {
  report.adopted.reserve(report.adopted.size() + tally.adopted.size());
  std::move(tally.adopted.begin(), tally.adopted.end(), std::back_inserter(report.adopted));
  report.asked += tally.asked;
  report.dropped += tally.dropped;
  report.waiting += tally.waiting;
  report.folded += tally.folded;
  report.suggestions_dropped += tally.suggestions_dropped;
  report.answered_calls += tally.answered_calls;
  report.failed_calls += tally.failed_calls;
}

namespace {

enum class Source : std::uint8_t { watch, notification, timer };

std::size_t random_start(std::size_t sources, const WaitStartSource& start) {
  if (start) return start(sources) % sources;
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, sources - 1)(engine);
}

std::optional<WaitOutcome> ready_outcome(Source source, const engine::WatchReceiver& watch,
                                         const engine::EventCount& notification, std::uint64_t seen,
                                         const std::optional<std::chrono::steady_clock::time_point>& due) {
  switch (source) {
    case Source::watch:
      if (watch.raised()) return WaitOutcome::changed;
      if (watch.closed()) return WaitOutcome::closed;
      return std::nullopt;
    case Source::notification:
      if (notification.epoch() != seen) return WaitOutcome::notified;
      return std::nullopt;
    case Source::timer:
      if (due && std::chrono::steady_clock::now() >= *due) return WaitOutcome::elapsed;
      return std::nullopt;
  }
  return std::nullopt;
}

WaitOutcome watch_outcome(engine::WatchWake wake) {
  return wake == engine::WatchWake::raised ? WaitOutcome::changed : WaitOutcome::closed;
}

asio::awaitable<WaitOutcome> fair_wait(engine::WatchReceiver watch, const engine::EventCount& notification,
                                       std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> due,
                                       WaitStartSource start_source) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Asio keeps no scheduling budget: a loop whose source is always ready would hold its
  // thread, so every wait first lets the other work of the executor run.
  co_await asio::post(executor, asio::use_awaitable);

  const std::size_t sources = due ? 3 : 2;
  const std::size_t start = random_start(sources, start_source);
  for (std::size_t step = 0; step < sources; ++step) {
    const auto source = static_cast<Source>((start + step) % sources);
    if (auto outcome = ready_outcome(source, watch, notification, seen, due)) co_return *outcome;
  }

  // Nothing was ready: the first source to fire ends the wait and the others are
  // cancelled, so none of them can be reported again.
  auto watched = watch.async_wait();
  auto notified = notification.async_wait_past(seen);
  if (!due) {
    auto first = co_await (std::move(watched) || std::move(notified));
    if (first.index() == 0) co_return watch_outcome(std::get<0>(first));
    co_return WaitOutcome::notified;
  }
  asio::steady_timer timer(executor);
  timer.expires_at(*due);
  auto elapsed = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(watched) || std::move(notified) || std::move(elapsed));
  switch (first.index()) {
    case 0:
      co_return watch_outcome(std::get<0>(first));
    case 1:
      co_return WaitOutcome::notified;
    default:
      co_return WaitOutcome::elapsed;
  }
}

}  // namespace

WaitStartSource seeded_wait_start(std::uint32_t seed) {
  auto engine = std::make_shared<std::minstd_rand>(seed);
  return [engine](std::size_t sources) {
    return std::uniform_int_distribution<std::size_t>(0, sources - 1)(*engine);
  };
}

asio::awaitable<WaitOutcome> wait_changed_or_notified(engine::WatchReceiver watch, const engine::EventCount& notification,
                                                      std::uint64_t seen, WaitStartSource start) {
  return fair_wait(std::move(watch), notification, seen, std::nullopt, std::move(start));
}

asio::awaitable<WaitOutcome> wait_changed_notified_or_timer(engine::WatchReceiver watch,
                                                            const engine::EventCount& notification, std::uint64_t seen,
                                                            std::chrono::steady_clock::time_point due,
                                                            WaitStartSource start) {
  return fair_wait(std::move(watch), notification, seen, due, std::move(start));
}

}  // namespace ovik_kl::d2
