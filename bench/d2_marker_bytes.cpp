// What the read's identity markers cost on the ledger, and two hot paths of the read
// stages' builds and applies.
//
// Marker bytes per mail: the identity applies of a read, one mail per batch, where every
// mail names the same organisation (as the owner's organisation is in a real mailbox)
// and one person of its own. "per step" writes the changed markers at the end of every
// apply, as the read once did; "deferred" lets the applies change the index only and
// writes what changed once at the end, as the read does now. The counters give the
// identity-marker bytes per mail, the rows written and the largest row: per step, the
// bytes per mail grow with the mail count (the organisation's row, with a `refs` list
// that lists every mail, is rewritten per mail); deferred, they stay flat.
//
// KNOWN selection: `select_known_entries` over 500 and 5,000 markers for a batch of four
// mails; it should be linear in the markers (10x markers within 12x time).
//
// Grounding on one mail: 1 and 20 quotes grounded in one 50 KB mail, as an apply grounds
// the quotes of a batch. With the per-batch cache of the mail's normal form the 20 should
// cost within 3x the one; per quote, side by side, they cost about 20x.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bench/bench_runtime.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/identity/answer_markers.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/js/stringify.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace core = ovik_kl::core;
namespace json = boost::json;

std::string marker_bench_ref(std::size_t n) {
  std::string digits = std::to_string(n);
  return "d2:artifact:m" + std::string(6 - std::min<std::size_t>(6, digits.size()), '0') + digits;
}

std::string marker_bench_mail(std::size_t n) {
  return "From: Dana Smith <dana@brindle.com>\nTo: Owner <owner@example.com>\nSubject: Order " + std::to_string(n) +
         "\n\nHello,\n\nDana Smith is the head of procurement at Brindle. Order " + std::to_string(n) +
         " ships next week; your contact at the depot is Rep " + std::to_string(n) + ".\n\nDana";
}

json::object marker_bench_answer(std::size_t n) {
  const std::string ref = marker_bench_ref(n);
  json::array markers;
  markers.push_back(json::object{{"label", "Brindle"},
                                 {"entity_kind", "org"},
                                 {"cited_ref", ref},
                                 {"quote", "the head of procurement at Brindle"}});
  markers.push_back(json::object{{"label", "Rep " + std::to_string(n)},
                                 {"entity_kind", "person"},
                                 {"cited_ref", ref},
                                 {"quote", "your contact at the depot is Rep " + std::to_string(n)}});
  return json::object{{"markers", std::move(markers)}, {"merges", json::array{}}};
}

// range(0): mails; range(1): 0 per step, 1 deferred.
void BM_MarkerBytesPerMail(benchmark::State& state) {
  const auto mails = static_cast<std::size_t>(state.range(0));
  const bool deferred = state.range(1) == 1;
  d2::MarkerSourceTexts sources;
  std::vector<json::object> answers;
  for (std::size_t n = 1; n <= mails; ++n) {
    sources.emplace(marker_bench_ref(n), marker_bench_mail(n));
    answers.push_back(marker_bench_answer(n));
  }
  std::size_t bytes = 0;
  std::size_t rows = 0;
  std::size_t largest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<zelto_bench::BenchRuntime>();
    core::KlRuntime& runtime = bench->runtime();
    for (const char* symbol : {"IDENTITY_MARKER_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"})
      runtime.log->registry().insert(core::schemas::find_schema_entry(symbol)->definition);
    d2::MarkerIndex index;
    index.writes_deferred = deferred;
    state.ResumeTiming();

    for (std::size_t n = 0; n < mails; ++n) {
      core::OrderedTextSet named;
      d2::GroundingTexts grounding(sources);
      auto applied = d2::apply_markers_and_merges(runtime, index, "openai", d2::IdentityAddressEvidence{}, grounding,
                                                  "d2-identity-v4-bench", {}, {}, answers[n], named);
      if (!applied) std::abort();
    }
    if (!d2::flush_identity_markers(runtime, index, "openai")) std::abort();

    state.PauseTiming();
    bytes = rows = largest = 0;
    for (const core::fsl::SharedRow& row : core::fsl::rows_of_schema(runtime.log->index(), "identity-marker")) {
      const std::size_t size = ovik_kl::js::js_stringify(*row).size() + 1;
      bytes += size;
      largest = std::max(largest, size);
      ++rows;
    }
    bench.reset();
    state.ResumeTiming();
  }
  state.SetLabel(deferred ? "deferred" : "per step");
  state.counters["marker_bytes_per_mail"] = static_cast<double>(bytes) / static_cast<double>(mails);
  state.counters["marker_rows"] = static_cast<double>(rows);
  state.counters["largest_row_bytes"] = static_cast<double>(largest);
}
BENCHMARK(BM_MarkerBytesPerMail)
    ->ArgsProduct({{100, 400, 4000}, {0, 1}})
    ->ArgNames({"mails", "deferred"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Markers alternating person and organisation, each with an address and a few refs; one
// in fifty is named by the batch's text, one in a hundred holds one of its addresses.
std::vector<d2::MarkerRecord> known_bench_markers(std::size_t count) {
  std::vector<d2::MarkerRecord> markers;
  markers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    d2::MarkerRecord marker;
    const std::string id = std::to_string(i);
    const bool org = i % 2 == 1;
    marker.entity_kind = org ? d2::EntityKind::org : d2::EntityKind::person;
    marker.label = org ? "Firm" + id + " Holdings" : "Pat Family" + id;
    marker.slug = org ? "firm" + id + "-holdings" : "pat-family" + id;
    d2::add_marker_alias(marker, marker.label, "d2:artifact:x", "quote", "d2:artifact:x");
    marker.handles.insert("person" + id + "@example" + id + ".com");
    for (std::size_t r = 0; r < 1 + i % 5; ++r) marker.refs.insert("d2:artifact:r" + std::to_string(r));
    markers.push_back(std::move(marker));
  }
  return markers;
}

void BM_SelectKnownEntries4MailBatch(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<d2::MarkerRecord> markers = known_bench_markers(count);
  std::string text;
  d2::AddressSet addresses;
  for (std::size_t mail = 0; mail < 4; ++mail) {
    text += "Hello, a note on the order.\n";
    for (std::size_t i = mail; i < count; i += 50) text += i % 2 == 1 ? "Firm" + std::to_string(i) + " Holdings. " : "Dr Family" + std::to_string(i) + ". ";
  }
  for (std::size_t i = 0; i < count; i += 100) addresses.insert("person" + std::to_string(i) + "@example" + std::to_string(i) + ".com");
  const core::OrderedTextSet slugs;
  std::size_t left_out = 0;
  for (auto _ : state) {
    d2::KnownSelection selection = d2::select_known_entries(markers, addresses, text, slugs);
    left_out = selection.left_out;
    benchmark::DoNotOptimize(selection);
  }
  state.counters["left_out"] = static_cast<double>(left_out);
  state.SetComplexityN(static_cast<std::int64_t>(count));
}
BENCHMARK(BM_SelectKnownEntries4MailBatch)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A 50 KB mail with `quotes` distinct sentences near its end, each grounded once.
// range(1): 1 grounds them as a batch's apply does, through one `GroundingTexts` per
// batch (the mail's normal form built once); 0 calls `ground_quote` per quote, which
// builds the normal form every time.
void BM_GroundQuotesOnOne50KBMail(benchmark::State& state) {
  const auto quotes = static_cast<std::size_t>(state.range(0));
  const bool per_batch = state.range(1) == 1;
  std::string mail;
  while (mail.size() < 50 * 1024) mail += "Thanks for the \u201Cquarterly\u201D review \u2013 the numbers look good.\n";
  std::vector<std::string> wanted;
  for (std::size_t q = 0; q < quotes; ++q) {
    const std::string sentence = "Item " + std::to_string(q) + " of the launch plan is approved for spring";
    mail += sentence + ".\n";
    wanted.push_back(sentence);
  }
  const core::TextMap<std::string> mails{{"d2:artifact:m1", mail}};
  for (auto _ : state) {
    if (per_batch) {
      d2::GroundingTexts batch(mails);
      for (const std::string& quote : wanted) benchmark::DoNotOptimize(batch.ground("d2:artifact:m1", quote));
    } else {
      for (const std::string& quote : wanted) benchmark::DoNotOptimize(d2::ground_quote(mail, quote));
    }
  }
  state.SetLabel(per_batch ? "per batch" : "per quote");
  state.counters["quotes"] = static_cast<double>(quotes);
}
BENCHMARK(BM_GroundQuotesOnOne50KBMail)
    ->ArgsProduct({{1, 20}, {1, 0}})
    ->ArgNames({"quotes", "per_batch"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
