#pragma once
// The read pipeline: a fixed list of stages run over an ordered list of batches, so that
// model calls for several batches and stages are in flight at once while every ledger
// step (a stage's build or apply) runs alone under the engine lock.
//
// The pipeline is generic. It knows batch indexes, stage indexes and opaque inputs and
// answers (`std::any`); the stages close over their own batch list and receive the batch
// index. A run:
//   ReadPipeline pipeline(lock, batch_count, stages);
//   pipeline_step(pipeline, std::nullopt);          // first builds, call-free applies
//   co_await pipeline_run(pipeline, slot_count);     // step loop + call workers, joined
//   auto error = take_first_error(pipeline);         // the read's failure text, if any
//
// Lock order: the step mutex, then the state mutex, then the engine lock (taken only
// through the lock handle, once per build or apply). The answer queue's mutex and the
// signals' own mutexes are taken alone or innermost. No lock is held while a call waits.

#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// Runs the closure it is given exactly once, with exclusive access to the runtime, while
/// it holds the engine lock (in the program: `Engine::engine_lock_run`).
using LockHandle = std::function<void(const std::function<void(core::KlRuntime&)>&)>;

/// A stage's model-call input and a call's answer: owned objects that only the stage's
/// own call and apply understand. A stage that needs a move-only value stores a
/// `std::shared_ptr` to it.
using PipelineInput = std::any;
using PipelineAnswer = std::any;
/// What a call gives: the answer, or the text of its failure.
using CallOutcome = std::expected<PipelineAnswer, std::string>;

struct PipelineStage {
  /// Under the engine lock: the input for one batch, no input (nothing to ask for that
  /// batch), or an error text that ends the run.
  using Build = std::function<std::expected<std::optional<PipelineInput>, std::string>(core::KlRuntime&,
                                                                                       std::size_t batch)>;
  /// With no lock held: asks the model for one input. It must be truly asynchronous (a
  /// blocking call serialises every worker). Keep it a plain callable that returns the
  /// task of a free coroutine function taking its values as arguments: a capturing
  /// lambda coroutine stored here dies before its frame on GCC 12.
  using Call = std::function<boost::asio::awaitable<CallOutcome>(const PipelineInput& input, std::size_t batch)>;
  /// Under the engine lock and in batch order: writes what the outcome gives for one
  /// batch. `input` and `outcome` are none when the build asked for no call.
  using Apply = std::function<std::expected<void, std::string>(core::KlRuntime&, std::size_t batch,
                                                               std::optional<PipelineInput> input,
                                                               std::optional<CallOutcome> outcome)>;

  std::string name;  // carried for the stage's owner; the pipeline does not read it
  Build build;
  Call call;
  Apply apply;
  /// Builds batch b only after this stage's own answer for batch b-1 was applied.
  bool ordered = false;
};

/// What a call worker posts to the step loop.
struct StageAnswer {
  CallOutcome outcome;
  PipelineInput input;  // handed back so that the apply receives it
  std::size_t stage = 0;
  std::size_t batch = 0;
};

/// Wakes every waiter registered before the wake and keeps nothing for later ones. A
/// waiter registers before it looks at what it waits for, so that a wake given between
/// the look and the wait is not lost.
class WorkSignal {
 public:
  using Ticket = std::uint64_t;
  Ticket register_waiter();
  /// Completes at once when a wake came after `ticket` was taken.
  boost::asio::awaitable<void> wait(Ticket ticket);
  void notify_waiters();

 private:
  std::mutex mutex_;
  Ticket generation_ = 0;
  std::vector<std::move_only_function<void()>> waiters_;
};

/// Wakes one waiter; a wake given while nobody waits is kept (one permit) for the next
/// wait, so its waiter needs no registration.
class AnswerSignal {
 public:
  boost::asio::awaitable<void> wait();
  void notify_one();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

/// The shared state of one run; the step loop and every call worker hold it by
/// reference, so it must outlive `pipeline_run`.
struct ReadPipeline {
  struct QueuedInput {
    PipelineInput input;
    std::size_t batch = 0;
  };
  struct AnswerEntry {
    std::optional<PipelineInput> input;   // none: the build asked for no call
    std::optional<CallOutcome> outcome;   // none: no call was made
  };

  /// Needs at least one stage, each with its build, call and apply.
  ReadPipeline(LockHandle lock, std::size_t batch_count, std::vector<PipelineStage> stages);
  ReadPipeline(const ReadPipeline&) = delete;
  ReadPipeline& operator=(const ReadPipeline&) = delete;

  const LockHandle lock;
  const std::size_t batch_count;
  const std::vector<PipelineStage> stages;

  std::mutex step_mutex;  // held for the whole of every `pipeline_step`

  std::mutex state_mutex;  // guards everything down to `faulted`
  std::vector<std::uint64_t> applied;     // per stage: batches applied, so the next to apply
  std::vector<std::uint64_t> next_build;  // per stage: the next batch to build
  std::vector<std::deque<QueuedInput>> queue;                    // per stage: built, not yet called
  std::vector<std::map<std::size_t, AnswerEntry>> answers;       // per stage: waiting for their turn
  std::optional<std::string> first_error;
  /// A task of the run ended in an exception; `pipeline_run` rethrows it once all ended.
  bool faulted = false;
  /// The run was cancelled; its tasks end at their next look.
  bool cancelled = false;

  WorkSignal work;  // wakes call workers waiting for input

  std::mutex answer_mutex;  // guards `answer_queue`
  std::deque<StageAnswer> answer_queue;
  AnswerSignal answer_signal;  // wakes the step loop
};

/// The next queued input a worker should call: later stages first, within a stage in
/// build order.
struct NextInput {
  std::size_t stage = 0;
  PipelineInput input;
  std::size_t batch = 0;
};

/// Stores `answer` (if any), advances every stage as far as it can go, records the first
/// error and wakes the waiting call workers.
void pipeline_step(ReadPipeline& pipeline, std::optional<StageAnswer> answer);

/// Advances stage `stage` (and, after each of its applies, the stages behind it). Only
/// with the step mutex and the state mutex held.
std::optional<std::string> read_locked(ReadPipeline& pipeline, std::size_t stage);

/// Runs the step loop and max(1, `workers`) call workers as one joined task on a strand
/// of the caller's executor; returns when all of them have ended. An exception of any of
/// them (an internal fault of a build, apply or call) finishes the run and is rethrown
/// here after the others ended. Cancelling the awaiting task finishes the run and cancels
/// the calls in flight; it throws operation_aborted once every task ended.
boost::asio::awaitable<void> pipeline_run(ReadPipeline& pipeline, std::size_t workers);

/// One call worker: takes queued input, calls it with no lock held, posts the answer.
/// It never builds or applies.
boost::asio::awaitable<void> pipeline_call_worker(ReadPipeline& pipeline);

/// Under the state mutex: pops the front of the last stage's queue that is not empty;
/// none when every queue is empty or the run is finished.
std::optional<NextInput> pipeline_next_input(ReadPipeline& pipeline);

/// Under the state mutex: the last stage applied every batch, or an error is recorded.
bool pipeline_finished(ReadPipeline& pipeline);

/// Under the state mutex: takes the first error out, leaving none.
std::optional<std::string> take_first_error(ReadPipeline& pipeline);

}  // namespace ovik_kl::d2
