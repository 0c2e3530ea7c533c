// The backfill run's hot paths over a generated mailbox: N live claims, four to a mail,
// one mail a thread, each mail with a Subject line, three addresses and the quoted line.
//
// - BM_BackfillNameMatch/N: `link_by_name_match` for one program of ten names (its
//   label and nine aliases) over N claims, 1% of which name it; each call starts from
//   the link index as it was before the first call. The run makes the whole match one
//   hold of the engine lock, so the time of a call is that hold. It should grow
//   linearly in N.
// - BM_BackfillJudgePlan/N and BM_BackfillPlainPass/N: the judge's candidate lists,
//   plans and batches (anchored threads capped at 100, recall threads at 200) beside a
//   plain pass that only reads the same live claims and the envelope index; the first
//   should stay within 3x of the second. lock_hold_ms_max is the longest of the
//   candidate and plan holds.
// - BM_FindNormalizedQuote/B: one quote located at the end of a mixed-script mail of B
//   bytes (Latin, Greek, Cyrillic, CJK, emoji); bytes per second should not fall with B.
// - BM_BackfillRunInstantModel/T: a whole run over T candidate threads (half anchored,
//   half recalled through two shared people) against a model that answers at once;
//   calls_under_lock must be 0 and lock_hold_ms_max is the longest hold (of the first run,
//   which writes the name-match links, and of the later ones, which find them written).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "bench/timed_host.hpp"
#include "kl/d2/follow_up/backfill.hpp"
#include "kl/d2/follow_up/backfill_judge.hpp"
#include "kl/d2/follow_up/claim_evidence.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/text/judge_thread_items.hpp"
#include "kl/js/stringify.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace core = ovik_kl::core;
namespace json = boost::json;

constexpr std::string_view kBenchSlug = "osprey-rollout";

/// The mailbox of one program. `anchor_every`: every claim whose thread number is a
/// multiple of it names the program in its value (1 names them all).
class BackfillCorpus {
 public:
  BackfillCorpus(std::size_t claims, std::size_t anchor_every, std::size_t anchored_threads_every = 0)
      : ledger_({"ENTITY_CLAIM_V6", "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1",
                 "ARTIFACT_V1", "ARTIFACT_ENVELOPE_V2", "ARTIFACT_ADDRESSES_V1", "PROSPECT_V1", "ABSTENTION_V1",
                 "ABSTENTION_RETRY_V1", "PROJECT_BACKFILL_RUN_V1"}) {
    d2::ProjectRecord record;
    record.slug = kBenchSlug;
    record.label = "Osprey Rollout";
    for (const char* alias : {"OR-2", "Osprey", "Rev C boards", "Harbor Link", "Kestrel Board", "Project Tern",
                              "Blue Heron", "Gannet Line", "Plover Kit"}) {
      record.aliases.push_back(d2::ProjectAlias{alias, std::nullopt, std::nullopt, 0.9, d2::AliasKind::name,
                                                d2::AliasSource::owner});
    }
    record_ = record;
    ledger_.put(d2::project_key(kBenchSlug), d2::kProjectMarkerKind, d2::project_marker_payload(record),
                d2::kProjectMarkerVersion);
    ledger_.put("d2:prospect:box", "prospect", json::object{{"name", "Owner"}, {"handles", json::array{"me@x.io"}}});

    const std::size_t threads = (claims + 3) / 4;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::string mail = fmt::format("m-{}", t);
      const std::string quote = fmt::format("The shipment {} of parts is on track.", t);
      ledger_.put(mail, "artifact",
                  json::object{{"prospect_ref", "d2:prospect:box"},
                               {"raw_content", fmt::format("Subject: weekly note {}\n\nHello team,\n{}\nWe meet on day "
                                                           "{}.\nRegards\n",
                                                           t, quote, t % 28)}});
      ledger_.put("d2:envelope:" + mail, "artifact-envelope",
                  json::object{{"artifact_ref", mail},
                               {"sent_at",
                                fmt::format("2024-{:02}-{:02}T{:02}:00:00Z", 1 + t % 12, 1 + t % 28, t % 24)},
                               {"thread_key", fmt::format("t-{}", t)}},
                  2);
      json::array addresses;
      // Threads t and t + 1 share two people, so anchored threads recall their neighbours.
      for (const std::string& address : {fmt::format("p{}@x.io", t / 2), fmt::format("q{}@x.io", t / 2),
                                         std::string("me@x.io")}) {
        addresses.push_back(json::object{{"header", "to"}, {"address", address}});
      }
      ledger_.put("d2:addresses:" + mail, "artifact-addresses",
                  json::object{{"artifact_ref", mail}, {"addresses", std::move(addresses)}});
    }
    for (std::size_t i = 0; i < claims; ++i) {
      const std::size_t t = i / 4;
      const bool names = anchored_threads_every != 0 ? (t % anchored_threads_every == 0 && i % 4 == 0)
                                                     : (i % anchor_every == 0);
      json::object claim{{"subject_slug", "ana"},
                         {"subject_label", "Ana"},
                         {"holder", ""},
                         {"predicate_kind", "works-on"},
                         {"attributes", json::object{}},
                         {"settledness", "proposed"},
                         {"value", names ? fmt::format("Osprey Rollout boards {}", i) : fmt::format("parts {}", i)},
                         {"cited_ref", fmt::format("m-{}", t)},
                         {"cited_quote", fmt::format("The shipment {} of parts is on track.", t)},
                         {"cited_span", json::array{0, 1}},
                         {"realm", "work"},
                         {"worker_provider", "p"},
                         {"attribution", "first-party"},
                         {"confidence", 1},
                         {"terms", json::array{}}};
      ledger_.put(fmt::format("k-{}", i), "entity-claim", claim, 6);
    }
  }

  core::KlRuntime& runtime() { return ledger_.runtime(); }
  const d2::ProjectRecord& record() const { return record_; }

 private:
  zelto_bench::SchemaLedger ledger_;
  d2::ProjectRecord record_;
};

template <class T>
T run_bench_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

void BM_BackfillNameMatch(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  BackfillCorpus corpus(claims, 100);
  const d2::ClaimEvidenceContext evidence = d2::claim_evidence_context(corpus.runtime());
  const d2::ProjectLinkIndex pristine = d2::build_project_link_index(corpus.runtime().log->index());
  const std::vector<d2::NameTerm> terms = d2::program_name_terms(corpus.record());
  zelto_bench::TimedHost host(corpus.runtime());
  std::uint64_t linked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d2::ProjectLinkIndex links = pristine;
    state.ResumeTiming();
    (void)host.with_runtime([&](core::KlRuntime& runtime) {
      auto outcome = d2::link_by_name_match(runtime, "bench", kBenchSlug, terms, &links, &evidence);
      if (!outcome) std::abort();
      linked = outcome->candidates;
    });
  }
  if (linked != claims / 100) state.SkipWithError("one claim in a hundred names the program");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * claims));
  state.counters["claims"] = static_cast<double>(claims);
  state.counters["terms"] = static_cast<double>(terms.size());
  state.counters["lock_hold_ms_max"] = host.longest_ms();
}
BENCHMARK(BM_BackfillNameMatch)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5);

/// The corpus with its name-match links written, and the judge's view of it.
struct JudgeSetup {
  explicit JudgeSetup(std::size_t claims) : corpus(claims, 100) {
    evidence = d2::claim_evidence_context(corpus.runtime());
    auto links = std::make_shared<d2::SharedLinkIndex>();
    links->index = d2::build_project_link_index(corpus.runtime().log->index());
    if (!d2::link_by_name_match(corpus.runtime(), "bench", kBenchSlug, d2::program_name_terms(corpus.record()),
                                &links->index, &evidence)) {
      std::abort();
    }
    context.slug = kBenchSlug;
    context.label = corpus.record().label;
    for (const d2::ProjectAlias& alias : corpus.record().aliases) context.aliases.push_back(alias.text);
    for (const core::fsl::SharedRow& claim : evidence.live_claims) {
      context.claims.insert_or_assign(core::fsl::row_field_text(*claim, "_key"),
                                      d2::JudgeClaimText{core::fsl::row_field_text(*claim, "value"),
                                                         core::fsl::row_field_text(*claim, "cited_quote"),
                                                         core::fsl::row_field_text(*claim, "cited_ref")});
    }
    context.links = std::move(links);
    context.intent_id = "bench";
    context.run_number = 1;
  }
  BackfillCorpus corpus;
  d2::ClaimEvidenceContext evidence;
  d2::JudgeContext context;
};

void BM_BackfillJudgePlan(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  JudgeSetup setup(claims);
  zelto_bench::TimedHost host(setup.corpus.runtime());
  std::size_t planned = 0;
  std::size_t batches = 0;
  for (auto _ : state) {
    d2::BackfillCandidates candidates;
    (void)host.with_runtime([&](core::KlRuntime& runtime) {
      std::lock_guard lock(setup.context.links->mutex);
      candidates = d2::gather_backfill_candidates(runtime, kBenchSlug, setup.context.links->index, setup.evidence);
    });
    planned = 0;
    batches = 0;
    for (const std::vector<d2::JudgeUnit>* units : {&candidates.thread_units, &candidates.recall_units}) {
      d2::PlanTally tally;
      std::vector<d2::JudgePlanEntry> entries;
      (void)host.with_runtime([&](core::KlRuntime& runtime) {
        auto plan = d2::backfill_judge_plan(runtime, *units, setup.context, "bench", tally);
        if (!plan) std::abort();
        entries = std::move(*plan);
      });
      planned += entries.size();
      batches += d2::batch_judge_threads(entries, setup.context).size();
    }
    benchmark::DoNotOptimize(batches);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * claims));
  state.counters["claims"] = static_cast<double>(claims);
  state.counters["planned_threads"] = static_cast<double>(planned);
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["lock_hold_ms_max"] = host.longest_ms();
}
BENCHMARK(BM_BackfillJudgePlan)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5);

// What any candidate gathering must at least do: read every live claim's key and cited
// mail, and find its thread through the envelope index.
void BM_BackfillPlainPass(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  JudgeSetup setup(claims);
  zelto_bench::TimedHost host(setup.corpus.runtime());
  for (auto _ : state) {
    std::size_t threaded = 0;
    (void)host.with_runtime([&](core::KlRuntime& runtime) {
      const auto envelopes = d2::envelopes_by_artifact(runtime.log->index());
      for (const core::fsl::SharedRow& claim : setup.evidence.live_claims) {
        const std::string key = core::fsl::row_field_text(*claim, "_key");
        const std::string cited = core::fsl::row_field_text(*claim, "cited_ref");
        const core::fsl::SharedRow* envelope = envelopes.find(cited);
        if (envelope != nullptr && !core::fsl::row_field_text(**envelope, "thread_key").empty() && !key.empty()) {
          ++threaded;
        }
      }
    });
    benchmark::DoNotOptimize(threaded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * claims));
  state.counters["claims"] = static_cast<double>(claims);
}
BENCHMARK(BM_BackfillPlainPass)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5);

/// About `bytes` bytes of mail in five scripts, in lines of mixed words.
std::string mixed_script_mail(std::size_t bytes) {
  static const char* const kWords[] = {"Shipment", "ΠΑΡΑΔΟΣΗ", "поставка", "出荷予定", "🚚", "boards", "ΣΧΈΔΙΟ",
                                       "Плата",    "基板",      "on",       "time",     "İstanbul"};
  std::string text = "Subject: weekly note\n\n";
  std::size_t word = 0;
  while (text.size() < bytes) {
    text += kWords[word % std::size(kWords)];
    text += (++word % 9 == 0) ? "\n" : " ";
  }
  return text;
}

void BM_FindNormalizedQuote(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string quote = "the closing line: ПОСТАВКА 出荷予定 on TIME";
  const std::string content = mixed_script_mail(bytes) + "\nThe closing line:  поставка 出荷予定 on time.\n";
  for (auto _ : state) {
    auto found = d2::find_normalized_quote(quote, content);
    if (!found) std::abort();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_FindNormalizedQuote)->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000);

void BM_BackfillRunInstantModel(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  // Every other thread is anchored; its neighbour shares two people with it.
  BackfillCorpus corpus(threads * 4, 0, 2);
  // The live-claim reader keeps its last answer process-wide; read this ledger once
  // first, so that no run pays for freeing an earlier benchmark's claims.
  benchmark::DoNotOptimize(d2::claim_evidence_context(corpus.runtime()).live_claims.size());
  auto host = std::make_shared<zelto_bench::TimedHost>(corpus.runtime());
  zelto_bench::TimedHost* timed = host.get();
  auto model = std::make_shared<zelto_bench::InstantModel>(R"({"belongs":[],"declined":[]})");
  ovik_kl::ai::WorkerOptions options;
  options.attempts = 1;
  const ovik_kl::ai::WorkerConfig worker = ovik_kl::ai::WorkerConfig::make("openai", "instant", model, options);
  std::vector<d2::TierReport> tiers;
  host->keep_each();
  // The first run links the anchors by name; the later ones find them linked.
  std::vector<double> first_run;
  double later_max = 0;
  for (auto _ : state) {
    auto run_state = std::make_shared<d2::BackfillRunState>();
    const d2::BackfillRequest request{std::string(kBenchSlug), d2::BackfillTrigger::TrackProject, std::nullopt};
    auto ran = run_bench_task(d2::backfill_run(host, "bench", worker, request, nullptr, nullptr, run_state));
    if (!ran) std::abort();
    tiers = run_state->tiers;
    std::vector<double> holds = host->take_each();
    if (first_run.empty()) {
      first_run = std::move(holds);
    } else {
      for (double hold : holds) later_max = std::max(later_max, hold);
    }
  }
  std::uint64_t truncated = 0;
  for (const d2::TierReport& tier : tiers) truncated += tier.truncated.value_or(0);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["judged_threads_truncated"] = static_cast<double>(truncated);
  state.counters["calls_per_run"] = static_cast<double>(model->calls()) / static_cast<double>(state.iterations());
  state.counters["calls_under_lock"] = static_cast<double>(model->calls_under_lock());
  state.counters["lock_holds_per_run"] = static_cast<double>(timed->holds()) / static_cast<double>(state.iterations());
  state.counters["lock_hold_ms_max"] = timed->longest_ms();
  state.counters["first_run_hold_ms_max"] =
      first_run.empty() ? 0 : *std::max_element(first_run.begin(), first_run.end());
  state.counters["later_run_hold_ms_max"] = later_max;
}
BENCHMARK(BM_BackfillRunInstantModel)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
