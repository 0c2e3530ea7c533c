// The claim and marker lookups that the read's identity work repeats many times within
// one hold of the engine lock.
//
// - `live_entity_claims` over R entity-claim rows (R/10 keys, each written ten times):
//   25 K and 100 K rows. "Before" is the uncached read that every call paid; the first
//   call after an append pays the same; a second call at the same ledger state answers
//   from the list the ledger keeps. Two ledgers asked in turn keep a list each, so
//   neither rebuilds. Target: the second call under 5% of the first, and the first
//   linear in rows (4x the rows within 5x the time).
// - `resolve_marker` of one mention that no rule places (every rule walks the markers)
//   against M live markers: 1250 and 5 K. Target: linear in markers. Beside it, the same
//   with the index's name forms cleared before each mention: every name split and folded
//   again, as each mention once cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/identity/address_evidence.hpp"
#include "kl/d2/identity/marker_resolution.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;

constexpr std::size_t kRowsPerClaimKey = 10;

using zelto_bench::capitalised;
using zelto_bench::letters;

// `rows` commitment rows over rows/10 claim keys: a commitment is appended again on every
// read of its mail, so each key is written ten times, round after round.
class ClaimLedger {
 public:
  explicit ClaimLedger(std::size_t rows) {
    const std::size_t keys = std::max<std::size_t>(rows / kRowsPerClaimKey, 1);
    for (std::size_t round = 0; round < kRowsPerClaimKey; ++round) {
      for (std::size_t n = 0; n < keys; ++n) append_claim(n, round);
    }
  }

  // One more claim row, under a key of its own, so the ledger's state changes.
  void append_one() { append_claim(next_extra_++, 0, "d2:artifact:extra"); }

  ovik_kl::core::KlRuntime& runtime() { return ledger_.runtime(); }

 private:
  void append_claim(std::size_t n, std::size_t round, std::string_view mail = "d2:artifact:m") {
    d2::ClaimFields claim;
    claim.subject_slug = "p-" + letters(n % 997);
    claim.subject_label = claim.subject_slug;
    claim.holder = claim.subject_slug;
    claim.predicate_kind = "commits-to";
    claim.settledness = "committed";
    claim.attribution = "first-party";
    claim.confidence = 0.5 + static_cast<double>(round) / 40;
    claim.cited_ref = std::string(mail) + std::to_string(n);
    claim.value = "Send the figures for item " + std::to_string(n) + ".";
    claim.cited_quote = claim.value;
    claim.cited_end = claim.value.size();
    claim.worker_provider = "bench";
    if (!d2::write_derived_row(runtime(), d2::claim_row_draft(claim, "d2-bench"))) std::abort();
  }

  zelto_bench::BenchDoor ledger_;
  std::size_t next_extra_ = 0;
};

ClaimLedger& claim_ledger(std::size_t rows) {
  // One ledger per size for the whole run: building it is not what is measured.
  static std::map<std::size_t, std::unique_ptr<ClaimLedger>> ledgers;
  auto& slot = ledgers[rows];
  if (!slot) slot = std::make_unique<ClaimLedger>(rows);
  return *slot;
}

std::uint64_t builds_of(ClaimLedger& ledger) { return ledger.runtime().log->derived_views().builds(); }

// `builds` counts the lists the measured ledger built while the benchmark ran, per
// iteration: 1 when every call reads afresh, 0 when every call takes the kept list.
void report(benchmark::State& state, ClaimLedger& ledger, std::size_t live, std::uint64_t builds_before) {
  state.counters["rows"] = static_cast<double>(ledger.runtime().log->count());
  state.counters["live"] = static_cast<double>(live);
  state.counters["builds"] = benchmark::Counter(static_cast<double>(builds_of(ledger) - builds_before),
                                                benchmark::Counter::kAvgIterations);
}

// What every call cost before the cache: the whole read of the claim rows.
void BM_LiveEntityClaimsBefore(benchmark::State& state) {
  ClaimLedger& ledger = claim_ledger(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t builds = builds_of(ledger);
  std::size_t live = 0;
  for (auto _ : state) {
    auto rows = fsl::drop_retracted_rows(fsl::current_rows_of_schema(ledger.runtime().log->index(), "entity-claim"));
    live = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  report(state, ledger, live, builds);
}

// The first call after an append: one claim row appended (untimed) before each
// measured call, so every measured call reads its ledger afresh.
void BM_LiveEntityClaimsFirstCall(benchmark::State& state) {
  ClaimLedger& ledger = claim_ledger(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t builds = builds_of(ledger);
  std::size_t live = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ledger.append_one();
    state.ResumeTiming();
    auto rows = d2::live_entity_claims(ledger.runtime());
    live = rows.size();
    benchmark::DoNotOptimize(rows.rows().data());
  }
  report(state, ledger, live, builds);
}

void BM_LiveEntityClaimsSecondCall(benchmark::State& state) {
  ClaimLedger& ledger = claim_ledger(static_cast<std::size_t>(state.range(0)));
  std::size_t live = d2::live_entity_claims(ledger.runtime()).size();
  const std::uint64_t builds = builds_of(ledger);
  for (auto _ : state) {
    auto rows = d2::live_entity_claims(ledger.runtime());
    live = rows.size();
    benchmark::DoNotOptimize(rows.rows().data());
  }
  report(state, ledger, live, builds);
}

// Two ledgers asked in turn, as the view replica and the live ledger are read while a
// read runs: each keeps its own list, so neither call rebuilds (the "builds" counter of
// the measured ledger stays where the first call left it).
void BM_LiveEntityClaimsTwoLedgersInTurn(benchmark::State& state) {
  ClaimLedger& ledger = claim_ledger(static_cast<std::size_t>(state.range(0)));
  ClaimLedger& other = claim_ledger(static_cast<std::size_t>(state.range(0)) / 4);
  std::size_t live = d2::live_entity_claims(ledger.runtime()).size();
  benchmark::DoNotOptimize(d2::live_entity_claims(other.runtime()).size());
  const std::uint64_t builds = builds_of(ledger);
  const std::uint64_t other_builds = builds_of(other);
  for (auto _ : state) {
    benchmark::DoNotOptimize(d2::live_entity_claims(other.runtime()).size());
    auto rows = d2::live_entity_claims(ledger.runtime());
    live = rows.size();
    benchmark::DoNotOptimize(rows.rows().data());
  }
  report(state, ledger, live, builds);
  state.counters["other_builds"] =
      benchmark::Counter(static_cast<double>(builds_of(other) - other_builds), benchmark::Counter::kAvgIterations);
}

// `markers` live markers, one in ten an organisation, each with an address and an alias.
d2::MarkerIndex marker_index(std::size_t markers) {
  d2::MarkerIndex index;
  for (std::size_t i = 0; i < markers; ++i) {
    const bool org = i % 10 == 0;
    d2::MarkerRecord record;
    record.slug = "m-" + letters(i);
    record.label = org ? capitalised(letters(i)) + " Works"
                       : capitalised(letters(i)) + " " + capitalised(letters(i + 7919));
    record.entity_kind = org ? d2::EntityKind::org : d2::EntityKind::person;
    record.cited_ref = "d2:artifact:m0";
    record.refs.insert("d2:artifact:m0");
    record.handles.insert(letters(i) + "@" + (org ? "works" : "people") + ".example");
    d2::add_marker_alias(record, record.label + " Jr", "d2:artifact:m0", "a quote", "d2:artifact:m0");
    std::string slug = record.slug;
    index.markers.put(std::move(slug), std::move(record));
  }
  return index;
}

// range(1): 1 keeps the index's name forms from one mention to the next, as a read's
// index does; 0 clears them before each mention, so every marker name is split and
// folded again, as every mention once did.
void BM_ResolveMarker(benchmark::State& state) {
  const bool kept_forms = state.range(1) == 1;
  const d2::MarkerIndex index = marker_index(static_cast<std::size_t>(state.range(0)));
  const d2::IdentityAddressEvidence evidence;
  const ovik_kl::core::OrderedTextSet known;
  // Two handles no marker holds and a person name no marker bears: the handle join and
  // the name match each look at every marker.
  const d2::MarkerCandidate candidate{"Zelda Nobody", {"zelda@nowhere.example", "z.nobody@nowhere.example"},
                                      std::nullopt, d2::EntityKind::person};
  for (auto _ : state) {
    if (!kept_forms) index.name_forms = d2::MarkerNameForms{};
    d2::MarkerResolution resolution = d2::resolve_marker(candidate, index, index.merges, known, &evidence);
    if (!std::holds_alternative<d2::NewMarker>(resolution)) std::abort();
    benchmark::DoNotOptimize(resolution);
  }
  state.counters["markers"] = static_cast<double>(index.markers.size());
  state.SetLabel(kept_forms ? "forms kept" : "forms cleared");
}

BENCHMARK(BM_LiveEntityClaimsBefore)->ArgName("rows")->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveEntityClaimsFirstCall)->ArgName("rows")->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveEntityClaimsSecondCall)->ArgName("rows")->Arg(25000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveEntityClaimsTwoLedgersInTurn)->ArgName("rows")->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveMarker)
    ->ArgsProduct({{1250, 5000}, {1, 0}})
    ->ArgNames({"markers", "kept_forms"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
