#include "kl/d2/read/read_pipeline.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kl/d2/read/batching.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {

namespace {

namespace asio = boost::asio;

// A parked waiter: resuming it posts the coroutine's handler to its own executor, so a
// wake never runs the waiter inside the waker's locks.
template <class Handler>
std::move_only_function<void()> parked(Handler handler) {
  return [handler = std::move(handler)]() mutable { asio::post(std::move(handler)); };
}

}  // namespace

// ---- signals ----

WorkSignal::Ticket WorkSignal::register_waiter() {
  std::lock_guard lock(mutex_);
  return generation_;
}

asio::awaitable<void> WorkSignal::wait(Ticket ticket) {
  // Named, so that no temporary callable sits inside the co_await expression.
  auto initiation = [this, ticket](auto handler) {
    std::unique_lock lock(mutex_);
    if (generation_ != ticket) {
      lock.unlock();
      asio::post(std::move(handler));
      return;
    }
    waiters_.push_back(parked(std::move(handler)));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  co_await std::move(waiting);
}

void WorkSignal::notify_waiters() {
  std::vector<std::move_only_function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& wake : woken) wake();
}

asio::awaitable<void> AnswerSignal::wait() {
  auto initiation = [this](auto handler) {
    std::unique_lock lock(mutex_);
    if (permit_) {
      permit_ = false;
      lock.unlock();
      asio::post(std::move(handler));
      return;
    }
    waiters_.push_back(parked(std::move(handler)));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  co_await std::move(waiting);
}

void AnswerSignal::notify_one() {
  std::move_only_function<void()> woken;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    woken = std::move(waiters_.front());
    waiters_.pop_front();
  }
  woken();
}

// ---- the pipeline ----

ReadPipeline::ReadPipeline(LockHandle lock_handle, std::size_t batches, std::vector<PipelineStage> stage_list)
    : lock(std::move(lock_handle)),
      batch_count(batches),
      stages(std::move(stage_list)),
      applied(stages.size(), 0),
      next_build(stages.size(), 0),
      queue(stages.size()),
      answers(stages.size()) {
  if (!lock) throw InternalFault("the read pipeline needs a lock handle");
  if (stages.empty()) throw InternalFault("the read pipeline needs at least one stage");
  for (const PipelineStage& stage : stages) {
    if (!stage.build || !stage.call || !stage.apply) {
      throw InternalFault("the read pipeline's stage \"" + stage.name + "\" lacks its build, call or apply");
    }
  }
}

namespace {

using BuildResult = std::expected<std::optional<PipelineInput>, std::string>;
using ApplyResult = std::expected<void, std::string>;

// The handle promises to run the closure exactly once; one that returned without running
// it would leave the step's result unset, and the run stops rather than guess.
BuildResult locked_build(ReadPipeline& pipeline, std::size_t stage, std::size_t batch) {
  std::optional<BuildResult> result;
  const std::function<void(core::KlRuntime&)> closure = [&](core::KlRuntime& runtime) {
    result.emplace(pipeline.stages[stage].build(runtime, batch));
  };
  pipeline.lock(closure);
  if (!result) return std::unexpected(std::string("the lock ran the build"));
  return std::move(*result);
}

ApplyResult locked_apply(ReadPipeline& pipeline, std::size_t stage, std::size_t batch,
                         ReadPipeline::AnswerEntry entry) {
  std::optional<ApplyResult> result;
  const std::function<void(core::KlRuntime&)> closure = [&](core::KlRuntime& runtime) {
    result.emplace(pipeline.stages[stage].apply(runtime, batch, std::move(entry.input), std::move(entry.outcome)));
  };
  pipeline.lock(closure);
  if (!result) return std::unexpected(std::string("the lock ran the apply"));
  return *result;
}

bool finished_locked(const ReadPipeline& pipeline) {
  return pipeline.first_error.has_value() || pipeline.faulted || pipeline.cancelled ||
         pipeline.applied.back() >= pipeline.batch_count;
}

}  // namespace

std::optional<std::string> read_locked(ReadPipeline& pipeline, std::size_t s) {
  if (pipeline.first_error || pipeline.faulted || pipeline.cancelled || s >= pipeline.stages.size()) return std::nullopt;
  const std::uint64_t n = pipeline.batch_count;
  const bool ordered = pipeline.stages[s].ordered;
  for (;;) {
    // Build every batch this stage may build now: the stage before has applied it, and
    // an ordered stage has applied its own previous batch.
    while (pipeline.next_build[s] < n) {
      const std::uint64_t b = pipeline.next_build[s];
      if (s > 0 && b >= pipeline.applied[s - 1]) break;
      if (ordered && pipeline.applied[s] != b) break;
      pipeline.next_build[s] = b + 1;
      BuildResult built = locked_build(pipeline, s, b);
      if (!built) return std::move(built.error());
      if (built->has_value()) {
        pipeline.queue[s].push_back({std::move(**built), b});
        pipeline.work.notify_waiters();
      } else {
        pipeline.answers[s].insert_or_assign(b, ReadPipeline::AnswerEntry{});
      }
    }
    // Apply the next batch in order, if its answer is here; an early answer waits.
    auto next = pipeline.answers[s].find(pipeline.applied[s]);
    if (next == pipeline.answers[s].end()) return std::nullopt;
    const std::uint64_t b = next->first;
    ReadPipeline::AnswerEntry entry = std::move(next->second);
    pipeline.answers[s].erase(next);
    ApplyResult applied = locked_apply(pipeline, s, b, std::move(entry));
    if (!applied) return std::move(applied.error());
    pipeline.applied[s] = b + 1;
    if (auto later = read_locked(pipeline, s + 1)) return later;
    // The apply may have unblocked this stage's own builds (ordered) or its next apply.
  }
}

void pipeline_step(ReadPipeline& pipeline, std::optional<StageAnswer> answer) {
  {
    std::lock_guard step(pipeline.step_mutex);
    std::lock_guard state(pipeline.state_mutex);
    if (answer) {
      if (answer->stage >= pipeline.stages.size() || answer->batch >= pipeline.batch_count) {
        throw InternalFault("a read pipeline answer names no stage or batch of the run");
      }
      pipeline.answers[answer->stage].insert_or_assign(
          answer->batch, ReadPipeline::AnswerEntry{std::move(answer->input), std::move(answer->outcome)});
    }
    for (std::size_t s = 0; s < pipeline.stages.size(); ++s) {
      if (auto error = read_locked(pipeline, s)) {
        if (!pipeline.first_error) pipeline.first_error = std::move(*error);
        break;
      }
    }
  }
  pipeline.work.notify_waiters();
}

std::optional<NextInput> pipeline_next_input(ReadPipeline& pipeline) {
  std::lock_guard state(pipeline.state_mutex);
  // Queued input of a finished run (an error ended it) is never called.
  if (finished_locked(pipeline)) return std::nullopt;
  for (std::size_t s = pipeline.stages.size(); s-- > 0;) {
    auto& waiting = pipeline.queue[s];
    if (waiting.empty()) continue;
    NextInput next{s, std::move(waiting.front().input), waiting.front().batch};
    waiting.pop_front();
    return next;
  }
  return std::nullopt;
}

bool pipeline_finished(ReadPipeline& pipeline) {
  std::lock_guard state(pipeline.state_mutex);
  return finished_locked(pipeline);
}

std::optional<std::string> take_first_error(ReadPipeline& pipeline) {
  std::lock_guard state(pipeline.state_mutex);
  return std::exchange(pipeline.first_error, std::nullopt);
}

asio::awaitable<void> pipeline_call_worker(ReadPipeline& pipeline) {
  for (;;) {
    // Registered before both looks: whatever finishes the run or queues input wakes the
    // work signal afterwards, so this worker cannot sleep through it.
    const WorkSignal::Ticket ticket = pipeline.work.register_waiter();
    if (pipeline_finished(pipeline)) co_return;
    std::optional<NextInput> next = pipeline_next_input(pipeline);
    if (!next) {
      auto woken = pipeline.work.wait(ticket);
      co_await std::move(woken);
      continue;
    }
    const PipelineStage& stage = pipeline.stages[next->stage];
    auto call = stage.call(next->input, next->batch);
    CallOutcome outcome = co_await std::move(call);
    {
      std::lock_guard queued(pipeline.answer_mutex);
      pipeline.answer_queue.push_back(StageAnswer{std::move(outcome), std::move(next->input), next->stage, next->batch});
    }
    pipeline.answer_signal.notify_one();
  }
}

namespace {

asio::awaitable<void> pipeline_step_loop(ReadPipeline& pipeline) {
  for (;;) {
    std::optional<StageAnswer> answer;
    {
      std::lock_guard queued(pipeline.answer_mutex);
      if (!pipeline.answer_queue.empty()) {
        answer.emplace(std::move(pipeline.answer_queue.front()));
        pipeline.answer_queue.pop_front();
      }
    }
    if (answer) {
      pipeline_step(pipeline, std::move(answer));
      continue;
    }
    if (pipeline_finished(pipeline)) {
      pipeline.work.notify_waiters();
      co_return;
    }
    // A wake given since the queue was looked at is kept as the signal's permit.
    auto woken = pipeline.answer_signal.wait();
    co_await std::move(woken);
  }
}

// Ends the run for its tasks and wakes those that wait on the pipeline's signals, which
// no cancellation reaches: they end at their next look instead of waiting for work that
// will never come.
void finish_run(ReadPipeline& pipeline, bool& flag) {
  {
    std::lock_guard state(pipeline.state_mutex);
    flag = true;
  }
  pipeline.work.notify_waiters();
  pipeline.answer_signal.notify_one();
}

}  // namespace

asio::awaitable<void> pipeline_run(ReadPipeline& pipeline, std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  // The first exception of a task: set on the run's strand, read once every task ended.
  auto fault = std::make_shared<std::exception_ptr>();
  // No temporary shares a full expression with a co_await: GCC 12 may destroy it twice.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto tasks = JoinedTasks::make(executor, [&pipeline] { finish_run(pipeline, pipeline.cancelled); });
  auto ended = [fault, &pipeline](std::exception_ptr error) {
    if (!error) return;
    if (!*fault) *fault = error;
    finish_run(pipeline, pipeline.faulted);
  };
  auto joined = tasks->join([&pipeline, workers, tasks = tasks.get(), ended] {
    tasks->start(pipeline_step_loop(pipeline), ended);
    for (std::size_t i = 0; i < workers; ++i) tasks->start(pipeline_call_worker(pipeline), ended);
  });
  co_await std::move(joined);
  if (*fault) std::rethrow_exception(*fault);
}

}  // namespace ovik_kl::d2
