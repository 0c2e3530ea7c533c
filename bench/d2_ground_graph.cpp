// The grounding graph over generated ledgers written through the write gate (on a file
// that only counts its writes): N mails of 6 header addresses each in threads of 5
// mails, among 5k identity markers of which 500 are organisations (each named after a
// mail domain and containing 3 people). The graph must stay linear in mails × addresses:
// doubling the mails at most 2.2× the time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "kl/d2/identity/ground_graph.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/js/utf16.hpp"

namespace {

namespace json = boost::json;

// The last 500 markers are organisations, which leaves 4500 people. The containment, handle and
// address formulas below all take their remainders against these two counts.
constexpr std::size_t kMarkers = 5000;
constexpr std::size_t kOrganisations = 500;
constexpr std::size_t kAddressesPerMail = 6;
constexpr std::size_t kMailsPerThread = 5;

// An organisation's domain and its label are both built from the letters of the same number, and
// that shared text ties a mail address to its marker.
std::string org_domain(std::size_t org) { return "org" + zelto_bench::letters(org) + ".com"; }
// The remainder spreads the 4500 people evenly, nine to a domain: persons 3 and 503 both get an
// address at organisation 3's domain.
std::string person_handle(std::size_t person) {
  return "p" + std::to_string(person) + "@" + org_domain(person % kOrganisations);
}

// Holds the two inputs of one graph run, the written rows and the marker list, which must describe
// the same identities.
struct GraphLedger {
  zelto_bench::SchemaLedger ledger{{"IDENTITY_MARKER_V1", "PROSPECT_V1", "IDENTITY_MERGE_V1", "ARTIFACT_ADDRESSES_V1",
                                    "ARTIFACT_ENVELOPE_V2"}};
  std::vector<ovik_kl::d2::GroundMarker> markers;
};

std::unique_ptr<GraphLedger> graph_ledger(std::size_t mails) {
  auto built = std::make_unique<GraphLedger>();
  zelto_bench::SchemaLedger& ledger = built->ledger;
  // No identity marker holds the owner's address. It is spelled out again where mails get their
  // addresses, so the two must stay equal.
  ledger.put("d2:prospect:mailbox", "prospect", json::object{{"name", "mailbox"}, {"handles", json::array{"me@own.io"}}});
  const std::size_t people = kMarkers - kOrganisations;
  for (std::size_t i = 0; i < kMarkers; ++i) {
    const bool org = i >= people;
    // Numbering restarts at 0 for organisations, so marker 4503 is organisation 3 and matches the
    // number its domain is made from.
    const std::size_t n = org ? i - people : i;
    const std::string slug = org ? "org-" + zelto_bench::letters(n) : "person-" + std::to_string(n);
    const std::string label = org ? "Org" + zelto_bench::letters(n) + " Ltd" : "Person " + zelto_bench::letters(n);
    json::array contains;
    json::array handles;
    if (org) {
      // Organisation n takes persons 3n to 3n+2, so persons 0 to 1499 each belong to exactly one
      // organisation and the rest to none. Membership doesn't follow the mail domain: organisation
      // 1 contains person 4, whose address is at organisation 4.
      for (std::size_t k = 0; k < 3; ++k) contains.emplace_back("person-" + std::to_string((n * 3 + k) % people));
    } else {
      handles.emplace_back(person_handle(n));
    }
    ledger.put("d2:identity:" + slug, "identity-marker",
               json::object{{"slug", slug}, {"label", label}, {"kind", "identity"},
                            {"entity_kind", org ? "org" : "person"}, {"status", "core"}, {"contains", contains},
                            {"cited_ref", "d2:artifact:0"}, {"cited_quote", label}, {"cited_span", json::array{0, 1}},
                            {"refs", json::array{"d2:artifact:0"}}, {"worker_provider", "bench"},
                            {"handles", handles}});
    built->markers.push_back({slug, label, org ? "org" : "person", {"d2:artifact:0"}});
  }
  // Slug order differs from creation order: organisations move ahead of people, and person-10
  // comes before person-2.
  std::ranges::sort(built->markers, [](const auto& a, const auto& b) { return ovik_kl::js::js_less(a.slug, b.slug); });
  // A fixed multiplicative walk spreads each mail's people over the whole mailbox; the
  // owner is on every tenth mail.
  for (std::size_t m = 0; m < mails; ++m) {
    const std::string ref = "d2:artifact:m" + std::to_string(m);
    json::array addresses;
    for (std::size_t a = 0; a < kAddressesPerMail; ++a) {
      // The steps for the six positions differ modulo 4500, so no person appears twice in a mail.
      // For mail 7, position 1, the sum is 55433 + 104729 + 31 = 160193, which gives person 2693.
      // The owner replaces the last position, so the count stays at six.
      std::string address = (a == kAddressesPerMail - 1 && m % 10 == 0)
                                ? std::string("me@own.io")
                                : person_handle((m * 7919 + a * 104729 + (m / kMailsPerThread) * 31) % people);
      addresses.push_back(json::object{{"header", a == 0 ? "from" : "to"}, {"address", address}});
    }
    ledger.put("d2:artifact-addresses:" + ref, "artifact-addresses",
               json::object{{"artifact_ref", ref}, {"addresses", addresses}});
    ledger.put(ovik_kl::d2::envelope_key(ref), ovik_kl::d2::kEnvelopeKind,
               json::object{{"artifact_ref", ref},
                            {"sent_at", "2025-03-07T14:05:09.000Z"},
                            {"thread_key", "t" + std::to_string(m / kMailsPerThread)}},
               ovik_kl::d2::kEnvelopeVersion);
  }
  return built;
}

GraphLedger& ledger_of(std::size_t mails) {
  // Each size is built once and kept until the program exits, so repeated runs reuse it and the
  // returned reference stays valid.
  static std::map<std::size_t, std::unique_ptr<GraphLedger>> built;
  auto& slot = built[mails];
  if (!slot) slot = graph_ledger(mails);
  return *slot;
}

void BM_GroundGraph(benchmark::State& state) {
  const auto mails = static_cast<std::size_t>(state.range(0));
  GraphLedger& built = ledger_of(mails);
  std::size_t pairs = 0;
  for (auto _ : state) {
    // The graph is destroyed at the end of each pass, so freeing it is timed too, while building
    // the ledger is not.
    ovik_kl::d2::GroundGraph graph = ovik_kl::d2::ground_graph(built.ledger.log(), built.markers);
    pairs = graph.size();
    benchmark::DoNotOptimize(graph);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  // Items are header addresses, 150000 per pass at 25000 mails, so linear growth shows as a steady
  // item rate across both sizes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mails * kAddressesPerMail));
}

}  // namespace

// 25k and 50k mails × 6 addresses, 5k markers, 500 organisations.
BENCHMARK(BM_GroundGraph)->Arg(25000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
