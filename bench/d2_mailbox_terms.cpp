// The mailbox-wide term table over generated claims, two terms per claim, the terms
// drawn from a vocabulary of one distinct word per 20 occurrences (so most words recur
// across threads), eight claims per thread, and one live project whose claims are one
// in ten. The table must stay near-linear in claim terms (n log n from its two sorts):
// 500k claim terms should take about ten times, not a hundred times, what 50k take. The
// work is measured in instructions (callgrind with --toggle-collect on
// mailbox_term_table_of): the spread's text sets outgrow the cache at 500k, so wall time
// grows faster than the work on a shared machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kl/d2/read/mailbox_terms.hpp"

namespace {

using ovik_kl::d2::ClaimProjectLink;
using ovik_kl::d2::ClaimTerms;
using ovik_kl::d2::ProjectLinkIndex;
using ovik_kl::d2::ProjectRecord;
using ovik_kl::d2::ProjectRecords;

struct TermTableInput {
  std::vector<ClaimTerms> claims;
  ovik_kl::core::OrderedTextMap<std::string> threads;
  ProjectRecords records;
  ProjectLinkIndex index;
};

TermTableInput term_table_input(std::int64_t claim_terms) {
  TermTableInput input;
  const std::int64_t claims = claim_terms / 2;
  const std::int64_t words = std::max<std::int64_t>(claim_terms / 20, 1);
  ProjectRecord live;
  live.slug = "harbor-pilot";
  live.label = "Harbor Pilot";
  input.records.put(live.slug, live);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state](std::int64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::int64_t>(state % static_cast<std::uint64_t>(bound));
  };
  for (std::int64_t i = 0; i < claims; ++i) {
    ClaimTerms claim;
    claim.key = "d2:claim:" + std::to_string(i);
    claim.cited_ref = "d2:artifact:m" + std::to_string(i);
    claim.asserted_at = "2024-03-" + std::to_string(10 + i % 18) + "T09:00:00.000Z";
    claim.value = "Claim value number " + std::to_string(i);
    for (int t = 0; t < 2; ++t) {
      const std::int64_t word = next(words);
      claim.terms.push_back((word % 3 == 0 ? "Kestrel Board " : "kestrel board ") + std::to_string(word));
    }
    input.threads.put(claim.cited_ref, "thread-" + std::to_string(i / 8));
    if (i % 10 == 0) {
      ClaimProjectLink link;
      link.key = "d2:link:" + claim.key + ":harbor-pilot";
      link.claim_ref = claim.key;
      link.project_slug = "harbor-pilot";
      input.index.links.put(claim.key, {link});
    }
    input.claims.push_back(std::move(claim));
  }
  return input;
}

void BM_MailboxTermTable(benchmark::State& state) {
  const TermTableInput input = term_table_input(state.range(0));
  std::size_t found = 0;
  for (auto _ : state) {
    auto candidates = ovik_kl::d2::mailbox_term_table_of(input.claims, input.threads, input.records, input.index, 3);
    found = candidates.size();
    benchmark::DoNotOptimize(candidates);
  }
  state.counters["candidates"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MailboxTermTable)->Name("d2_mailbox_term_table/claim_terms")->Arg(50'000)->Arg(500'000)->Unit(
    benchmark::kMillisecond);

}  // namespace
