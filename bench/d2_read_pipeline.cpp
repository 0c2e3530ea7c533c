// The read pipeline with a fake model of fixed latency (20 ms a call): 50 batches of 3
// stages, with 1, 4 and 16 call workers. Wall time should fall about as 1/W while the
// calls, not the ledger steps, are the bottleneck; with the last stage ordered (as the
// read runs it) its 50 calls are a chain of their own and bound the wall time from
// below at 50 x 20 ms. The counters give the engine-lock hold time of one build or
// apply.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bench_runtime.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/read/read_pipeline.hpp"

namespace {

namespace asio = boost::asio;
namespace d2 = ovik_kl::d2;
namespace core = ovik_kl::core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatches = 50;
constexpr std::size_t kStages = 3;
constexpr auto kModelLatency = std::chrono::milliseconds(20);

// The engine lock as the pipeline sees it: one mutex over the runtime, with the time of
// every hold summed.
struct TimedLock {
  core::KlRuntime* runtime = nullptr;
  std::mutex mutex;
  Clock::duration held{};
  Clock::duration longest{};
  std::size_t holds = 0;

  void run(const std::function<void(core::KlRuntime&)>& closure) {
    std::lock_guard lock(mutex);
    const auto start = Clock::now();
    closure(*runtime);
    const auto took = Clock::now() - start;
    held += took;
    longest = std::max(longest, took);
    ++holds;
  }
};

asio::awaitable<d2::CallOutcome> fake_model(std::size_t batch) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kModelLatency);
  co_await timer.async_wait(asio::use_awaitable);
  co_return d2::PipelineAnswer(batch);
}

std::vector<d2::PipelineStage> stages(bool last_ordered) {
  std::vector<d2::PipelineStage> list;
  for (std::size_t s = 0; s < kStages; ++s) {
    d2::PipelineStage stage;
    stage.name = "stage " + std::to_string(s);
    stage.ordered = last_ordered && s + 1 == kStages;
    // A build and an apply each read the ledger once, as the smallest real step would.
    stage.build = [](core::KlRuntime& runtime, std::size_t batch) -> d2::PipelineStage::Build::result_type {
      benchmark::DoNotOptimize(runtime.log->count());
      return std::optional<d2::PipelineInput>(d2::PipelineInput(batch));
    };
    stage.call = [](const d2::PipelineInput&, std::size_t batch) { return fake_model(batch); };
    stage.apply = [](core::KlRuntime& runtime, std::size_t, std::optional<d2::PipelineInput>,
                     std::optional<d2::CallOutcome> outcome) -> std::expected<void, std::string> {
      benchmark::DoNotOptimize(runtime.log->count());
      if (!outcome || !*outcome) std::abort();
      return {};
    };
    list.push_back(std::move(stage));
  }
  return list;
}

asio::awaitable<void> run_pipeline(d2::ReadPipeline* pipeline, std::size_t workers) {
  co_await d2::pipeline_run(*pipeline, workers);
}

// Args: call workers W, whether the last stage is ordered (1) or not (0).
void BM_ReadPipeline50Batches3Stages20msModel(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  const bool last_ordered = state.range(1) != 0;
  zelto_bench::BenchRuntime ledger;
  TimedLock lock;
  lock.runtime = &ledger.runtime();
  const d2::LockHandle handle = [&lock](const std::function<void(core::KlRuntime&)>& closure) { lock.run(closure); };
  for (auto _ : state) {
    d2::ReadPipeline pipeline(handle, kBatches, stages(last_ordered));
    asio::io_context io;
    d2::pipeline_step(pipeline, std::nullopt);
    asio::co_spawn(io, run_pipeline(&pipeline, workers), asio::detached);
    io.run();
    if (!d2::pipeline_finished(pipeline) || d2::take_first_error(pipeline)) std::abort();
  }
  const double holds = static_cast<double>(lock.holds);
  state.counters["lock_holds_per_run"] = holds / static_cast<double>(state.iterations());
  state.counters["lock_hold_ns_mean"] = std::chrono::duration<double, std::nano>(lock.held).count() / holds;
  state.counters["lock_hold_ns_max"] = std::chrono::duration<double, std::nano>(lock.longest).count();
}
BENCHMARK(BM_ReadPipeline50Batches3Stages20msModel)
    ->ArgNames({"W", "last_ordered"})
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
