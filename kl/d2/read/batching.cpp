#include "kl/d2/read/batching.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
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

// The lanes of one run beside the first: how many were made and are still running, the
// first exception any lane threw, and the wake of the first lane once it waits for them.
// Everything here is touched on the run's strand only.
struct LaneState {
  LaneState(asio::strand<asio::any_io_executor> run_strand, std::shared_ptr<BoundedCursor> run_cursor,
            LaneMaker maker, std::size_t lane_limit)
      : strand(std::move(run_strand)), cursor(std::move(run_cursor)), make_lane(std::move(maker)), limit(lane_limit) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<BoundedCursor> cursor;
  LaneMaker make_lane;
  std::size_t limit;
  std::size_t running = 0;
  bool first_lane_done = false;
  std::exception_ptr failure;
  // Waited on by the first lane with no expiry; the last other lane to end cancels it.
  // Made only when there is something to wait for: a run whose tasks never wait needs
  // no timer, and the first timer of a context costs it its timer machinery.
  std::optional<asio::steady_timer> all_done;

  void fail(std::exception_ptr error) {
    cursor->stopped = true;
    if (!failure) failure = std::move(error);
  }
};

// Makes the other lanes. It is posted to the strand when the run starts, so it runs the
// first time a task of the first lane waits (or after the run, when none did): then, and
// only while indexes are left to start, the run widens to its limit.
void widen(const std::shared_ptr<LaneState>& state) {
  for (std::size_t lane = 1; lane < state->limit; ++lane) {
    if (state->first_lane_done || state->cursor->stopped || state->cursor->next >= state->cursor->count) return;
    ++state->running;
    asio::co_spawn(state->strand, state->make_lane(), [state](std::exception_ptr error) {
      if (error) state->fail(std::move(error));
      if (--state->running == 0 && state->all_done) state->all_done->cancel();
    });
  }
}

asio::awaitable<void> first_lane(std::shared_ptr<LaneState> state) {
  asio::post(state->strand, [state] { widen(state); });
  try {
    auto lane = state->make_lane();
    co_await std::move(lane);
  } catch (...) {
    state->fail(std::current_exception());
  }
  state->first_lane_done = true;
  if (state->running > 0) {
    state->all_done.emplace(state->strand, asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await state->all_done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace

asio::awaitable<void> run_lanes(std::shared_ptr<BoundedCursor> cursor, LaneMaker make_lane) {
  if (cursor->count == 0) co_return;
  const std::size_t slots = std::max<std::uint32_t>(1, ai::ai_slot_count());
  const std::size_t limit = std::min(cursor->count, slots);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<LaneState>(strand, std::move(cursor), std::move(make_lane), limit);
  auto lanes = asio::co_spawn(strand, first_lane(std::move(state)), asio::use_awaitable);
  co_await std::move(lanes);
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
