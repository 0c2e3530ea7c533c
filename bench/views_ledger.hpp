/*
 * Fills a ledger from nothing but counters: keys, people, citations and dates follow from a row's
 * number, so two runs with the same claim count write the same payloads. context_ledger boots a
 * ViewsLedger, writes the mailbox, markers, projects and envelopes, then the claims that refer to
 * them. Each of these rows passes through put, which ends the process when the gate refuses one,
 * so a ledger handed back has every row it was asked for. A caller may grow it further with
 * write_context_claim, from the first number not yet used.
 */
#pragma once
// A ledger of the staged read's views, written through the write gate on a file that
// only counts its writes, with the d2 surface attached: identity markers, tracked
// projects, envelopes in threads of four, and live claims (a third of them
// commitments, a tenth filed under a project). The read-view and joins benchmarks
// share it.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto_bench {

// Being noreturn, it lets callers use a pointer or result right after their check, with no error
// path of their own. The message goes to stderr, apart from figures printed on stdout.
[[noreturn]] inline void views_fail(std::string_view why) {
  fmt::print(stderr, "views ledger: {}\n", why);
  std::abort();
}

namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;
namespace d2 = ovik_kl::d2;

class ViewsLedger {
 public:
  ViewsLedger() : bench_(options()) {
    // Inserted as the test ledgers do: replaces an entry the boot already registered.
    for (const char* symbol : {"GROUND_GROUP_V1", "NETWORK_MEMBERSHIP_V1"}) {
      // The entry is looked up by symbol, and a missing one stops the run before any bench row is
      // written.
      const auto* entry = ovik_kl::core::schemas::find_schema_entry(symbol);
      if (entry == nullptr) views_fail(symbol);
      runtime().log->registry().insert(entry->definition);
    }
  }

  ovik_kl::core::KlRuntime& runtime() { return bench_.runtime(); }

  // Takes the envelope fields from its arguments and the rest of the row from the payload's
  // members. All rows carry the same fixed stamp time; dates that should vary, such as
  // asserted_at, belong in the payload.
  void put(const std::string& key, std::string_view kind, const json::object& payload, std::uint64_t version = 1,
           fsl::Epistemic epistemic = fsl::Epistemic::derived) {
    fsl::Row row = fsl::stamped_row(key, kind, version, runtime().dispatcher.actor_id(), "2024-05-01T10:00:00.000Z",
                                    "bench-views", epistemic, payload.size());
    for (const auto& member : payload) row.emplace(member.key(), member.value());
    auto written = ovik_kl::core::gate_write(*runtime().log, std::move(row));
    if (!written) views_fail(written.error().display());
  }

  // The key comes from the slug alone, so each marker needs a slug of its own. The quote and span
  // are fixed filler, not taken from a real artifact.
  void marker(const std::string& slug, std::string_view kind, const json::array& handles, const json::array& refs) {
    put("d2:identity:" + slug, "identity-marker",
        json::object{{"slug", slug}, {"label", "Person " + slug}, {"kind", "identity"}, {"entity_kind", kind},
                     {"status", "core"}, {"contains", json::array{}}, {"cited_ref", "d2:artifact:0"},
                     {"cited_quote", slug}, {"cited_span", json::array{0, 1}}, {"refs", refs},
                     {"worker_provider", "bench"}, {"handles", handles}});
  }

 private:
  // Static because the constructor calls it before bench_ exists; the surface has to be in the
  // options by the time the runtime boots.
  static ovik_kl::core::BootOptions options() {
    ovik_kl::core::BootOptions options;
    options.attach_surface = d2::surface_attach();
    return options;
  }

  BenchRuntime bench_;
};

inline constexpr std::size_t kContextMarkers = 3000;
// Threads take four envelopes each, so 20000 gives 5000 full ones; a count not divisible by four
// would leave the last thread short.
inline constexpr std::size_t kContextEnvelopes = 20000;
inline constexpr std::size_t kContextProjects = 20;

// Wraps round, so any number names a marker that context_ledger wrote: 2999 gives person-2999 and
// 3000 gives person-0 again.
inline std::string context_person(std::size_t n) { return fmt::format("person-{}", n % kContextMarkers); }

// For n = 30: a commitment (30 % 3 is 0) about person-30, held by person-31 with person-37 as
// counterparty, citing m30, asserted on 2024-05-03 and linked to project-10. The key holds n
// itself, so a repeated n writes to the same key.
inline void write_context_claim(ViewsLedger& ledger, std::size_t n) {
  const bool commitment = n % 3 == 0;
  json::object claim{{"subject_slug", context_person(n)},
                     {"subject_label", "Person " + context_person(n)},
                     {"holder", context_person(n + 1)},
                     {"predicate_kind", commitment ? "commits-to" : "attribute"},
                     {"attributes", commitment ? json::object{{"counterparty_text", "Person " + context_person(n + 7)}}
                                               : json::object{{"name", n % 2 == 0 ? "title" : "likes"}}},
                     {"settledness", "proposed"},
                     {"value", fmt::format("fact {} of the harbor rollout", n)},
                     {"cited_ref", fmt::format("d2:artifact:m{}", n % kContextEnvelopes)},
                     {"cited_quote", "please confirm the numbers"},
                     {"cited_span", json::array{0, 10}},
                     {"realm", "work"},
                     {"worker_provider", "bench"},
                     {"attribution", "first-party"},
                     {"confidence", 0.8},
                     {"terms", json::array{}},
                     {"asserted_at", fmt::format("2024-05-{:02}T10:00:00.000Z", 1 + n % 28)}};
  const std::string key = fmt::format("d2:claim:bench:{}", n);
  ledger.put(key, "entity-claim", claim, 6, fsl::Epistemic::inferred);
  if (n % 10 != 0) return;
  // Only multiples of 10 get this far, so n % 20 is 0 or 10 and the links go to project-0 and
  // project-10.
  const std::string project = fmt::format("project-{}", n % kContextProjects);
  ledger.put(fmt::format("d2:link:{}:{}", key, project), "claim-project-link",
             json::object{{"claim_ref", key},
                          {"project_slug", project},
                          {"rule", "read/v1"},
                          {"evidence", json::object{{"kind", "read"},
                                                    {"cited_ref", "m"},
                                                    {"cited_quote", "q"},
                                                    {"cited_span", json::array{0, 1}},
                                                    {"rationale", "why"}}},
                          {"basis", json::object{}},
                          {"retracted", false}});
}

// Makes 23021 puts before the first claim, then one per claim and one more for every tenth: 1000
// claims add 1100. The caller owns the result.
inline std::unique_ptr<ViewsLedger> context_ledger(std::size_t claims) {
  auto ledger = std::make_unique<ViewsLedger>();
  ledger->put("d2:prospect:mailbox", "prospect", json::object{{"name", "mailbox"}, {"handles", json::array{"me@own.io"}}});
  for (std::size_t n = 0; n < kContextMarkers; ++n) {
    ledger->marker(context_person(n), n % 10 == 0 ? "org" : "person",
                   json::array{json::string(fmt::format("p{}@x.io", n)), json::string(fmt::format("s{}@y.io", n / 2))},
                   json::array{});
  }
  for (std::size_t n = 0; n < kContextProjects; ++n) {
    ledger->put(fmt::format("d2:project:project-{}", n), "project-marker",
                json::object{{"slug", fmt::format("project-{}", n)},
                             {"label", fmt::format("Project {}", n)},
                             {"aliases", json::array{}},
                             {"source", "owner"},
                             {"status", "tracked"}},
                2, fsl::Epistemic::observed);
  }
  // The day stays within 1 to 28, valid in any month. Claim n falls on the day of the envelope it
  // cites while n is below 20000; after that the citations wrap and the days can differ.
  for (std::size_t n = 0; n < kContextEnvelopes; ++n) {
    const std::string ref = fmt::format("d2:artifact:m{}", n);
    ledger->put(d2::envelope_key(ref), d2::kEnvelopeKind,
                json::object{{"artifact_ref", ref},
                             {"sent_at", fmt::format("2024-05-{:02}T10:00:00.000Z", 1 + n % 28)},
                             {"thread_key", fmt::format("t{}", n / 4)}},
                d2::kEnvelopeVersion);
  }
  for (std::size_t n = 0; n < claims; ++n) write_context_claim(*ledger, n);
  return ledger;
}

}  // namespace zelto_bench
