// The engine's operations over a ledger that only counts its writes (no disk):
// - one owner act: the engine lock, the act's payload, the dispatch trace row, the
//   owner-only guard and the handler's delegation row;
// - one served view on ledgers of about 10^4 and 10^5 rows (mails through the ingest
//   door and entity claims through the write gate), which must grow no worse than
//   linearly with the rows;
// - how long an owner act waits while another thread builds views back to back on a
//   10^5-row ledger; the act's own cost without views is the reference.
// Each view benchmark runs side by side in one run: through `Engine::view` (the view
// replica, outside the engine lock) and from the live runtime under the engine lock,
// which is how `Engine::view` built it before the replica. The view benchmark also
// reports the heap the ledger's growth took (rows, index, surface state, door state)
// and the heap the view replica keeps after its first view (its index, surface state
// and row list; the rows are shared).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_engine.hpp"
#include "bench/harbor_corpus.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;
using ovik_kl::engine::Act;
using ovik_kl::engine::Engine;

using zelto_bench::BenchEngine;

Act owner_grant(std::uint64_t n) {
  return std::move(Act("author-delegation").text("grantor", "owner").text("grantee", "agent-" + std::to_string(n)))
      .list("operations", {"create-object"});
}

void BM_EngineAct_AuthorDelegation_InMemory(benchmark::State& state) {
  BenchEngine bench;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto result = bench.engine().act(owner_grant(++n), "owner");
    if (!result) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EngineAct_AuthorDelegation_InMemory)->Unit(benchmark::kMicrosecond);


/// Grows the engine's ledger to about `rows` rows: a tenth of them from mails through the
/// ingest door, the rest entity claims.
std::uint64_t grow(BenchEngine& bench, std::size_t rows) {
  std::uint64_t count = 0;
  bench.engine().engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
    zelto_bench::grow_harbor_ledger(runtime, bench.door(), rows);
    count = runtime.log->count();
  });
  return count;
}

enum class ViewMode { none, under_engine_lock, engine_view };

// One view the way the mode builds it (none: no view). Under the engine lock the view
// is built there and, as the engine's answer was, dropped after the lock is released.
void build_view(Engine& engine, ViewMode mode) {
  if (mode == ViewMode::under_engine_lock) {
    std::optional<std::expected<d2::EngineView, ovik_kl::engine::EngineError>> view;
    engine.engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) { view.emplace(d2::served_view(runtime)); });
    if (!*view) std::abort();
    benchmark::DoNotOptimize(view);
  } else if (mode == ViewMode::engine_view) {
    auto view = engine.view();
    if (!view) std::abort();
    benchmark::DoNotOptimize(view);
  }
}

// The heap in use, every arena of the allocator (glibc), in bytes.
double heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_EngineView(benchmark::State& state) {
  const double heap_before = heap_in_use();
  BenchEngine bench;
  const std::uint64_t rows = grow(bench, static_cast<std::size_t>(state.range(0)));
  const auto mode = static_cast<ViewMode>(state.range(1));
  const double heap_grown = heap_in_use();
  // The first view through the engine also files the whole ledger into the view
  // replica; it is timed apart from the steady state.
  const auto began = std::chrono::steady_clock::now();
  build_view(bench.engine(), mode);
  state.counters["first_view_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  state.counters["ledger_heap_mb"] = (heap_grown - heap_before) / 1e6;
  state.counters["kept_after_view_mb"] = (heap_in_use() - heap_grown) / 1e6;
  for (auto _ : state) build_view(bench.engine(), mode);
  state.counters["rows"] = static_cast<double>(rows);
}
// Views: 1 built under the engine lock, 2 through `Engine::view`.
BENCHMARK(BM_EngineView)
    ->ArgNames({"rows", "views"})
    ->ArgsProduct({{10000, 100000},
                   {static_cast<int>(ViewMode::under_engine_lock), static_cast<int>(ViewMode::engine_view)}})
    ->Unit(benchmark::kMillisecond);

double percentile_ms(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[at];
}

// One act per iteration while a second thread builds views back to back (unless the mode
// is none); the act's whole time counts as its wait.
void BM_EngineActWhileViewing(benchmark::State& state) {
  const auto mode = static_cast<ViewMode>(state.range(1));
  BenchEngine bench;
  const std::uint64_t rows = grow(bench, static_cast<std::size_t>(state.range(0)));
  if (!bench.engine().view()) std::abort();  // the first view is no part of the steady state

  std::atomic<bool> viewing = mode != ViewMode::none;
  std::atomic<std::uint64_t> views = 0;
  std::thread viewer([&] {
    while (viewing) {
      build_view(bench.engine(), mode);
      ++views;
    }
  });
  // Acts start once the viewer has built its first view.
  while (mode != ViewMode::none && views == 0 && viewing) std::this_thread::yield();

  std::vector<double> waits;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto result = bench.engine().act(owner_grant(++n), "owner");
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (!result) std::abort();
    // A pause between acts, as a host's writes come, so that each one meets a view at
    // a different point of its build.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  viewing = false;
  viewer.join();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["views"] = static_cast<double>(views);
  state.counters["p50_wait_ms"] = percentile_ms(waits, 0.50);
  state.counters["p99_wait_ms"] = percentile_ms(waits, 0.99);
  state.counters["max_wait_ms"] = percentile_ms(waits, 1.0);
}
// Views: 0 none, 1 built under the engine lock, 2 through `Engine::view`. An act behind
// a whole build under the lock waits about one build, so that mode takes fewer acts.
BENCHMARK(BM_EngineActWhileViewing)
    ->ArgNames({"rows", "views"})
    ->Args({100000, static_cast<int>(ViewMode::none)})
    ->Args({100000, static_cast<int>(ViewMode::engine_view)})
    ->Iterations(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineActWhileViewing)
    ->ArgNames({"rows", "views"})
    ->Args({100000, static_cast<int>(ViewMode::under_engine_lock)})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
