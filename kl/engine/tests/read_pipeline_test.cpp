// The read pipeline over the real engine lock: fake stages whose calls wait on a timer
// with a scripted delay, a counting wrapper around `Engine::engine_lock_run` that
// records how deep the lock is held, and the order of every build and apply.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/read/read_pipeline.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

namespace asio = boost::asio;
using ovik_kl::testing::TempDir;
using std::chrono::milliseconds;

// An engine over a fresh ledger in a temp folder, with no surface: the pipeline needs
// only the lock.
struct OpenEngine : engine::testing::TestEngine {
  OpenEngine() : TestEngine(engine::testing::TestEngineOptions().without_surface()) {}
};

// What one (stage, batch) does when its turn comes. By default: an input, a 1 ms call
// that answers, an apply that succeeds.
struct Behaviour {
  milliseconds delay{1};
  std::optional<std::string> build_error;
  bool no_input = false;
  bool build_throws = false;
  std::optional<std::string> call_failure;
  std::optional<std::string> apply_error;
};

struct Recorder {
  std::map<std::pair<std::size_t, std::size_t>, Behaviour> script;
  std::vector<std::string> steps;                          // "B s.b" and "A s.b" in order
  std::vector<std::vector<std::string>> applies;           // per stage: what each apply received
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // (stage, batch) in the order calls ended
  int lock_depth = 0;
  int lock_peak = 0;
  std::size_t lock_holds = 0;
  int in_flight = 0;
  int in_flight_peak = 0;
  bool lock_held_in_call = false;

  Behaviour behaviour(std::size_t stage, std::size_t batch) const {
    auto found = script.find({stage, batch});
    return found == script.end() ? Behaviour{} : found->second;
  }
  std::size_t index_of(const std::string& step) const {
    auto found = std::find(steps.begin(), steps.end(), step);
    return found == steps.end() ? steps.size() : static_cast<std::size_t>(found - steps.begin());
  }
};

std::string tag(std::size_t stage, std::size_t batch) { return std::to_string(stage) + "." + std::to_string(batch); }

// The engine's own lock handle, counting each hold. `skip` names the 1-based hold whose
// closure is not run (a deliberately broken handle).
LockHandle counting_lock(std::shared_ptr<engine::Engine> engine, Recorder& recorder, std::size_t skip = 0) {
  return [engine = std::move(engine), &recorder, skip](const std::function<void(core::KlRuntime&)>& closure) {
    const std::size_t hold = ++recorder.lock_holds;
    if (hold == skip) return;
    engine->engine_lock_run([&](core::KlRuntime& runtime) {
      recorder.lock_peak = std::max(recorder.lock_peak, ++recorder.lock_depth);
      closure(runtime);
      --recorder.lock_depth;
    });
  };
}

asio::awaitable<CallOutcome> fake_call(Recorder* recorder, std::size_t stage, std::size_t batch, std::string input) {
  const Behaviour behaviour = recorder->behaviour(stage, batch);
  recorder->in_flight_peak = std::max(recorder->in_flight_peak, ++recorder->in_flight);
  if (recorder->lock_depth != 0) recorder->lock_held_in_call = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, behaviour.delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (recorder->lock_depth != 0) recorder->lock_held_in_call = true;
  --recorder->in_flight;
  recorder->calls.emplace_back(stage, batch);
  if (behaviour.call_failure) co_return std::unexpected(*behaviour.call_failure);
  co_return PipelineAnswer(input + "->answer");
}

PipelineStage fake_stage(Recorder& recorder, std::size_t stage, bool ordered) {
  PipelineStage built;
  built.name = "stage " + std::to_string(stage);
  built.ordered = ordered;
  built.build = [&recorder, stage](core::KlRuntime&, std::size_t batch) -> PipelineStage::Build::result_type {
    recorder.steps.push_back("B " + tag(stage, batch));
    const Behaviour behaviour = recorder.behaviour(stage, batch);
    if (behaviour.build_throws) throw InternalFault("a broken build");
    if (behaviour.build_error) return std::unexpected(*behaviour.build_error);
    if (behaviour.no_input) return std::optional<PipelineInput>();
    return std::optional<PipelineInput>(PipelineInput(std::string("in ") + tag(stage, batch)));
  };
  built.call = [&recorder, stage](const PipelineInput& input, std::size_t batch) {
    return fake_call(&recorder, stage, batch, std::any_cast<std::string>(input));
  };
  built.apply = [&recorder, stage](core::KlRuntime&, std::size_t batch, std::optional<PipelineInput> input,
                                   std::optional<CallOutcome> outcome) -> std::expected<void, std::string> {
    recorder.steps.push_back("A " + tag(stage, batch));
    std::string seen = input ? std::any_cast<std::string>(*input) : "no input";
    if (!outcome) {
      seen += " | no call";
    } else if (*outcome) {
      seen += " | " + std::any_cast<std::string>(**outcome);
    } else {
      seen += " | failed: " + outcome->error();
    }
    if (recorder.applies.size() <= stage) recorder.applies.resize(stage + 1);
    recorder.applies[stage].push_back(seen);
    const Behaviour behaviour = recorder.behaviour(stage, batch);
    if (behaviour.apply_error) return std::unexpected(*behaviour.apply_error);
    return {};
  };
  return built;
}

// Three stages, only the last ordered.
std::vector<PipelineStage> three_stages(Recorder& recorder) {
  return {fake_stage(recorder, 0, false), fake_stage(recorder, 1, false), fake_stage(recorder, 2, true)};
}

std::vector<std::string> answered_applies(std::size_t stage, std::size_t batches) {
  std::vector<std::string> expected;
  for (std::size_t b = 0; b < batches; ++b) {
    expected.push_back("in " + tag(stage, b) + " | in " + tag(stage, b) + "->answer");
  }
  return expected;
}

struct RunEnd {
  bool ended = false;
  std::exception_ptr fault;
  std::optional<std::string> error;
};

asio::awaitable<void> run_to_end(ReadPipeline* pipeline, std::size_t workers, RunEnd* end) {
  try {
    co_await pipeline_run(*pipeline, workers);
  } catch (...) {
    end->fault = std::current_exception();
  }
  end->ended = true;
}

// `pipeline_run` on a fresh io_context after the first step has been taken. The time
// limit only stops a hung run from hanging the suite; `ended` tells whether it returned.
RunEnd run_pipeline(ReadPipeline& pipeline, std::size_t workers) {
  RunEnd end;
  asio::io_context io;
  asio::co_spawn(io, run_to_end(&pipeline, workers, &end), [](std::exception_ptr) {});
  io.run_for(std::chrono::seconds(30));
  end.error = take_first_error(pipeline);
  return end;
}

RunEnd step_and_run(ReadPipeline& pipeline, std::size_t workers) {
  pipeline_step(pipeline, std::nullopt);
  return run_pipeline(pipeline, workers);
}

TEST(ReadPipeline, OverlapsCallsWhileStepsRunAloneAndInOrder) {
  OpenEngine opened;
  Recorder recorder;
  // Batch 1's first call is slow, so batch 2's answer arrives first and must wait.
  recorder.script[{0, 1}].delay = milliseconds(100);
  ReadPipeline pipeline(counting_lock(opened.engine, recorder), 5, three_stages(recorder));
  RunEnd end = step_and_run(pipeline, 2);

  ASSERT_TRUE(end.ended);
  EXPECT_FALSE(end.fault);
  EXPECT_EQ(end.error, std::nullopt);
  for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(recorder.applies.at(s), answered_applies(s, 5)) << "stage " << s;
  const auto finished = [&](std::size_t batch) {
    return std::find(recorder.calls.begin(), recorder.calls.end(), std::pair<std::size_t, std::size_t>{0, batch});
  };
  EXPECT_LT(finished(2), finished(1)) << "the scenario needs batch 2 answered before batch 1";
  for (std::size_t b = 0; b < 5; ++b) {
    for (std::size_t s = 1; s < 3; ++s) {
      EXPECT_GT(recorder.index_of("B " + tag(s, b)), recorder.index_of("A " + tag(s - 1, b))) << tag(s, b);
    }
    if (b > 0) {
      EXPECT_GT(recorder.index_of("B " + tag(2, b)), recorder.index_of("A " + tag(2, b - 1))) << b;
    }
  }
  EXPECT_EQ(recorder.calls.size(), 15u);
  EXPECT_EQ(recorder.in_flight_peak, 2);
  EXPECT_EQ(recorder.lock_peak, 1);
  EXPECT_EQ(recorder.lock_holds, 30u);  // one hold per build and per apply
  EXPECT_FALSE(recorder.lock_held_in_call);
}

// One worker makes the pick order visible: queued input of a later stage goes first, and
// within a stage input goes in build order. The worker looks for its next input as soon
// as it has posted an answer, before the step loop has applied it, so after the first
// answer it takes batch 1 of stage 0 while stage 1 has nothing queued yet.
TEST(ReadPipeline, WorkersTakeLaterStagesFirstAndEachStageInBuildOrder) {
  OpenEngine opened;
  Recorder recorder;
  ReadPipeline pipeline(counting_lock(opened.engine, recorder), 3, three_stages(recorder));
  RunEnd end = step_and_run(pipeline, 1);

  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.error, std::nullopt);
  using Call = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {0, 2}, {2, 1}, {1, 2}, {2, 2}}));
}

TEST(ReadPipeline, RunsWithoutCallsWhenThereIsNothingToAsk) {
  struct Case {
    const char* name;
    std::size_t batches;
  };
  for (const Case& c : {Case{"no batches", 0}, Case{"no input for any batch", 4}}) {
    OpenEngine opened;
    Recorder recorder;
    for (std::size_t s = 0; s < 3; ++s) {
      for (std::size_t b = 0; b < c.batches; ++b) recorder.script[{s, b}].no_input = true;
    }
    ReadPipeline pipeline(counting_lock(opened.engine, recorder), c.batches, three_stages(recorder));
    pipeline_step(pipeline, std::nullopt);
    // Everything happened inside the first step.
    EXPECT_TRUE(pipeline_finished(pipeline)) << c.name;
    std::vector<std::vector<std::string>> expected;
    if (c.batches > 0) expected.assign(3, std::vector<std::string>(c.batches, "no input | no call"));
    EXPECT_EQ(recorder.applies, expected) << c.name;

    RunEnd end = run_pipeline(pipeline, 3);
    EXPECT_TRUE(end.ended) << c.name;
    EXPECT_EQ(end.error, std::nullopt) << c.name;
    EXPECT_TRUE(recorder.calls.empty()) << c.name;
  }
}

TEST(ReadPipeline, BuildErrorEndsTheRunBeforeAnyCall) {
  OpenEngine opened;
  Recorder recorder;
  recorder.script[{0, 2}].build_error = "boom";
  ReadPipeline pipeline(counting_lock(opened.engine, recorder), 5, three_stages(recorder));
  RunEnd end = step_and_run(pipeline, 2);

  ASSERT_TRUE(end.ended);  // every worker ended
  EXPECT_EQ(end.error, std::optional<std::string>("boom"));
  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"B 0.0", "B 0.1", "B 0.2"}));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(recorder.applies.empty());
}

TEST(ReadPipeline, FailedCallReachesItsApplyAndLaterBatchesContinue) {
  OpenEngine opened;
  Recorder recorder;
  recorder.script[{1, 1}].call_failure = "the model did not answer";
  ReadPipeline pipeline(counting_lock(opened.engine, recorder), 5, three_stages(recorder));
  RunEnd end = step_and_run(pipeline, 2);

  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.error, std::nullopt);
  std::vector<std::string> stage1 = answered_applies(1, 5);
  stage1[1] = "in 1.1 | failed: the model did not answer";
  EXPECT_EQ(recorder.applies.at(0), answered_applies(0, 5));
  EXPECT_EQ(recorder.applies.at(1), stage1);
  EXPECT_EQ(recorder.applies.at(2), answered_applies(2, 5));
}

TEST(ReadPipeline, OnlyTheFirstErrorIsReturned) {
  OpenEngine opened;
  Recorder recorder;
  recorder.script[{0, 0}].apply_error = "first";
  recorder.script[{0, 1}].apply_error = "second";
  recorder.script[{0, 1}].delay = milliseconds(20);
  ReadPipeline pipeline(counting_lock(opened.engine, recorder), 2, {fake_stage(recorder, 0, false)});
  RunEnd end = step_and_run(pipeline, 2);

  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.error, std::optional<std::string>("first"));
  // Batch 1's call was already running: it finishes, and its answer is never applied.
  EXPECT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.applies, (std::vector<std::vector<std::string>>{{"in 0.0 | in 0.0->answer"}}));
  EXPECT_EQ(take_first_error(pipeline), std::nullopt);  // taking it left none
}

TEST(ReadPipeline, LockThatSkipsTheClosureStopsTheRun) {
  struct Case {
    std::size_t skipped_hold;
    bool no_input;
    const char* message;
  };
  // Holds 1-3 build stage 0's three batches; with no input, hold 4 is its first apply.
  for (const Case& c : {Case{1, false, "the lock ran the build"}, Case{4, true, "the lock ran the apply"}}) {
    OpenEngine opened;
    Recorder recorder;
    recorder.script[{0, 0}].no_input = c.no_input;
    ReadPipeline pipeline(counting_lock(opened.engine, recorder, c.skipped_hold), 3, three_stages(recorder));
    RunEnd end = step_and_run(pipeline, 2);
    EXPECT_TRUE(end.ended) << c.message;
    EXPECT_EQ(end.error, std::optional<std::string>(c.message));
    EXPECT_TRUE(recorder.calls.empty()) << c.message;
    EXPECT_TRUE(recorder.applies.empty()) << c.message;
  }
}

// The run's own cancellation (the task set's, when the engine's stop overruns its bound)
// cancels the calls in flight and ends every worker and the step loop: nothing is applied
// after it and the run ends in operation_aborted. The context is polled until nothing is
// left to run, so a run deaf to its cancellation shows as one that never ended.
TEST(ReadPipeline, CancellingTheRunCancelsTheCallsInFlightAndEndsEveryTask) {
  OpenEngine opened;
  Recorder recorder;
  for (std::size_t b = 0; b < 4; ++b) recorder.script[{0, b}].delay = std::chrono::hours(24);
  ReadPipeline pipeline(counting_lock(opened.engine, recorder), 4, three_stages(recorder));
  pipeline_step(pipeline, std::nullopt);
  RunEnd end;
  asio::io_context io;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, run_to_end(&pipeline, 2, &end),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  while (io.poll() > 0) {
  }
  ASSERT_EQ(recorder.in_flight, 2);
  ASSERT_FALSE(end.ended);

  cancel.emit(asio::cancellation_type::terminal);
  while (io.poll() > 0) {
  }
  ASSERT_TRUE(end.ended) << "the run never ended";
  ASSERT_TRUE(end.fault);
  try {
    std::rethrow_exception(end.fault);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "the run ended in another exception";
  }
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(recorder.applies.empty());
  EXPECT_EQ(take_first_error(pipeline), std::nullopt);
}

// An internal fault inside a step ends the joined task instead of leaving the workers
// waiting; it reaches the caller of the run, and the engine lock stays usable.
TEST(ReadPipeline, InternalFaultOfAStepEndsEveryWorkerAndReachesTheCaller) {
  OpenEngine opened;
  Recorder recorder;
  recorder.script[{1, 0}].build_throws = true;
  ReadPipeline pipeline(counting_lock(opened.engine, recorder), 3, three_stages(recorder));
  RunEnd end = step_and_run(pipeline, 4);

  ASSERT_TRUE(end.ended);
  ASSERT_TRUE(end.fault);
  try {
    std::rethrow_exception(end.fault);
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "a broken build");
  } catch (...) {
    ADD_FAILURE() << "the run ended in another exception";
  }
  bool ran = false;
  opened.engine->engine_lock_run([&](core::KlRuntime&) { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ovik_kl::d2
