// The surface state over synthetic ledgers of 10^5 and 10^6 rows: three rows in four of
// the kinds the state keeps (an eighth of them edits of an earlier key, every tenth an
// identity merge), the rest mail rows it passes over.
// - BM_SurfaceApply: `surface_kind_of_row` row by row, as the append subscriber files
//   them; the per-row time at 10^6 must stay within 1.5x of 10^5 (no row copies, one
//   hash probe per row).
// - BM_SurfaceBootBuild against BM_RowIndexBuild: the state built from the whole ledger
//   at attach, against the ledger's own row index built from the same rows (what boot
//   does before the surface attaches); the build must stay within 2x of the index,
//   measured in the same run. BM_PlainRowScan, a scan that only reads each row's kind,
//   version and key and files nothing, is the floor under both.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;
namespace d2 = ovik_kl::d2;

constexpr const char* kKeptKinds[] = {"article",      "note",          "meeting",           "identity-marker",
                                      "entity-claim", "abstention",    "claim-project-link", "project-marker",
                                      "commitment-closure", "relatedness", "subject-record"};

/// The synthetic ledger of `count` rows, built once per size and shared by the runs.
const std::vector<fsl::SharedRow>& synthetic_ledger(std::size_t count) {
  static std::vector<std::pair<std::size_t, std::vector<fsl::SharedRow>>> built;
  for (const auto& [size, rows] : built) {
    if (size == count) return rows;
  }
  std::vector<fsl::SharedRow> rows;
  rows.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    fsl::Row row;
    if (n % 4 == 3) {
      row["_key"] = fmt::format("d2:artifact-envelope:{}", n);
      row["_schema"] = "artifact-envelope";
      row["_version"] = 2;
    } else if (n % 10 == 0) {
      row["_key"] = fmt::format("d2:identity-merge:{}", n % 5000);
      row["_schema"] = "identity-merge";
      row["_version"] = 1;
    } else {
      const char* kind = kKeptKinds[n % std::size(kKeptKinds)];
      // An eighth of the kept rows edit a key met earlier.
      const std::size_t id = n % 8 == 1 && n > 64 ? n - 64 : n;
      row["_key"] = fmt::format("d2:{}:{}", kind, id);
      row["_schema"] = kind;
      row["_version"] = 1;
    }
    row["_intent_id"] = fmt::format("bench-intent-{}", n / 8);
    row["value"] = "synthetic";
    rows.push_back(fsl::make_stored_row(std::move(row)));
  }
  built.emplace_back(count, std::move(rows));
  return built.back().second;
}

void BM_SurfaceApply(benchmark::State& state) {
  const std::vector<fsl::SharedRow>& rows = synthetic_ledger(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    d2::SurfaceState surface;
    for (const fsl::SharedRow& row : rows) d2::surface_kind_of_row(surface, row);
    benchmark::DoNotOptimize(surface.entity_claims.size());
    state.PauseTiming();
    surface = {};  // freeing the maps is no part of filing
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_SurfaceApply)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_SurfaceBootBuild(benchmark::State& state) {
  const std::vector<fsl::SharedRow>& rows = synthetic_ledger(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    d2::SurfaceState surface = d2::surface_state_of_rows(rows);
    benchmark::DoNotOptimize(surface.notes.size());
    state.PauseTiming();
    surface = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_SurfaceBootBuild)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The baseline: the ledger's row index over the same rows.
void BM_RowIndexBuild(benchmark::State& state) {
  const std::vector<fsl::SharedRow>& rows = synthetic_ledger(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    fsl::FslIndex index;
    for (const fsl::SharedRow& row : rows) index.insert(row);
    benchmark::DoNotOptimize(index.rows_for_key("d2:note:5"));
    state.PauseTiming();
    index = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_RowIndexBuild)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The floor: the same rows read once each, kind, version and key, with nothing filed.
void BM_PlainRowScan(benchmark::State& state) {
  const std::vector<fsl::SharedRow>& rows = synthetic_ledger(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t seen = 0;
    for (const fsl::SharedRow& row : rows) {
      seen += fsl::row_schema(*row).size() + fsl::row_version(*row) + fsl::row_key(*row).size();
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_PlainRowScan)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
