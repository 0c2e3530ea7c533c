// The plan of a project merge over 5k, 10k and 20k links of the folded project, with a
// link index built once and passed in: each claim also holds a weaker link to a third
// project that the move displaces. The plan should grow linearly, never quadratically:
// its instructions per link stay within a few per cent across the sizes (callgrind with
// --toggle-collect on plan_project_merge); wall time per link grows once the links no
// longer fit the cache. BM_MergeRemovalByFullWalk is the
// removal the plan used to make per step (`names_matching_text`, which walks every
// claim), run alone over the same index for comparison.
//
// BM_BuildProjectLinkIndex builds the link index of a ledger of 50k, 100k and 200k link
// rows (two links per claim over 100 projects, one link in ten retracted, one declining
// verdict per 20 links); it should grow linearly in the rows.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_merge.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace {

using ovik_kl::d2::ClaimProjectLink;
using ovik_kl::d2::ProjectLinkIndex;

ClaimProjectLink bench_link(const std::string& claim, std::string slug, std::string kind) {
  ClaimProjectLink link;
  link.key = "d2:link:" + claim + ":" + slug;
  link.claim_ref = claim;
  link.project_slug = std::move(slug);
  link.rule = kind + "/v1";
  link.evidence_kind = std::move(kind);
  link.cited_ref = "d2:artifact:" + claim;
  link.basis["tier"] = 1;
  return link;
}

ProjectLinkIndex merge_index(std::size_t links) {
  ProjectLinkIndex index;
  for (std::size_t i = 0; i < links; ++i) {
    const std::string claim = "d2:claim:c" + std::to_string(i * 7919 % links);
    auto& held = index.links.slot(claim);
    held.push_back(bench_link(claim, "fold", "read"));
    held.push_back(bench_link(claim, "other-" + std::to_string(i % 50), "thread"));
  }
  return index;
}

void BM_PlanProjectMerge(benchmark::State& state) {
  const std::size_t links = static_cast<std::size_t>(state.range(0));
  const ProjectLinkIndex built = merge_index(links);
  std::size_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ProjectLinkIndex index = built;
    state.ResumeTiming();
    steps = ovik_kl::d2::plan_project_merge(index, "fold", "keep").size();
    benchmark::DoNotOptimize(steps);
  }
  if (steps != 3 * links) state.SkipWithError("every link is moved, displaces one and is retracted");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * links));
  state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_PlanProjectMerge)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_MergeRemovalByFullWalk(benchmark::State& state) {
  const std::size_t links = static_cast<std::size_t>(state.range(0));
  const ProjectLinkIndex built = merge_index(links);
  std::vector<std::string> keys;
  for (const auto& [claim, held] : built.links.entries()) keys.push_back(held.front().key);
  for (auto _ : state) {
    state.PauseTiming();
    ProjectLinkIndex index = built;
    state.ResumeTiming();
    for (const std::string& key : keys) ovik_kl::d2::names_matching_text(index, key);
    benchmark::DoNotOptimize(index.links.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * links));
  state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_MergeRemovalByFullWalk)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

/// A ledger of `rows` link rows (and their verdicts and projects), built once per size.
zelto_bench::SchemaLedger& link_index_ledger(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<zelto_bench::SchemaLedger>> ledgers;
  std::unique_ptr<zelto_bench::SchemaLedger>& ledger = ledgers[rows];
  if (ledger) return *ledger;
  ledger = std::make_unique<zelto_bench::SchemaLedger>(
      std::initializer_list<const char*>{"PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1"});
  for (std::size_t p = 0; p < 100; ++p) {
    ovik_kl::d2::ProjectRecord record;
    record.slug = "p-" + std::to_string(p);
    record.label = record.slug;
    ledger->put(std::string(ovik_kl::d2::kProjectKeyPrefix) + record.slug, ovik_kl::d2::kProjectMarkerKind,
                ovik_kl::d2::project_marker_payload(record), ovik_kl::d2::kProjectMarkerVersion);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string claim = "d2:claim:c" + std::to_string(i / 2);
    ClaimProjectLink link = bench_link(claim, "p-" + std::to_string(i * 37 % 100), i % 2 == 0 ? "read" : "thread");
    link.retracted = i % 10 == 9;
    if (link.retracted) link.reason = "unlinked";
    ledger->put(link.key, ovik_kl::d2::kClaimProjectLinkKind, ovik_kl::d2::claim_project_link_payload(link));
    if (i % 20 == 0) {
      boost::json::object verdict{{"claim_ref", claim},
                                  {"project_slug", "p-" + std::to_string((i * 37 + 1) % 100)},
                                  {"verdict", "declined"},
                                  {"rule", "judge-thread/v1"},
                                  {"basis", boost::json::object{{"tier", 1}}},
                                  {"rationale", "not this program"},
                                  {"ai_trace_ref", "meta:ai-trace:t"}};
      ledger->put("d2:link-verdict:" + claim, ovik_kl::d2::kClaimProjectVerdictKind, verdict);
    }
  }
  return *ledger;
}

void BM_BuildProjectLinkIndex(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const ovik_kl::core::fsl::FslIndex& ledger = link_index_ledger(rows).log().index();
  std::size_t claims = 0;
  for (auto _ : state) {
    ProjectLinkIndex index = ovik_kl::d2::build_project_link_index(ledger);
    claims = index.links.size();
    benchmark::DoNotOptimize(index);
  }
  state.counters["claims"] = static_cast<double>(claims);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_BuildProjectLinkIndex)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
