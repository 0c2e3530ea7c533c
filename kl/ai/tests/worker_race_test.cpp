// The attempt's answer raced against the engine's stop and against the attempt's own
// deadline at every moment a single thread can order them: the answer comes after a given
// number of executor turns, and the stop or the deadline after another, swept over a grid.
// Each call runs on a context of its own, polled until it ends or nothing is left to run,
// so a call that waits for good shows as one that never ended, not as a slow test.

#include "kl/ai/worker.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/tests/support/memory_file_system.hpp"
#include "kl/core/tests/support/test_runtime.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::ai {
namespace {

namespace asio = boost::asio;

// The answer after 0 .. 39 turns; the stop or the deadline at every turn from the call's
// start to well past the answer's rows (an attempt takes about ten turns beside its
// answer's own), 1,780 calls for each.
constexpr std::size_t kAnswerTurns = 40;
constexpr std::size_t kTurnsPastTheAnswer = 25;

asio::awaitable<void> give_turns(std::size_t turns) {
  for (std::size_t turn = 0; turn < turns; ++turn) co_await asio::post(asio::use_awaitable);
}

// A deadline that passes after a number of turns, whatever its milliseconds.
class TurnsSleeper final : public Sleeper {
 public:
  explicit TurnsSleeper(std::size_t turns) : turns_(turns) {}
  asio::awaitable<void> sleep(std::uint64_t) override { co_await give_turns(turns_); }

 private:
  std::size_t turns_;
};

asio::awaitable<void> raise_after(std::size_t turns, engine::WatchSender* stop) {
  co_await give_turns(turns);
  stop->raise();
}

// Runs the context's ready work until there is none left; the call's result, or none
// when it was still waiting then (nothing could wake it any more).
std::optional<WorkerResult> run_until_idle(asio::io_context& context, asio::awaitable<WorkerResult> call) {
  std::optional<WorkerResult> result;
  asio::co_spawn(context, std::move(call), [&](std::exception_ptr fault, WorkerResult answer) {
    if (fault) std::rethrow_exception(fault);
    result.emplace(std::move(answer));
  });
  while (context.poll() > 0) {
  }
  return result;
}

// A runtime over a ledger in memory: the sweep writes thousands of rows and syncs none
// of them to a disk.
std::unique_ptr<core::KlRuntime> memory_runtime() {
  core::BootOptions options;
  options.empty_start = true;
  options.clock = [] { return ovik_kl::testing::kTestNow; };
  options.file_ops = std::make_shared<ovik_kl::testing::MemoryFileSystem>();
  auto booted = core::boot("/kl", options, false);
  if (!booted) throw std::runtime_error("boot: " + booted.error().display());
  return std::move(*booted);
}

enum class CutOff { stop, deadline };

class WorkerRace : public ::testing::TestWithParam<CutOff> {
 protected:
  WorkerCall race_call() {
    return WorkerCall{std::nullopt, std::nullopt, "sys", "user text",
                      build_model_call_request("d2-test-stage", "intent-race", "d2.test-op", {})};
  }

  // Whether the ledger holds the attempt's answer read (the rows of an abandoned attempt
  // record no read answer).
  bool answer_recorded(std::size_t before) {
    const auto& all = runtime_->log->rows();
    const std::vector<core::fsl::SharedRow> rows(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return std::any_of(rows.begin(), rows.end(),
                       [](const auto& row) { return core::fsl::row_field_text(*row, "parse_status") == "ok"; });
  }

  std::unique_ptr<core::KlRuntime> runtime_ = memory_runtime();
};

TEST_P(WorkerRace, TheAnswerIsNeverLostToTheCutOffAndTheCallAlwaysEnds) {
  const CutOff cut_off = GetParam();
  std::vector<std::string> faults;
  std::size_t answered = 0;
  std::size_t cut = 0;
  std::size_t calls = 0;
  for (std::size_t answer_turns = 0; answer_turns < kAnswerTurns; ++answer_turns) {
    // A fresh ledger now and then keeps the in-memory file small.
    runtime_ = memory_runtime();
    for (std::size_t cut_turns = 0; cut_turns < answer_turns + kTurnsPastTheAnswer; ++cut_turns) {
      auto client = std::make_shared<testing::ScriptedClient>();
      client->push({raw_response_record(200, testing::chat_answer("fine")), {}, false, answer_turns});
      auto host = std::make_shared<testing::TestHost>(*runtime_);
      engine::WatchSender stop;
      WorkerOptions options;
      options.attempts = 1;
      if (cut_off == CutOff::stop) {
        host->stop_with(stop.subscribe());
      } else {
        options.deadline_sleeper = std::make_shared<TurnsSleeper>(cut_turns);
      }
      const WorkerConfig config = WorkerConfig::make("openai", "m", client, options);
      const std::size_t before = runtime_->log->rows().size();

      asio::io_context context;
      if (cut_off == CutOff::stop) asio::co_spawn(context, raise_after(cut_turns, &stop), asio::detached);
      std::optional<WorkerResult> result = run_until_idle(context, run_model_call(race_call(), config, host));
      ++calls;

      const std::string at = fmt::format("answer after {} turns, {} after {}", answer_turns,
                                         cut_off == CutOff::stop ? "stop" : "deadline", cut_turns);
      if (!result) {
        faults.push_back(at + ": the call never ended");
        continue;
      }
      // A stop before the request leaves none.
      if (client->requests().size() > 1) faults.push_back(at + ": more than one request");
      if (result->has_value()) {
        ++answered;
        if ((*result)->text != "fine") faults.push_back(at + ": answered " + (*result)->text);
        if (cut_off == CutOff::deadline && !answer_recorded(before))
          faults.push_back(at + ": an answer that the ledger does not hold");
        continue;
      }
      ++cut;
      const std::string failure = fmt_ai_error(result->error());
      if (cut_off == CutOff::stop) {
        if (failure != kStoppedCall) faults.push_back(at + ": " + failure);
      } else {
        if (failure != "TimeoutError: d2 worker: call timed out after 65000 ms") faults.push_back(at + ": " + failure);
        // The answer was in and recorded before the attempt heard of the deadline: it is
        // the call's answer, never a time-out.
        if (answer_recorded(before)) faults.push_back(at + ": the recorded answer was lost to the deadline");
      }
    }
  }
  EXPECT_EQ(faults, std::vector<std::string>{}) << faults.size() << " of " << calls << " calls";
  // The grid reaches both sides of the race.
  EXPECT_GT(answered, 0u);
  EXPECT_GT(cut, 0u);
}

INSTANTIATE_TEST_SUITE_P(CutOffs, WorkerRace, ::testing::Values(CutOff::stop, CutOff::deadline),
                         [](const ::testing::TestParamInfo<CutOff>& info) {
                           return info.param == CutOff::stop ? "Stop" : "Deadline";
                         });

}  // namespace
}  // namespace ovik_kl::ai
