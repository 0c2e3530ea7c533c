#include "kl/d2/read/batching.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kl/ai/slot.hpp"

namespace ovik_kl::d2 {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

std::shared_ptr<JoinedTasks> JoinedTasks::make(const asio::any_io_executor& executor, std::function<void()> on_cancel) {
  return std::shared_ptr<JoinedTasks>(new JoinedTasks(asio::make_strand(executor), std::move(on_cancel)));
}

void JoinedTasks::start(asio::awaitable<void> task, Ended ended) {
  Member& member = members_.emplace_back();
  ++running_;
  auto completion = [self = shared_from_this(), &member, ended = std::move(ended)](std::exception_ptr error) {
    member.running = false;
    --self->running_;
    if (ended) ended(std::move(error));
    self->ended_.advance();
  };
  // The completion has no executor of its own, so it runs on the strand, as the
  // signal's emission does.
  asio::co_spawn(strand_, std::move(task), asio::bind_cancellation_slot(member.cancel.slot(), std::move(completion)));
}

void JoinedTasks::cancel_all() {
  if (cancelled_) return;
  cancelled_ = true;
  if (on_cancel_) on_cancel_();
  // A finished task's signal is left alone: its slot belongs to a task that has gone.
  for (Member& member : members_)
    if (member.running) member.cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> JoinedTasks::join_on_strand(std::shared_ptr<JoinedTasks> self, std::function<void()> begin) {
  // This task's own: after a cancellation it still waits for the tasks to end.
  co_await asio::this_coro::throw_if_cancelled(false);
  begin();
  for (;;) {
    const std::uint64_t seen = self->ended_.epoch();
    if (self->running_ == 0) break;
    try {
      co_await self->ended_.async_wait_past(seen);
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::operation_aborted) throw;
      self->cancel_all();
    }
  }
  if (self->cancelled_) throw boost::system::system_error(asio::error::operation_aborted, "the joined tasks were cancelled");
}

asio::awaitable<void> JoinedTasks::join(std::function<void()> begin) {
  // The cancellation of the awaiting task reaches the join through co_spawn, which
  // emits it on the strand.
  auto joined = asio::co_spawn(strand_, join_on_strand(shared_from_this(), std::move(begin)), asio::use_awaitable);
  co_await std::move(joined);
}

namespace detail {
namespace {

// The lanes of one run: the next index to start and how many lanes may run. Touched on
// the run's strand only.
struct LaneState {
  LaneState(std::shared_ptr<JoinedTasks> run_lanes, std::shared_ptr<BoundedCursor> run_cursor, LaneMaker maker,
            std::size_t lane_limit)
      : lanes(std::move(run_lanes)), cursor(std::move(run_cursor)), make_lane(std::move(maker)), limit(lane_limit) {}

  std::shared_ptr<JoinedTasks> lanes;
  std::shared_ptr<BoundedCursor> cursor;
  LaneMaker make_lane;
  std::size_t limit;
  std::exception_ptr failure;

  void fail(std::exception_ptr error) {
    cursor->stopped = true;
    if (!failure) failure = std::move(error);
  }
};

void start_lane(const std::shared_ptr<LaneState>& state) {
  state->lanes->start(state->make_lane(), [state](std::exception_ptr error) {
    if (error) state->fail(std::move(error));
  });
}

// Makes the other lanes. It is posted to the strand right after the first lane's start,
// so it runs the first time a task of the first lane waits (or after the run, when none
// did): then, and only while indexes are left to start, the run widens to its limit.
void widen(const std::shared_ptr<LaneState>& state) {
  for (std::size_t lane = 1; lane < state->limit; ++lane) {
    if (state->cursor->stopped || state->cursor->next >= state->cursor->count) return;
    start_lane(state);
  }
}

}  // namespace

asio::awaitable<void> run_lanes(std::shared_ptr<BoundedCursor> cursor, LaneMaker make_lane) {
  if (cursor->count == 0) co_return;
  const std::size_t slots = std::max<std::uint32_t>(1, ai::ai_slot_count());
  const std::size_t limit = std::min(cursor->count, slots);
  // No temporary shares a full expression with a co_await: GCC 12 may destroy it twice.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A cancelled run starts no further item.
  std::function<void()> stop_starting = [cursor] { cursor->stopped = true; };
  auto lanes = JoinedTasks::make(executor, std::move(stop_starting));
  auto state = std::make_shared<LaneState>(lanes, std::move(cursor), std::move(make_lane), limit);
  auto joined = lanes->join([state] {
    start_lane(state);
    asio::post(state->lanes->strand(), [state] { widen(state); });
  });
  co_await std::move(joined);
  if (state->failure) std::rethrow_exception(state->failure);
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
