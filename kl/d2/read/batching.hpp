#pragma once
// The shared machinery of the follow-up work: the one bounded runner that hands many
// independent items to the model at once and gives the answers back in item order, the
// joined tasks it and the read pipeline run their lanes and workers as, the
// slot that keeps a read stage's detailed ledger-write error, the term-judge tallies the
// follow-ups add up, and the two fair waits of the door loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "kl/core/gate.hpp"
#include "kl/d2/text/term_candidates.hpp"
#include "kl/js/fault.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::d2 {

/// Tasks started on one strand and joined as one task. Each runs with a cancellation
/// signal of its own, so that a cancellation of the joining task reaches every task still
/// running, as it would reach a task awaited directly. The join waits for every task to
/// end, after a cancellation too (the tasks borrow their caller's state), and then throws
/// operation_aborted; so each task must heed its cancellation, and whatever wait of theirs
/// cannot be cancelled is woken by `on_cancel`.
class JoinedTasks : public std::enable_shared_from_this<JoinedTasks> {
 public:
  using Ended = std::function<void(std::exception_ptr)>;

  /// The tasks run on a strand of `executor`; `on_cancel` runs on it once, when the join
  /// is cancelled, before the tasks are.
  static std::shared_ptr<JoinedTasks> make(const boost::asio::any_io_executor& executor,
                                           std::function<void()> on_cancel = {});
  JoinedTasks(const JoinedTasks&) = delete;
  JoinedTasks& operator=(const JoinedTasks&) = delete;

  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  /// Starts `task`; `ended` runs on the strand once it ended, with what it threw. On the
  /// strand only: from `begin` of the join, or from a task or a function posted there.
  void start(boost::asio::awaitable<void> task, Ended ended);

  /// Runs `begin` on the strand (it starts the first tasks), then waits until no task
  /// runs. Awaited once.
  boost::asio::awaitable<void> join(std::function<void()> begin);

 private:
  struct Member {
    boost::asio::cancellation_signal cancel;
    bool running = true;
  };
  JoinedTasks(boost::asio::strand<boost::asio::any_io_executor> strand, std::function<void()> on_cancel)
      : strand_(std::move(strand)), on_cancel_(std::move(on_cancel)) {}
  static boost::asio::awaitable<void> join_on_strand(std::shared_ptr<JoinedTasks> self, std::function<void()> begin);
  void cancel_all();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::function<void()> on_cancel_;
  // Touched on the strand only; a list, so that a member's signal never moves.
  std::list<Member> members_;
  std::size_t running_ = 0;
  bool cancelled_ = false;
  engine::EventCount ended_;  // advanced whenever a task ends
};

namespace detail {

/// What the lanes of one bounded run share: the next index to start, how many there
/// are, and whether a task has thrown (then no further index is started). Only lanes of
/// the run touch it, and they take turns on one strand.
struct BoundedCursor {
  std::size_t next = 0;
  std::size_t count = 0;
  bool stopped = false;

  /// The next index to start, or none when every index started or a task threw.
  std::optional<std::size_t> take() {
    if (stopped || next >= count) return std::nullopt;
    return next++;
  }
};

/// Makes one lane: a task that starts the next index of the cursor each time its
/// previous one finished, until there is none.
using LaneMaker = std::function<boost::asio::awaitable<void>()>;

/// Runs the lanes of `cursor`, at most min(count, max(1, AI slot count)) at once; the
/// slot count is read once, when the run starts. The lanes run as joined tasks of the
/// awaiting task, serialised on a strand over its executor, so they take turns at their
/// waiting points and never run on two threads at once. The first lane runs at once; the
/// others are made only when a task first waits, so a run whose tasks never wait pays
/// for no more than one. A lane that throws stops the starting of further items; the
/// lanes under way finish and the first exception is rethrown once they have. Cancelling
/// the awaiting task stops the starting of items and cancels every lane under way; the
/// run throws operation_aborted once they all ended.
boost::asio::awaitable<void> run_lanes(std::shared_ptr<BoundedCursor> cursor, LaneMaker make_lane);

[[noreturn]] void throw_outside_slots(std::size_t index, std::size_t slots);

template <class Result>
class AnswerSlots {
 public:
  explicit AnswerSlots(std::size_t count) : slots_(count) {}

  void place(std::size_t index, Result answer) {
    if (index >= slots_.size()) throw_outside_slots(index, slots_.size());
    slots_[index].emplace(std::move(answer));
  }

  std::vector<Result> take() {
    std::vector<Result> answers;
    answers.reserve(slots_.size());
    for (std::optional<Result>& slot : slots_) {
      if (!slot) throw InternalFault("every index answered");
      answers.push_back(std::move(*slot));
    }
    return answers;
  }

 private:
  std::vector<std::optional<Result>> slots_;
};

template <class Items, class MakeTask>
struct BoundedRun {
  using Item = std::ranges::range_value_t<Items>;
  using Task = std::invoke_result_t<MakeTask&, std::size_t, const Item&>;
  using Result = typename Task::value_type;

  BoundedRun(const Items& run_items, MakeTask maker)
      : items(run_items), make_task(std::move(maker)), answers(std::ranges::size(run_items)) {}

  const Items& items;
  MakeTask make_task;
  AnswerSlots<Result> answers;
};

// One lane: each item's own task is awaited directly, so an item costs its task and no
// frame of the runner's.
template <class Run>
boost::asio::awaitable<void> bounded_lane(Run* run, std::shared_ptr<BoundedCursor> cursor) {
  while (std::optional<std::size_t> index = cursor->take()) {
    try {
      const auto& item = std::ranges::begin(run->items)[static_cast<std::ptrdiff_t>(*index)];
      auto answer = co_await run->make_task(*index, item);
      run->answers.place(*index, std::move(answer));
    } catch (...) {
      cursor->stopped = true;
      throw;
    }
  }
}

template <class Run>
boost::asio::awaitable<std::vector<typename Run::Result>> run_bounded_frame(std::shared_ptr<Run> run) {
  auto cursor = std::make_shared<BoundedCursor>();
  cursor->count = std::ranges::size(run->items);
  // Named, not built inside the co_await expression: GCC 12 may destroy a temporary of
  // that expression twice.
  LaneMaker make_lane = [raw = run.get(), cursor] { return bounded_lane(raw, cursor); };
  auto lanes = run_lanes(cursor, std::move(make_lane));
  co_await std::move(lanes);
  co_return run->answers.take();
}

}  // namespace detail

/// Runs one task per item, `make_task(index, item)` giving the item's task (an
/// awaitable of its answer; index counted from 0 in item order), with at most
/// min(n, max(1, AI slot count)) unfinished at once, and answers the tasks' answers in
/// item order, whatever order they finished in. No items: no task is made. The runner
/// itself never fails: a per-item failure belongs in that item's answer; an exception a
/// task throws (an internal fault) ends the run once the tasks under way have finished.
///
/// `items` is borrowed until the returned task completes. Not a coroutine itself, so a
/// lambda handed in inside the caller's co_await expression is moved into the run's
/// shared state and destroyed exactly once.
template <std::ranges::random_access_range Items, class MakeTask>
auto run_bounded(const Items& items, MakeTask make_task)
    -> boost::asio::awaitable<std::vector<typename detail::BoundedRun<Items, MakeTask>::Result>> {
  using Run = detail::BoundedRun<Items, MakeTask>;
  return detail::run_bounded_frame(std::make_shared<Run>(items, std::move(make_task)));
}

/// The follow-ups' and the backfill's name for the same runner.
template <std::ranges::random_access_range Items, class MakeTask>
auto run_batch(const Items& items, MakeTask make_task) {
  return run_bounded(items, std::move(make_task));
}

/// The detailed ledger-write error of a read's stages, kept so that the read can report
/// it after the stage pipeline failed with only its text. Shared by the stages of one
/// read; its lock is held only to swap or take the error.
class StageErrorSlot {
 public:
  /// The error a stage left, taken out of the slot.
  std::optional<core::GateError> take();
  bool holds() const;

 private:
  friend std::string set_stage_outcome(StageErrorSlot& slot, core::GateError error);
  mutable std::mutex mutex_;
  std::optional<core::GateError> error_;
};

/// Stores the error in the slot, replacing whatever it held, and answers its text:
/// "FSL write rejected: <reason>" for a gate rejection, the ledger's own text otherwise.
std::string set_stage_outcome(StageErrorSlot& slot, core::GateError error);

/// (program slug, wording): one word the term judge added to a program.
using AdoptedTerm = std::pair<std::string, std::string>;

/// What one pass of the project term judge did, owned by its caller and filled by every
/// call of the pass.
struct TermJudgeTally {
  std::vector<AdoptedTerm> adopted;
  /// The mailbox-wide form of words found to be another program's coined name; the
  /// follow-ups collect them from the per-program tallies, and a report never keeps them.
  std::vector<MailboxTermCandidate> handed_back;
  std::uint64_t asked = 0;
  std::uint64_t dropped = 0;
  std::uint64_t waiting = 0;
  std::uint64_t folded = 0;
  std::uint64_t suggestions_dropped = 0;
  /// Calls whose model answer arrived, usable or not.
  std::uint64_t answered_calls = 0;
  /// Calls that failed, and answers that held no terms list.
  std::uint64_t failed_calls = 0;
};

/// What the judge input task and the term passes of one follow-up pass did.
struct TermPassReport {
  std::vector<AdoptedTerm> adopted;
  std::uint64_t stop_verdicts = 0;
  std::uint64_t asked = 0;
  std::uint64_t dropped = 0;
  std::uint64_t waiting = 0;
  std::uint64_t terms_retired = 0;
  /// The programs judged; the term passes never move it, the links phase counts it for
  /// its log line.
  std::uint64_t programs = 0;
  std::uint64_t answered_calls = 0;
  std::uint64_t failed_calls = 0;
  std::uint64_t suggestions_considered = 0;
  std::uint64_t folded = 0;
  std::uint64_t suggestions_dropped = 0;

  bool operator==(const TermPassReport&) const = default;
};

/// Moves the tally's adopted entries to the end of the report's, adds its seven counts
/// into the counts of the same names and drops its handed-back words. The report's other
/// counts belong to their owners and stay as they are.
void absorb_tally(TermPassReport& report, TermJudgeTally tally);

/// What ended a fair wait: the watch was raised (`changed`) or its sender closed, the
/// notification's epoch moved past the one read before, or the due time passed.
enum class WaitOutcome : std::uint8_t { changed, closed, notified, elapsed };

/// The random start of a fair wait: given the number of sources, the index of the one
/// looked at first (uniform over 0 .. sources-1).
using WaitStartSource = std::function<std::size_t(std::size_t sources)>;

/// A start source drawing from its own generator seeded with `seed`: the same seed gives
/// the same sequence of starts.
WaitStartSource seeded_wait_start(std::uint32_t seed);

/// Waits for the first of: a change of `watch`, or `notification` moving past `seen`
/// (the epoch read before the caller read the state it waits on, so a wake sent in
/// between is seen). Yields to the executor first, then looks at the sources from a
/// random start, so a source that is always ready cannot starve the other; each wait
/// reports one source once. Without `start` the start comes from a generator of the
/// calling thread seeded from the system's random device. A task budget that a
/// scheduler would check before the poll has no counterpart here: the yield stands in
/// for it.
boost::asio::awaitable<WaitOutcome> wait_changed_or_notified(engine::WatchReceiver watch,
                                                             const engine::EventCount& notification,
                                                             std::uint64_t seen, WaitStartSource start = {});

/// The same over three sources, the third a timer that elapses at `due`.
boost::asio::awaitable<WaitOutcome> wait_changed_notified_or_timer(engine::WatchReceiver watch,
                                                                   const engine::EventCount& notification,
                                                                   std::uint64_t seen,
                                                                   std::chrono::steady_clock::time_point due,
                                                                   WaitStartSource start = {});

}  // namespace ovik_kl::d2
