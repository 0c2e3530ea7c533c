// Claim keys over a read's worth of claims: the canonical attribute text plus the key
// (canonical text, key text, SHA-256) per claim. The cost per claim must stay flat as
// the claim count grows.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kl/d2/claims/claim_keys.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace json = boost::json;

struct BenchClaim {
  std::string subject;
  std::string kind;
  json::object attributes;
  std::string settledness;
  std::string value;
  std::string cited_ref;
  std::string object_slug;
};

// A mix like a read's answers: attributes, memberships and commitments with a due
// date, their attributes inserted in no particular order.
std::vector<BenchClaim> claims(std::size_t count) {
  std::vector<BenchClaim> out;
  out.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    BenchClaim claim;
    claim.subject = "person-" + std::to_string(n % 97);
    claim.cited_ref = "d2:artifact:m" + std::to_string(n / 3);
    claim.settledness = n % 5 == 0 ? "proposed" : "committed";
    switch (n % 3) {
      case 0:
        claim.kind = "attribute";
        claim.attributes = {{"source", "signature"}, {"name", n % 2 == 0 ? "email" : "phone"}};
        claim.value = "Person " + std::to_string(n) + " can be reached at person" + std::to_string(n) + "@example.org.";
        break;
      case 1:
        claim.kind = "member-of";
        claim.attributes = {{"team", "platform"}, {"since", 2021}};
        claim.value = "Person " + std::to_string(n) + " works at Halden Works on the platform team.";
        claim.object_slug = "halden-works";
        break;
      default:
        claim.kind = "commits-to";
        claim.attributes = {{"row", "d2:row:" + std::to_string(n)},
                            {"raw_temporal", "by Friday"},
                            {"proposal_kind", "ask"},
                            {"counterparty_text", "the review board"},
                            {"scores", json::array{0.5, 1.0, 3}}};
        claim.value = "Person " + std::to_string(n) + " sends Mira Castell the signed order form by Friday.";
        claim.object_slug = n % 2 == 0 ? "mira-castell" : "";
    }
    out.push_back(std::move(claim));
  }
  return out;
}

void BM_ClaimValueTextAndKey(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<BenchClaim> input = claims(count);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const BenchClaim& claim : input) {
      std::string text = d2::value_text(claim.attributes);
      std::string key = d2::claim_key(claim.subject, claim.kind, claim.attributes, claim.settledness, claim.value,
                                      claim.cited_ref, claim.object_slug);
      bytes += text.size() + key.size();
      benchmark::DoNotOptimize(text);
      benchmark::DoNotOptimize(key);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ClaimValueTextAndKey)->Arg(1000)->Arg(10000);

}  // namespace
