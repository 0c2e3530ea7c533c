// The served view and the search over it on ledgers of about 10^4 and 10^5 rows: mails
// handed to the ingest door (a tenth of the rows' worth) and entity claims written
// through the write gate for the rest. Reports the time the surface's read lock is held
// per view (the whole projection build runs under it, so every append waits that long)
// and the cost of one search over a fresh view. Both must grow no worse than linearly
// with the ledger. The whole build runs on one thread and on one per CPU side by side.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "bench/harbor_corpus.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_search.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/js/stringify.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;

/// A door runtime grown to about `rows` rows.
void grow(zelto_bench::BenchDoor& bench, std::size_t rows) {
  zelto_bench::grow_harbor_ledger(bench.runtime(), bench.door(), rows);
}

void BM_ServedViewLockHold(benchmark::State& state) {
  zelto_bench::BenchDoor bench;
  grow(bench, static_cast<std::size_t>(state.range(0)));
  auto& runtime = bench.runtime();
  double held_ms = 0;
  std::size_t claims = 0;
  for (auto _ : state) {
    d2::ServedView view = runtime.surface->with_state([&](const d2::SurfaceState& surface_state) {
      auto began = std::chrono::steady_clock::now();
      d2::ServedView built = d2::build_served_projection(
          surface_state, runtime, d2::ProjectionOptions{static_cast<unsigned>(state.range(1)), nullptr});
      held_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      return built;
    });
    claims = view.claims.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["rows"] = static_cast<double>(runtime.log->count());
  state.counters["claims"] = static_cast<double>(claims);
  state.counters["lock_ms_per_view"] = held_ms / static_cast<double>(state.iterations());
}
// Threads: 1, or 0 for one per CPU.
BENCHMARK(BM_ServedViewLockHold)
    ->ArgNames({"rows", "threads"})
    ->ArgsProduct({{10000, 100000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

/// The search walk alone over a view built once.
void BM_SearchServedProjection(benchmark::State& state) {
  zelto_bench::BenchDoor bench;
  grow(bench, static_cast<std::size_t>(state.range(0)));
  auto view = d2::served_projection(bench.runtime());
  if (!view) std::abort();
  std::uint64_t total = 0;
  for (auto _ : state) {
    d2::SearchResult result = d2::search_served_projection(*view, "Harbor Numbers", d2::kDefaultSearchLimit);
    total = result.total;
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(bench.runtime().log->count());
  state.counters["hits_total"] = static_cast<double>(total);
}
BENCHMARK(BM_SearchServedProjection)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
