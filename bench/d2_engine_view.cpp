// The complete served view through the engine on a synthetic ledger of identities,
// entity claims, tracked projects and claim-project links written through the gate, at
// two sizes that differ by a factor of two in every kind of row:
// - `Engine::view` and the JSON text of the view (what a client receives);
// - `Engine::search` over the same ledger, which builds its own view and walks it (a
//   term about one claim in a hundred carries);
// both must grow no worse than linearly with the rows, and a search should cost little
// more than the view build it rests on.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_engine.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_search.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/js/stringify.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;

struct ViewSizes {
  std::size_t identities;
  std::size_t claims;
  std::size_t projects;
  std::size_t links;
};

ViewSizes sizes_of(const benchmark::State& state) {
  return ViewSizes{static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                   static_cast<std::size_t>(state.range(2)), static_cast<std::size_t>(state.range(3))};
}

std::uint64_t view_next(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed >> 33;
}

void view_put(ovik_kl::core::KlRuntime& runtime, const std::string& key, std::string_view kind, std::uint64_t version,
              const json::object& payload) {
  fsl::Row row = fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(), "2024-05-01T10:00:00.000Z",
                                  "bench-view", fsl::Epistemic::derived, payload.size());
  for (const auto& member : payload) row.emplace(member.key(), member.value());
  if (!ovik_kl::core::gate_write(*runtime.log, std::move(row))) std::abort();
}

/// People and organisations (one in five), claims about them that cite one of four mails
/// per identity and name a person's organisation, tracked projects, and links of the
/// first claims to the projects (read links; one in five a term link).
void grow_view_ledger(ovik_kl::core::KlRuntime& runtime, const ViewSizes& sizes) {
  if (!d2::register_recognition_schemas(runtime) || !d2::register_project_schemas(runtime)) std::abort();
  std::uint64_t seed = 17;
  const std::size_t mails = sizes.identities * 4;
  for (std::size_t i = 0; i < sizes.identities; ++i) {
    const std::string slug = fmt::format("s-{}", i);
    json::object marker{{"slug", slug},
                        {"label", fmt::format("Subject {}", i)},
                        {"kind", "identity"},
                        {"entity_kind", i % 5 == 0 ? "org" : "person"},
                        {"status", "core"},
                        {"contains", json::array{}},
                        {"cited_ref", ""},
                        {"cited_quote", ""},
                        {"cited_span", json::array{0, 1}},
                        {"refs", json::array{fmt::format("mail-{}", view_next(seed) % mails)}},
                        {"worker_provider", "p"},
                        {"handles", json::array{fmt::format("s{}@x.io", i)}}};
    view_put(runtime, "d2:identity:" + slug, "identity-marker", 1, marker);
  }
  for (std::size_t p = 0; p < sizes.projects; ++p) {
    d2::ProjectRecord record;
    record.slug = fmt::format("proj-{}", p);
    record.label = fmt::format("Project {}", p);
    view_put(runtime, std::string(d2::kProjectKeyPrefix) + record.slug, d2::kProjectMarkerKind,
             d2::kProjectMarkerVersion, d2::project_marker_payload(record));
  }
  constexpr const char* kPredicates[] = {"attribute", "member-of", "commits-to", "represents"};
  for (std::size_t c = 0; c < sizes.claims; ++c) {
    const std::size_t subject = view_next(seed) % sizes.identities;
    const std::string predicate = kPredicates[view_next(seed) % std::size(kPredicates)];
    json::object claim{{"subject_slug", fmt::format("s-{}", subject)},
                       {"subject_label", fmt::format("Subject {}", subject)},
                       {"holder", fmt::format("s-{}", view_next(seed) % sizes.identities)},
                       {"predicate_kind", predicate},
                       {"attributes", predicate == "attribute"
                                          ? json::object{{"name", c % 2 == 0 ? "title" : "phone"}}
                                          : json::object{}},
                       {"settledness", "proposed"},
                       {"value", fmt::format("value {} of the harbor numbers", c)},
                       {"cited_ref", fmt::format("mail-{}", view_next(seed) % mails)},
                       {"cited_quote", "please confirm the numbers by Friday"},
                       {"cited_span", json::array{0, 10}},
                       {"realm", "work"},
                       {"worker_provider", "p"},
                       {"attribution", "first-party"},
                       {"confidence", 1},
                       {"terms", json::array{"harbor", fmt::format("term{}", c % 97)}},
                       {"asserted_at", fmt::format("2024-{:02}-{:02}", c % 12 + 1, c % 28 + 1)}};
    if (predicate != "attribute") claim["object_slug"] = fmt::format("s-{}", (subject / 5) * 5);
    view_put(runtime, fmt::format("d2:claim:{}", c), "entity-claim", 6, claim);
  }
  for (std::size_t l = 0; l < sizes.links; ++l) {
    d2::ClaimProjectLink link;
    link.claim_ref = fmt::format("d2:claim:{}", l * sizes.claims / sizes.links);
    link.project_slug = fmt::format("proj-{}", view_next(seed) % sizes.projects);
    const bool term = l % 5 == 0;
    link.rule = term ? "term/v1" : "read/v1";
    link.evidence_kind = term ? "term" : "read";
    link.cited_ref = "mail-0";
    if (term) link.basis = json::object{{"term", "harbor"}};
    view_put(runtime, "d2:link:" + link.claim_ref + ":" + link.project_slug, d2::kClaimProjectLinkKind, 1,
             d2::claim_project_link_payload(link));
  }
}

std::uint64_t grown_engine(zelto_bench::BenchEngine& bench, const ViewSizes& sizes) {
  std::uint64_t rows = 0;
  bench.engine().engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
    grow_view_ledger(runtime, sizes);
    rows = runtime.log->count();
  });
  // The first view files the whole ledger into the engine's view replica; it is no part
  // of the steady state measured below.
  if (!bench.engine().view()) std::abort();
  return rows;
}

void BM_EngineViewAndJson(benchmark::State& state) {
  const ViewSizes sizes = sizes_of(state);
  zelto_bench::BenchEngine bench;
  const std::uint64_t rows = grown_engine(bench, sizes);
  std::size_t bytes = 0;
  std::size_t claims = 0;
  double view_ms = 0;
  double json_ms = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto view = bench.engine().view();
    if (!view) std::abort();
    const auto built = std::chrono::steady_clock::now();
    std::string text;
    ovik_kl::js::js_stringify_object(text, d2::served_view_json(view->view));
    bytes = text.size();
    claims = view->view.claims.size();
    benchmark::DoNotOptimize(text);
    view_ms += std::chrono::duration<double, std::milli>(built - began).count();
    json_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - built).count();
  }
  state.counters["view_ms"] = view_ms / static_cast<double>(state.iterations());
  state.counters["json_ms"] = json_ms / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["claims_served"] = static_cast<double>(claims);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_EngineSearch(benchmark::State& state) {
  const ViewSizes sizes = sizes_of(state);
  zelto_bench::BenchEngine bench;
  const std::uint64_t rows = grown_engine(bench, sizes);
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto found = bench.engine().search("Term42", 50);
    if (!found) std::abort();
    total = found->total;
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["hits_total"] = static_cast<double>(total);
}

// identities, claims, projects, links: half the named size, then the named size.
#define ZELTO_VIEW_SIZES                                  \
  ArgNames({"identities", "claims", "projects", "links"}) \
      ->Args({5000, 50000, 1000, 25000})                  \
      ->Args({10000, 100000, 2000, 50000})                \
      ->Unit(benchmark::kMillisecond)                     \
      ->MinTime(8)

BENCHMARK(BM_EngineViewAndJson)->ZELTO_VIEW_SIZES;
BENCHMARK(BM_EngineSearch)->ZELTO_VIEW_SIZES;

}  // namespace
