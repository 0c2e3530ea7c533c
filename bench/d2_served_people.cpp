// The documents-and-people half of the served view over 5k and 10k identities with
// contacts: every identity has a handle and appears on four mails (addresses and envelope
// rows, threads of four mails), one in ten is merged into the identity before it, one in
// twenty is named in an open identity suggestion, and an article, a note and a realm
// decision stand per hundred identities. The ledger holds no claims, so the view's claim
// half is empty and the time is the documents and people (contacts included). It must
// grow linearly in the rows: 10k within 2.2x of 5k.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace json = boost::json;

std::string people_handle(std::size_t n) { return fmt::format("person{}@people.example", n); }

zelto_bench::SchemaLedger& people_ledger(std::size_t identities) {
  static std::map<std::size_t, std::unique_ptr<zelto_bench::SchemaLedger>> ledgers;
  auto& held = ledgers[identities];
  if (held) return *held;
  held = std::make_unique<zelto_bench::SchemaLedger>(std::initializer_list<const char*>{
      "IDENTITY_MARKER_V1", "PROSPECT_V1", "IDENTITY_MERGE_V1", "IDENTITY_SUGGESTION_V1", "ARTIFACT_ADDRESSES_V1",
      "ARTIFACT_ENVELOPE_V2", "NETWORK_MEMBERSHIP_V1", "ARTICLE_V1", "NOTE_V1", "REALM_MEMBERSHIP_V2"});
  zelto_bench::SchemaLedger& ledger = *held;
  ledger.put("d2:prospect:mailbox", "prospect",
             json::object{{"name", "mailbox"}, {"handles", json::array{"me@own.example"}}});
  for (std::size_t i = 0; i < identities; ++i) {
    const std::string slug = fmt::format("person-{}", i);
    ledger.put("d2:identity:" + slug, "identity-marker",
               json::object{{"slug", slug},
                            {"label", fmt::format("Person {}", i)},
                            {"kind", "identity"},
                            {"entity_kind", i % 5 == 0 ? "org" : "person"},
                            {"status", "core"},
                            {"contains", json::array{}},
                            {"cited_ref", "d2:artifact:0"},
                            {"cited_quote", slug},
                            {"cited_span", json::array{0, 1}},
                            {"refs", json::array{}},
                            {"worker_provider", "bench"},
                            {"handles", json::array{json::string(people_handle(i))}}});
    if (i % 10 == 9) {
      ledger.put("d2:identity-merge:" + slug, "identity-merge",
                 json::object{{"synonym_slug", slug},
                              {"master_slug", fmt::format("person-{}", i - 1)},
                              {"rationale", "same person"}});
    }
    if (i % 20 == 3) {
      ledger.put(fmt::format("d2:identity-suggestion:{}", i), "identity-suggestion",
                 json::object{{"slugs", json::array{json::string(slug), json::string(fmt::format("person-{}", i + 1))}},
                              {"labels", json::array{}},
                              {"evidence", "e"},
                              {"rationale", "r"},
                              {"cited_ref", "c"},
                              {"cited_quote", "q"},
                              {"status", "open"}});
    }
    if (i % 100 == 0) {
      const std::string article = fmt::format("topic-{}", i);
      ledger.put("d2:article:" + article, "article",
                 json::object{{"slug", article},      {"title", fmt::format("Topic {}", i)},
                              {"tldr", ""},           {"facts", json::array{}},
                              {"tags", json::array{}}, {"article", "body"},
                              {"source_files", json::array{}}, {"fact_count", 0},
                              {"grounded_fact_count", 0}, {"size_bytes", 4},
                              {"worker_provider", "bench"}});
      ledger.put("d2:realm:" + article, "realm-membership",
                 json::object{{"unit_ref", "d2:article:" + article}, {"unit_kind", "article"},
                              {"realm", "business-ground"}, {"member", true}, {"score", 1},
                              {"status", "core"}, {"border_test", "b"}, {"rationale", "r"},
                              {"worker_provider", "w"}},
                 2);
      ledger.put(fmt::format("d2:note:{}", i), "note",
                 json::object{{"title", "t"}, {"body", "b"}, {"refs", json::array{}}});
    }
  }
  // Four mails per identity, in threads of four; each mail from one person to two others
  // and the owner.
  for (std::size_t m = 0; m < identities * 4; ++m) {
    const std::string ref = fmt::format("d2:artifact:mail-{}", m);
    json::array addresses{json::object{{"header", "from"}, {"address", people_handle(m / 4)}},
                          json::object{{"header", "to"}, {"address", people_handle((m / 4 + 1) % identities)}},
                          json::object{{"header", "to"}, {"address", people_handle((m * 7 + 3) % identities)}},
                          json::object{{"header", "cc"}, {"address", "me@own.example"}}};
    ledger.put("d2:artifact-addresses:" + ref, "artifact-addresses",
               json::object{{"artifact_ref", ref}, {"addresses", std::move(addresses)}});
    ledger.put(d2::envelope_key(ref), d2::kEnvelopeKind,
               json::object{{"artifact_ref", ref},
                            {"sent_at", fmt::format("2025-03-{:02}T10:00:00.000Z", 1 + m % 28)},
                            {"thread_key", fmt::format("t{}", m / 4)}},
               d2::kEnvelopeVersion);
  }
  return ledger;
}

void BM_ServedDocumentsAndPeople(benchmark::State& state) {
  zelto_bench::SchemaLedger& ledger = people_ledger(static_cast<std::size_t>(state.range(0)));
  ovik_kl::core::KlRuntime& runtime = ledger.runtime();
  const d2::SurfaceState surface = d2::surface_state_of_rows(runtime.log->rows());
  std::size_t identities = 0;
  for (auto _ : state) {
    d2::ServedView view = d2::build_served_projection(surface, runtime);
    identities = view.identities.size();
    benchmark::DoNotOptimize(view.identities.data());
  }
  state.counters["identities"] = static_cast<double>(identities);
  state.counters["rows"] = static_cast<double>(runtime.log->rows().size());
}
BENCHMARK(BM_ServedDocumentsAndPeople)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
