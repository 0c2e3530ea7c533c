// The runner's stored records through the in-memory state store: a source's state and
// its full run list written and read back, a backlog of N ids written and read back
// (per id the cost should stay flat as N grows), and 20 ids put back in front of a
// queue of N ids (the cost should not grow with N). The SQLite store's round trips
// belong beside these once its harness is shared.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connectors/runner/construction_result.hpp"
#include "connectors/runner/pending_ids.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/source_state.hpp"
#include "connectors/runner/source_storage.hpp"
#include "connectors/runner/state_store.hpp"

namespace {

using namespace zelto::runner;

// A finished first build with its construction summary and every optional part set.
RunFact finished_run(int n) {
  const std::int64_t start = 1'741'064'767'089 + n * 3'600'000LL;
  RunFact run = RunFact::make("run-" + std::to_string(n), Reason::first_build, iso_time_from_ms(start));
  run.set_stage(Stage::done, iso_time_from_ms(start + 600'000));
  run.ended_at = run.progress_at;
  run.outcome = Outcome::ok;
  run.counts = {1200, 1200, 1150, 50, 0, 3, 1150, 1150, 2};
  run.head = 48'211;
  run.phase = "idle";
  run.queued = 0;
  run.rate = {37.5, 12.3};
  const std::vector<ProgramSummary> programs = {{"atlas", "Atlas", "tracked", 4, 2},
                                                {"harbor", "Harbor", "tracked", 0, 0},
                                                {"quarry", "Quarry", "suggested", 1, 0}};
  run.result = compose_construction_result(
      programs, 312, "Ann", Surfaced{9'412, {{"fact", 6'100}, {"person", 312}, {"thread", 3'000}}});
  return run;
}

SourceState source_with_runs() {
  SourceState state = SourceState::make("gmail");
  state.kind = "gmail";
  state.account = "ann@example.com";
  state.user_name = "Ann";
  state.cursor = "9912345";
  state.lookback_days = 30;
  state.credential.state = "ok";
  state.watch = Watch{"2025-03-11T05:06:07.089Z"};
  state.mailbox = MailboxCounts{"ann@example.com", 48'000, 21'000};
  for (int i = 10; i > 0; --i) state.runs.push_back(finished_run(i));
  state.last = state.runs.front();
  return state;
}

std::vector<std::string> message_ids(std::size_t count, std::size_t from = 0) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back("18c3a" + std::to_string(1'000'000'000 + from + i));
  return ids;
}

// The state and its ten runs, as the runner stores them, written and read back.
void BM_runner_source_records_round_trip_memory_10_runs(benchmark::State& bench) {
  MemoryStateStore store;
  const SourceState state = source_with_runs();
  for (auto _ : bench) {
    if (!save_source_state(store, state) || !save_source_runs(store, state.id, state.runs)) {
      bench.SkipWithError("a save failed");
      break;
    }
    auto loaded = load_source_state(store, state.id);
    auto runs = load_source_runs(store, state.id);
    if (!loaded || !runs || runs->size() != 10) {
      bench.SkipWithError("a load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded);
    benchmark::DoNotOptimize(runs);
  }
  bench.counters["bytes"] = static_cast<double>(store.stored_text(source_runs_key(state.id))->size() +
                                                store.stored_text(source_state_key(state.id))->size());
}
BENCHMARK(BM_runner_source_records_round_trip_memory_10_runs);

void BM_runner_backlog_round_trip_memory(benchmark::State& bench) {
  MemoryStateStore store;
  const std::size_t size = static_cast<std::size_t>(bench.range(0));
  const PendingIds backlog = PendingIds::from_ids(message_ids(size));
  for (auto _ : bench) {
    if (!save_source_backlog(store, "gmail", backlog)) {
      bench.SkipWithError("the save failed");
      break;
    }
    auto loaded = load_source_backlog(store, "gmail");
    if (!loaded || loaded->size() != size) {
      bench.SkipWithError("the load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * size));
}
BENCHMARK(BM_runner_backlog_round_trip_memory)->Arg(100)->Arg(1'000)->Arg(10'000);

// 20 ids given back in front of a queue of N, then taken again so the queue stays N.
void BM_runner_pending_ids_prepend_20(benchmark::State& bench) {
  const std::size_t size = static_cast<std::size_t>(bench.range(0));
  PendingIds queue = PendingIds::from_ids(message_ids(size));
  const std::vector<std::string> batch = message_ids(20, size);
  for (auto _ : bench) {
    queue.prepend(batch);
    auto taken = queue.take_front(20);
    benchmark::DoNotOptimize(taken);
  }
  if (queue.size() != size) bench.SkipWithError("the queue changed size");
}
BENCHMARK(BM_runner_pending_ids_prepend_20)->Arg(100)->Arg(10'000);

}  // namespace
