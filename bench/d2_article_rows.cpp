// The ledger side of the two article writers, with the model taken out:
// - the re-projected article row of a long prose: stringified, cut once to the size
//   bound and stringified again, for 12.5, 25 and 50 KB of prose; linear in the prose;
// - one subject-article render of a subject with 10, 100 and 1000 live claims against a
//   model that answers at once with an edit that keeps the article and adds the call's
//   new claims (each call works its batch in); linear in the subject's claims but for
//   the article every call shows again. The writes a render hands back are not run, so
//   every iteration renders the same subject afresh.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/claim_index.hpp"
#include "kl/d2/claims/subject_article_upkeep.hpp"
#include "kl/d2/claims/subject_articles.hpp"
#include "kl/d2/conflicts/reprojection.hpp"
#include "kl/js/stringify.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace ai = ovik_kl::ai;
namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;

/// About `bytes` bytes of prose: sentences with a quote, a line break and a non-ASCII
/// letter, so the stringify escapes and the cut counts UTF-16 units.
std::string long_prose(std::size_t bytes) {
  std::string prose;
  for (std::size_t n = 0; prose.size() < bytes; ++n) {
    prose += fmt::format("The harbor team said \"week {}\" numbers hold; Bj\u00f6rn agreed.\n", n);
  }
  return prose;
}

void BM_BoundedArticlePayload(benchmark::State& state) {
  d2::ArticleRowInput input;
  input.slug = "harbor";
  input.source_file = "notes/harbor.md";
  input.facts = json::array{json::object{{"text", "The numbers hold."}, {"authored", true}}};
  input.worker_provider = "openai";
  input.ai_trace_ref = "meta:ai-trace:d2-reproject-harbor";
  input.prose = long_prose(static_cast<std::size_t>(state.range(0)));
  std::uint64_t size = 0;
  for (auto _ : state) {
    json::object payload = d2::bounded_article_payload(input);
    size = payload.at("size_bytes").to_number<std::uint64_t>();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["size_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BoundedArticlePayload)->Arg(12'500)->Arg(25'000)->Arg(50'000);

/// A model that answers at once with an edit: keep every element of the article so far
/// and add one paragraph whose one sentence cites the claim keys of the request it has
/// not cited before, so the article grows by each call's batch. One model per render.
class CitingModel final : public ai::ModelClient {
 public:
  std::string name() const override { return "openai"; }
  std::string model() const override { return "instant-model"; }
  bool is_openai_compatible() const override { return true; }

  boost::asio::awaitable<ai::RawCallResult> call(json::value request) const override {
    const std::string text = ovik_kl::js::js_stringify(request);
    json::array refs;
    for (std::size_t at = text.find("bk-"); at != std::string::npos; at = text.find("bk-", at + 3)) {
      std::string key = text.substr(at, 8);
      if (cited_.insert(key).second) refs.emplace_back(key);
    }
    json::array keep;
    for (std::size_t element = 0; element < elements_; ++element) keep.emplace_back(element);
    json::object sentence{{"text", fmt::format("Mara keeps part {} of the harbor numbers.", elements_)},
                          {"claim_refs", std::move(refs)}};
    json::object element{{"kind", "paragraph"}, {"sentences", json::array{std::move(sentence)}}};
    ++elements_;
    const std::string answer = ovik_kl::js::js_stringify(
        json::object{{"keep", std::move(keep)}, {"elements", json::array{std::move(element)}}});
    co_return ai::testing::reply_status(200, ai::testing::chat_answer(answer)).result;
  }

 private:
  mutable std::unordered_set<std::string> cited_;
  mutable std::size_t elements_ = 0;
};

class RenderLedger {
 public:
  explicit RenderLedger(std::size_t claims)
      : ledger_({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"}),
        host_(std::make_shared<ai::testing::TestHost>(ledger_.runtime())) {
    if (!d2::register_subject_article_schemas(ledger_.runtime())) std::abort();
    for (std::size_t n = 0; n < claims; ++n) {
      json::object claim{{"subject_slug", "mara"},       {"subject_label", "Mara"},
                         {"holder", "mara"},             {"predicate_kind", "commits-to"},
                         {"attributes", json::object{}}, {"settledness", "proposed"},
                         {"value", fmt::format("Mara sends the harbor numbers of week {}.", n)},
                         {"cited_ref", fmt::format("mail-{}", n)},
                         {"cited_quote", "the numbers"}, {"cited_span", json::array{0, 11}},
                         {"realm", "work"},              {"worker_provider", "p"},
                         {"attribution", "first-party"}, {"confidence", 1},
                         {"terms", json::array{}}};
      ledger_.put(fmt::format("bk-{:05}", n), "entity-claim", claim, 6);
    }
    auto context = std::make_shared<d2::ArticleRenderContext>();
    std::vector<d2::IndexedClaim> indexed;
    for (const fsl::SharedRow& row : d2::live_entity_claims(ledger_.runtime())) {
      indexed.push_back(d2::IndexedClaim{fsl::row_field_text(*row, "_key"), "mara", "mara", "",
                                         fsl::row_field_text(*row, "predicate_kind"), {}, row});
    }
    context->claims = d2::index_claims(std::move(indexed));
    context->worker_provider = "openai";
    context_ = std::move(context);
  }

  std::expected<d2::SubjectArticleRenderResult, std::string> render() {
    ai::WorkerOptions options;
    options.attempts = 1;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    auto model = std::make_shared<CitingModel>();
    return ai::testing::run_task(d2::render_subject_article(
        context_, "mara", ai::WorkerConfig::make("openai", "instant-model", model, options), host_));
  }

 private:
  zelto_bench::SchemaLedger ledger_;
  std::shared_ptr<ai::testing::TestHost> host_;
  std::shared_ptr<const d2::ArticleRenderContext> context_;
};

void BM_SubjectArticleRender(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  RenderLedger ledger(claims);
  std::size_t writes = 0;
  for (auto _ : state) {
    auto rendered = ledger.render();
    if (!rendered || rendered->outcome != d2::ArticleRenderOutcome::written) {
      state.SkipWithError(rendered ? "the render wrote no article" : rendered.error().c_str());
      return;
    }
    writes = rendered->writes.size();
    benchmark::DoNotOptimize(rendered);
  }
  state.counters["claims"] = static_cast<double>(claims);
  state.counters["writes"] = static_cast<double>(writes);
}
BENCHMARK(BM_SubjectArticleRender)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
