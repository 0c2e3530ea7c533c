#include "kl/runtime/task_set.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

namespace asio = boost::asio;

namespace detail {

// One spawned task. `finished` and `outcome` are written once, under the set's lock, by
// the task's completion; `cancel` is bound to the task and emitted only on its strand.
// Nothing here refers to the task's executor once the task has finished (the strand is
// dropped then), so a finished entry may outlive the context it ran on.
struct TaskEntry {
  TaskEntry(std::uint64_t task_id, asio::strand<asio::any_io_executor> task_strand)
      : id(task_id), strand(std::move(task_strand)) {}

  const std::uint64_t id;
  std::optional<asio::strand<asio::any_io_executor>> strand;  // while running
  asio::cancellation_signal cancel;
  bool finished = false;
  bool cancel_requested = false;
  std::exception_ptr outcome;
};

struct TaskSetState {
  explicit TaskSetState(JobFaultSink record_job_fault) : sink(std::move(record_job_fault)) {}

  JobFaultSink sink;
  mutable std::mutex mutex;
  bool closed = false;
  std::vector<std::shared_ptr<TaskEntry>> tasks;
  EventCount finished_events;  // advanced whenever a task ends
};

}  // namespace detail

namespace {

using detail::TaskEntry;
using detail::TaskSetState;
using Entries = std::vector<std::shared_ptr<TaskEntry>>;

std::atomic<std::uint64_t> next_task_id{1};

// The fault a finished task reports, if any; read under the set's lock. A task the set
// cancelled that ended on the cancellation reports nothing.
std::optional<std::exception_ptr> fault_of(const TaskEntry& entry) {
  if (!entry.outcome) return std::nullopt;
  if (entry.cancel_requested) {
    try {
      std::rethrow_exception(entry.outcome);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) return std::nullopt;
    } catch (...) {
    }
  }
  return entry.outcome;
}

// Marks the unfinished entries cancelled, under the set's lock, and answers them with
// their strands.
using Cancellations = std::vector<std::pair<std::shared_ptr<TaskEntry>,
                                            asio::strand<asio::any_io_executor>>>;
Cancellations mark_cancelled(const Entries& entries) {
  Cancellations out;
  for (const auto& entry : entries) {
    if (entry->finished) continue;
    entry->cancel_requested = true;
    out.emplace_back(entry, *entry->strand);
  }
  return out;
}

// The signal is emitted on the task's own strand, where its handlers run; the posted
// function keeps the entry (and so the signal the task is bound to) alive until it ran.
void request_cancel(Cancellations cancellations) {
  for (auto& [entry, strand] : cancellations)
    asio::post(strand, [entry] { entry->cancel.emit(asio::cancellation_type::terminal); });
}

// The completion of a spawned task. It has no associated executor of its own, so it runs
// on the task's strand and co_spawn's cancellation hook holds no executor: the entry's
// signal never keeps the task's context referenced.
struct TaskCompletion {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return entry->cancel.slot(); }

  void operator()(std::exception_ptr outcome) {
    {
      std::lock_guard lock(state->mutex);
      entry->finished = true;
      entry->outcome = std::move(outcome);
      entry->strand.reset();
    }
    state->finished_events.advance();
  }

  std::shared_ptr<TaskSetState> state;
  std::shared_ptr<TaskEntry> entry;
};

bool all_finished(TaskSetState& state, const Entries& entries) {
  std::lock_guard lock(state.mutex);
  return std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e->finished; });
}

asio::awaitable<void> wait_all_finished(std::shared_ptr<TaskSetState> state, Entries entries) {
  for (;;) {
    const std::uint64_t seen = state->finished_events.epoch();
    if (all_finished(*state, entries)) co_return;
    co_await state->finished_events.async_wait_past(seen);
  }
}

// Runs on a strand of its own, so the deadline timer and the wait it races are
// serialised whatever executor the caller of join() runs on.
asio::awaitable<void> join_on_strand(std::shared_ptr<TaskSetState> state,
                                     std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  Entries taken;
  {
    std::lock_guard lock(state->mutex);
    taken.swap(state->tasks);
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto woke = co_await (wait_all_finished(state, taken) || timer.async_wait(asio::use_awaitable));
  if (woke.index() == 1) {
    Cancellations overran;
    {
      std::lock_guard lock(state->mutex);
      overran = mark_cancelled(taken);
    }
    request_cancel(std::move(overran));
    // A task that does not heed its cancellation (it waits on work that cannot be
    // cancelled) is left behind after a short grace, so the join stays bounded.
    asio::steady_timer grace(co_await asio::this_coro::executor, TaskSet::kCancelGrace);
    co_await (wait_all_finished(state, taken) || grace.async_wait(asio::use_awaitable));
  }

  std::vector<std::exception_ptr> faults;
  {
    std::lock_guard lock(state->mutex);
    for (const auto& entry : taken)
      if (entry->finished)
        if (auto fault = fault_of(*entry)) faults.push_back(std::move(*fault));
  }
  for (auto& fault : faults) state->sink(std::move(fault));
}

}  // namespace

TaskSet::TaskSet(JobFaultSink record_job_fault)
    : state_(std::make_shared<TaskSetState>(std::move(record_job_fault))) {}

TaskSet::~TaskSet() {
  Cancellations running;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    running = mark_cancelled(state_->tasks);
  }
  request_cancel(std::move(running));
}

std::optional<std::uint64_t> TaskSet::spawn(const asio::any_io_executor& executor,
                                            asio::awaitable<void> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;

  Entries reaped;
  std::erase_if(state_->tasks, [&](const std::shared_ptr<TaskEntry>& entry) {
    if (!entry->finished) return false;
    reaped.push_back(entry);
    return true;
  });
  for (const auto& entry : reaped)
    if (auto fault = fault_of(*entry)) state_->sink(std::move(*fault));

  auto entry = std::make_shared<TaskEntry>(next_task_id.fetch_add(1),
                                           asio::make_strand(executor));
  state_->tasks.push_back(entry);
  // The task starts by a post to its new strand, never inline, so its completion cannot
  // run while this lock is held.
  asio::co_spawn(*entry->strand, std::move(task), TaskCompletion{state_, entry});
  return entry->id;
}

void TaskSet::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

asio::awaitable<void> TaskSet::join(std::chrono::milliseconds deadline) {
  auto state = state_;  // the set itself may go while the join waits
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, join_on_strand(state, deadline), asio::use_awaitable);
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace ovik_kl::engine
