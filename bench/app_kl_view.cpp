// The web page's view answer: the served view with its open conflicts, written as the
// page's compact JSON text. A synthetic view of claims and identities (one identity to
// five claims, 10,000 claims make about 20 MB of text) is written by the page writer and,
// for comparison in the same run, by Boost.JSON's serializer over the same values. The
// "Whole" pair builds the record objects and writes them, as the command does; the
// "Text" pair writes an object built once. Bytes per second count the page text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <boost/json/serialize.hpp>

#include "app/src/kl/page_records.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/js/compact_json.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace json = boost::json;

// Repeats the seed and a space until the text is long enough, then cuts it to exactly `size`
// bytes, so the last word may be broken. A 20-byte seed for 300 bytes takes 15 rounds of 21, 315
// bytes, and loses the last 15. The cut counts bytes, so a seed beyond ASCII could end inside a
// character.
std::string filler(std::string_view seed, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    out += seed;
    out += ' ';
  }
  out.resize(size);
  return out;
}

// Every value follows from the index, with no random source, so each benchmark given the same
// count gets the same view. The count must be 0 or at least 5: with 1 to 4 claims `identities` is
// 0 and the modulo below divides by zero.
d2::EngineView synthetic_view(std::int64_t claims) {
  d2::EngineView view;
  const std::int64_t identities = claims / 5;
  // The quotation marks and the tab make a JSON writer escape within each quote. At 1,200 bytes a
  // claim, the quotes alone give 12 MB of text at 10,000 claims.
  const std::string quote = filler("We agreed to \"ship\" the pilot on Friday\tand review it the week after.", 1200);
  for (std::int64_t i = 0; i < claims; ++i) {
    d2::SurfaceClaim claim;
    claim.id = "d2:claim:" + std::to_string(i);
    // The remainder keeps each subject among the identities built further down: with 2,500 claims
    // there are 500 identities, so claims 3, 503 and 1003 all name person-3.
    claim.subject_slug = "person-" + std::to_string(i % identities);
    claim.subject_label = "Person " + std::to_string(i % identities);
    claim.holder = "owner";
    claim.predicate_kind = "commitment";
    claim.attributes = json::object{{"due", "2024-02-01"}, {"weight", 0.75}, {"count", i}};
    claim.settledness = "asserted";
    claim.value = "will send the signed contract";
    if (i % 2 == 0) claim.title = "Contract " + std::to_string(i);
    claim.object_slug = "acme";
    claim.cited_ref = "d2:artifact:" + std::to_string(i);
    claim.cited_quote = quote;
    claim.cited_span = json::array{i, i + 40};
    claim.attribution = "from-mail";
    // Mixes whole and fractional numbers: claim 40 gets 1.0, claim 42 about 0.42, and claim 97
    // wraps round to 0.
    claim.confidence = (i % 10 == 0) ? 1.0 : 0.01 * static_cast<double>(i % 97);
    claim.terms = {{"contract", "contract", "specific"}, {"Friday", "friday", "generic"}};
    if (i % 3 == 0) {
      claim.project = d2::SurfaceClaimProject{
          "acme-pilot", "Acme pilot", {"term", "d2:artifact:1", "pilot", "named in the mail"}, "term-match", {}};
    }
    claim.authored_by = d2::AuthoredBy{"owner", std::nullopt};
    view.view.claims.push_back(std::move(claim));
  }
  for (std::int64_t i = 0; i < identities; ++i) {
    d2::SurfaceIdentity identity;
    identity.id = "d2:identity:" + std::to_string(i);
    identity.slug = "person-" + std::to_string(i);
    identity.label = "Person " + std::to_string(i);
    identity.entity_kind = "person";
    identity.cited_ref = "d2:artifact:" + std::to_string(i);
    identity.cited_quote = filler("Best regards, Person", 300);
    identity.handles = {"person" + std::to_string(i) + "@example.com"};
    identity.aliases = {"P. " + std::to_string(i)};
    // Filled by position, so these values must stay in the order of the struct's fields.
    identity.correspondence = d2::SurfaceCorrespondence{static_cast<std::uint64_t>(i), 3, 1, 2,
                                                        "2024-01-01T00:00:00.000Z", "2024-01-15T10:00:00.000Z",
                                                        true, false};
    view.view.identities.push_back(std::move(identity));
  }
  // One conflict per hundred claims: 25 for 2,500, and none below 100.
  for (std::int64_t i = 0; i < claims / 100; ++i) {
    view.conflicts.push_back(d2::ConflictRecord{"d2:refine:conflict:n:" + std::to_string(i), "n", "claim", "key",
                                                quote.substr(0, 200), "owner", {"llm-agent-1", "owner"}, i % 2 == 0});
  }
  return view;
}

void BM_KlViewWhole_PageWriter(benchmark::State& state) {
  // Built before the loop, so the generation is not timed.
  const d2::EngineView view = synthetic_view(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zelto::kl::kl_view_text(view);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // `bytes` holds the last pass's length, which stands for every pass because the view does not
  // change.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_KlViewWhole_BoostSerialize(benchmark::State& state) {
  const d2::EngineView view = synthetic_view(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The JSON object is a temporary, so building it and freeing it are both timed along with the
    // serializing.
    std::string text = json::serialize(zelto::kl::kl_view_json(view));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_KlViewText_PageWriter(benchmark::State& state) {
  // The synthetic view is gone after this line; the loop reads only the finished object, which
  // leaves the text writing as the timed work.
  const json::object value = zelto::kl::kl_view_json(synthetic_view(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ovik_kl::js::compact_json_text(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_KlViewText_BoostSerialize(benchmark::State& state) {
  const json::object value = zelto::kl::kl_view_json(synthetic_view(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::serialize(value);
    // The rate counts the bytes of this serializer's own text, which can differ in length for the
    // same values, as in how a fraction is written.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// Claims (identities are a fifth of them): 2,500 and 10,000, to show the growth is linear.
BENCHMARK(BM_KlViewWhole_PageWriter)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KlViewWhole_BoostSerialize)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KlViewText_PageWriter)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KlViewText_BoostSerialize)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
