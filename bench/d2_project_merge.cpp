// The plan of a project merge over 5k, 10k and 20k links of the folded project, with a
// link index built once and passed in: each claim also holds a weaker link to a third
// project that the move displaces. The plan should grow linearly (time per link within
// a few per cent across the sizes), never quadratically. BM_MergeRemovalByFullWalk is the
// removal the plan used to make per step (`names_matching_text`, which walks every
// claim), run alone over the same index for comparison.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_merge.hpp"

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

}  // namespace
