// The follow-ups' ledger work after every ingest: the record fold cold (every record
// written), warm (nothing changed: the lock hold an ingest pays when no record moved),
// without and with the memo of the fold before, and after one new claim; the term
// retirement and the thread fold over many links; and the overhead of the bounded runner
// against the same no-op items awaited one by one. The link passes look dependents up by
// basis key; the unindexed variant walks the whole index per link and stands beside it
// for comparison.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "kl/ai/slot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/follow_up/project_link_upkeep.hpp"
#include "kl/d2/follow_up/record_fold.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/batching.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;
namespace d2 = ovik_kl::d2;
namespace asio = boost::asio;

// The product and sum wrap modulo 2^64, which unsigned arithmetic defines, and the shift keeps the
// top 31 bits, so a result lies between 0 and 2147483647. The caller's seed is advanced in place:
// adding or dropping one call shifts the draws after it and so changes the generated ledger.
std::uint64_t next(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed >> 33;
}

class FoldLedger {
 public:
  // The version handed to put goes with the number that ends the schema name: entity-claim rows
  // are put with 6 for ENTITY_CLAIM_V6 and artifact-envelope rows with 2, while identity-marker
  // and relatedness rows rely on the default of 1.
  FoldLedger() : ledger_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "MARKER_V1", "ENTITY_CLAIM_V6",
                               "CLAIM_SUPERSESSION_V1", "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1",
                               "CLAIM_PROJECT_VERDICT_V1", "RELATEDNESS_V1", "ARTIFACT_ENVELOPE_V2"}) {}

  ovik_kl::core::KlRuntime& runtime() { return ledger_.runtime(); }
  fsl::FslLog& log() { return ledger_.log(); }

  void put(const std::string& key, std::string_view kind, const json::object& payload, std::uint64_t version = 1) {
    ledger_.put(key, kind, payload, version);
  }

  void project(const std::string& slug) {
    d2::ProjectRecord record;
    record.slug = slug;
    record.label = slug;
    put(std::string(d2::kProjectKeyPrefix) + slug, d2::kProjectMarkerKind, d2::project_marker_payload(record),
        d2::kProjectMarkerVersion);
  }

  // Starts from a full default payload and lays the given members over it, so callers name just
  // what matters to them. A claim given only cited_ref and value, for example, stays a proposed
  // commits-to claim with an empty subject_slug.
  void claim(const std::string& key, json::object members) {
    json::object payload{{"subject_slug", ""},  {"subject_label", "S"}, {"holder", ""},
                         {"predicate_kind", "commits-to"}, {"attributes", json::object{}},
                         {"settledness", "proposed"}, {"value", "v"}, {"cited_ref", "mail-0"},
                         {"cited_quote", "q"},        {"cited_span", json::array{0, 1}}, {"realm", "work"},
                         {"worker_provider", "p"},    {"attribution", "first-party"}, {"confidence", 1},
                         {"terms", json::array{}}};
    // Indexing inserts a key that is absent and overwrites one that is present, so this both
    // replaces defaults such as holder and adds members that have none, such as object_slug or
    // asserted_at.
    for (auto& member : members) payload[member.key()] = member.value();
    put(key, "entity-claim", payload, 6);
  }

  // The key holds the claim and the project but not the rule, so two links of one claim to one
  // project share a key whatever their rules are. The cited mail is fixed at mail-0, even when the
  // claim itself cites another.
  void link(const std::string& claim, const std::string& project, std::string_view rule, std::string_view kind,
            json::object basis = {}) {
    d2::ClaimProjectLink link;
    link.claim_ref = claim;
    link.project_slug = project;
    link.rule = rule;
    link.evidence_kind = kind;
    link.cited_ref = "mail-0";
    link.basis = std::move(basis);
    put("d2:link:" + claim + ":" + project, d2::kClaimProjectLinkKind, d2::claim_project_link_payload(link));
  }

 private:
  zelto_bench::SchemaLedger ledger_;
};

/// `subjects` identities (one in five an organisation) with refs and handles, `claims`
/// claims about them, one relatedness row per subject and ten tracked projects that one
/// claim in ten is linked to.
std::unique_ptr<FoldLedger> fold_ledger(std::size_t claims, std::size_t subjects) {
  auto ledger = std::make_unique<FoldLedger>();
  std::uint64_t seed = 11;
  // Marker refs and claim citations draw from this one pool, so claims can cite mails that markers
  // also refer to. With 1000 subjects the names run from mail-0 to mail-3999, and the two refs of
  // a marker may turn out equal.
  const std::size_t mails = subjects * 4;
  for (std::size_t i = 0; i < subjects; ++i) {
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
                        {"refs", json::array{fmt::format("mail-{}", next(seed) % mails),
                                             fmt::format("mail-{}", next(seed) % mails)}},
                        {"worker_provider", "p"},
                        {"handles", json::array{fmt::format("s{}@x.io", i)}}};
    ledger->put("d2:identity:" + slug, "identity-marker", marker);
    // The target is drawn from the whole subject range, so an edge may point to a marker that is
    // put in a later round, or back to its own. Weights go from 0 to 2.25 in steps of a quarter.
    json::object edge{{"from_marker", "d2:identity:" + slug},
                      {"to_marker", fmt::format("d2:identity:s-{}", next(seed) % subjects)},
                      {"weight", static_cast<double>(next(seed) % 10) / 4},
                      {"rationale", "r"},
                      {"worker_provider", "p"}};
    ledger->put(fmt::format("d2:relatedness:{}", i), "relatedness", edge);
  }
  // These ten slugs must cover the range of the project draw in the claim loop below, or links
  // would name projects that have no marker.
  for (std::size_t p = 0; p < 10; ++p) ledger->project(fmt::format("proj-{}", p));
  constexpr const char* kPredicates[] = {"attribute", "member-of", "commits-to", "represents"};
  for (std::size_t c = 0; c < claims; ++c) {
    const std::string key = fmt::format("d2:claim:{}", c);
    const std::size_t subject = next(seed) % subjects;
    const std::string predicate = kPredicates[next(seed) % std::size(kPredicates)];
    // Days stop at 28 so that the date exists in whichever month is drawn. Subject and holder are
    // drawn independently and can be the same identity.
    json::object members{{"subject_slug", fmt::format("s-{}", subject)},
                         {"holder", fmt::format("s-{}", next(seed) % subjects)},
                         {"predicate_kind", predicate},
                         {"value", fmt::format("value {}", c)},
                         {"asserted_at", fmt::format("2024-{:02}-{:02}", next(seed) % 12 + 1, next(seed) % 28 + 1)},
                         {"cited_ref", fmt::format("mail-{}", next(seed) % mails)}};
    if (predicate == "attribute") members["attributes"] = json::object{{"name", c % 2 == 0 ? "title" : "phone"}};
    // Rounding down to a multiple of five picks an organisation, since the marker loop makes every
    // fifth identity one: subject 13 gets s-10. The result never exceeds the subject, so the
    // marker exists; a subject that is itself an organisation becomes its own object.
    if (predicate != "attribute") members["object_slug"] = fmt::format("s-{}", (subject / 5) * 5);
    ledger->claim(key, std::move(members));
    // Linked claims have even numbers, so a linked attribute claim is always a title and never a
    // phone.
    if (c % 10 == 0) ledger->link(key, fmt::format("proj-{}", next(seed) % 10), "read/v1", "read");
  }
  return ledger;
}

// The counter is overwritten by each call, so the reported figure is that of the last fold and not
// a sum. A null memo, the default, folds without one.
void fold_once(FoldLedger& ledger, benchmark::State& state, d2::RecordFoldMemo* memo = nullptr) {
  auto report = d2::record_fold(ledger.runtime(), d2::RecordFoldOptions{}, {}, memo);
  if (!report) {
    state.SkipWithError(report.error().display().c_str());
    return;
  }
  state.counters["written"] = static_cast<double>(report->written.size());
}

// Each iteration needs a ledger of its own, because the first fold writes the records and a second
// one over the same ledger would measure the warm case.
void BM_RecordFoldCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = fold_ledger(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    state.ResumeTiming();
    fold_once(*ledger, state);
    state.PauseTiming();
    // Freed by hand while the clock is stopped; left to the end of the scope, the ledger would be
    // destroyed after timing resumes and its teardown would count as fold time.
    ledger.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecordFoldCold)->Args({10000, 1000})->Args({100000, 5000})->Iterations(2)->Unit(benchmark::kMillisecond);

/// Folds over an unchanged ledger: without a memo (every record built and hashed again)
/// and with the memo of the fold before, as the follow-ups fold.
void BM_RecordFoldWarm(benchmark::State& state) {
  auto ledger = fold_ledger(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  d2::RecordFoldMemo memo;
  d2::RecordFoldMemo* remembered = state.range(2) != 0 ? &memo : nullptr;
  // This untimed fold writes the records, so the loop below meets a ledger with nothing left to
  // change. The row count is taken after it, which keeps these first rows out of rows_appended;
  // that counter covers all timed folds together.
  fold_once(*ledger, state, remembered);
  const std::size_t rows = ledger->log().rows().size();
  for (auto _ : state) fold_once(*ledger, state, remembered);
  state.counters["rows_appended"] = static_cast<double>(ledger->log().rows().size() - rows);
}
// Two products keep the sizes paired: 10000 claims go with 1000 subjects and 100000 with 5000,
// each without and with the memo, four cases in all. A single product over all the values would
// also cross the sizes.
BENCHMARK(BM_RecordFoldWarm)
    ->ArgNames({"claims", "subjects", "memo"})
    ->ArgsProduct({{10000}, {1000}, {0, 1}})
    ->ArgsProduct({{100000}, {5000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

/// One new claim about one subject before each fold, with the memo: the fold after an
/// ingest that filed one fact.
void BM_RecordFoldOneNewClaim(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  const auto subjects = static_cast<std::size_t>(state.range(1));
  auto ledger = fold_ledger(claims, subjects);
  d2::RecordFoldMemo memo;
  // Without this first fold the first timed one would have to write the records of the whole
  // ledger instead of those touched by one claim.
  fold_once(*ledger, state, &memo);
  std::size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The ledger is kept across iterations and grows by one claim each time. The "new-" part keeps
    // these keys apart from the generated d2:claim:N keys, and the modulo moves on to the next
    // subject, starting over after the last.
    ledger->claim(fmt::format("d2:claim:new-{}", added),
                  json::object{{"subject_slug", fmt::format("s-{}", added % subjects)},
                               {"holder", "s-1"},
                               {"predicate_kind", "commits-to"},
                               {"value", fmt::format("new value {}", added)},
                               {"cited_ref", "mail-1"}});
    ++added;
    state.ResumeTiming();
    fold_once(*ledger, state, &memo);
  }
}
BENCHMARK(BM_RecordFoldOneNewClaim)->Args({10000, 1000})->Args({100000, 5000})->Unit(benchmark::kMillisecond);

/// `links` links: per five claims a term link, a pair link drawn from it, and three read
/// links, over claims of threads of five mails.
std::unique_ptr<FoldLedger> link_ledger(std::size_t links, bool threads) {
  auto ledger = std::make_unique<FoldLedger>();
  ledger->project("alpha");
  ledger->project("beta");
  for (std::size_t c = 0; c < links; ++c) {
    const std::string key = fmt::format("d2:claim:{}", c);
    const std::string mail = fmt::format("mail-{}", c);
    if (threads) {
      // Integer division puts five consecutive claims in a thread: mails 10 to 14 all get t-2.
      ledger->put("d2:envelope:" + mail, "artifact-envelope",
                  json::object{{"artifact_ref", mail}, {"thread_key", fmt::format("t-{}", c / 5)}}, 2);
    }
    ledger->claim(key, json::object{{"cited_ref", mail}, {"value", fmt::format("v{}", c)}});
    if (threads) {
      // The first claim of a thread is read under a project; in one thread of seven a
      // second claim is read under the other, which makes the thread mixed.
      if (c % 5 == 0) ledger->link(key, "alpha", "read/v1", "read");
      if (c % 5 == 1 && (c / 5) % 7 == 0) ledger->link(key, "beta", "read/v1", "read");
      // Thread ledgers hold fewer links than the argument says: 10000 claims make 2000 threads
      // with one alpha link each, and 286 of those threads also get a beta link. The remaining
      // claims stay unlinked.
      continue;
    }
    // Spells out the key that FoldLedger::link builds for the first claim of the group, so the two
    // formats must change together. For claims 5 to 9 it is d2:link:d2:claim:5:alpha: claim 5
    // writes that term link, claim 6 names it as its source, and claims 7 to 9 get read links to
    // beta.
    const std::string term = fmt::format("d2:link:d2:claim:{}:alpha", c - c % 5);
    switch (c % 5) {
      case 0: ledger->link(key, "alpha", "term/v1", "term"); break;
      case 1: ledger->link(key, "alpha", "pair/v1", "pair", json::object{{"source", term}}); break;
      default: ledger->link(key, "beta", "read/v1", "read"); break;
    }
  }
  return ledger;
}

void BM_RetireTermLinks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = link_ledger(static_cast<std::size_t>(state.range(0)), false);
    // Built while the clock is stopped, so the measurement covers the retirement alone. The index
    // describes this one ledger and is rebuilt with it in every iteration.
    d2::ProjectLinkIndex index = d2::build_project_link_index(ledger->log().index());
    state.ResumeTiming();
    auto retired = d2::retire_term_links(ledger->runtime(), "bench-pass", index);
    if (!retired) state.SkipWithError(retired.error().display().c_str());
    state.counters["retracted"] = retired ? static_cast<double>(*retired) : 0;
    state.PauseTiming();
    ledger.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RetireTermLinks)->Arg(10000)->Arg(50000)->Iterations(2)->Unit(benchmark::kMillisecond);

/// The same retirement with every link's dependents looked up over the whole index.
void BM_RetireTermLinksUnindexed(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = link_ledger(static_cast<std::size_t>(state.range(0)), false);
    d2::ProjectLinkIndex index = d2::build_project_link_index(ledger->log().index());
    // Term links are copied out first, so the timed loop does not iterate over index.links while
    // the same index is being handed to each retraction.
    std::vector<d2::ClaimProjectLink> terms;
    for (const auto& [claim, links] : index.links.entries()) {
      for (const d2::ClaimProjectLink& link : links) {
        if (link.rule == "term/v1") terms.push_back(link);
      }
    }
    state.ResumeTiming();
    std::uint64_t count = 0;
    for (const d2::ClaimProjectLink& link : terms) {
      auto retired =
          d2::retract_link_with_dependents(ledger->runtime(), "bench-pass", index, link, d2::kTermRetiredReason);
      if (retired) count += *retired;
    }
    state.counters["retracted"] = static_cast<double>(count);
    state.PauseTiming();
    ledger.reset();
    state.ResumeTiming();
  }
}
// 10000 links include 2000 term links, so walking the whole index for each comes to about 20
// million visits. That work grows with the square of the size, where five times the links would
// mean 25 times the visits.
BENCHMARK(BM_RetireTermLinksUnindexed)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FoldThreadLinks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The thread form of the ledger gives the fold both kinds of input: threads read under one
    // project and, one in seven, threads read under two.
    auto ledger = link_ledger(static_cast<std::size_t>(state.range(0)), true);
    d2::ProjectLinkIndex index = d2::build_project_link_index(ledger->log().index());
    state.ResumeTiming();
    auto written = d2::fold_thread_links(ledger->runtime(), "bench-pass", index);
    if (!written) state.SkipWithError(written.error().display().c_str());
    state.counters["written"] = written ? static_cast<double>(*written) : 0;
    state.PauseTiming();
    ledger.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FoldThreadLinks)->Arg(10000)->Arg(50000)->Iterations(2)->Unit(benchmark::kMillisecond);

// An awaitable coroutine does not start until it is awaited. The value is taken by copy and so
// lives in the coroutine's own frame until then.
asio::awaitable<int> no_op(int value) { co_return value; }

void BM_RunBatchNoOps(benchmark::State& state) {
  ovik_kl::ai::offer_ai_slot_count(16);
  std::vector<int> items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    asio::io_context context;
    auto answers = asio::co_spawn(
        context, d2::run_batch(items, [](std::size_t index, const int&) { return no_op(static_cast<int>(index)); }),
        asio::use_future);
    context.run();
    benchmark::DoNotOptimize(answers.get());
  }
  // Reads the slot count back, so the counter shows the width in force and not merely the 16
  // offered above.
  state.counters["width"] = static_cast<double>(ovik_kl::ai::ai_slot_count());
}
BENCHMARK(BM_RunBatchNoOps)->Arg(1000);

void BM_AwaitOneByOneNoOps(benchmark::State& state) {
  std::vector<int> items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh context per iteration is needed because run() leaves a context stopped once its work
    // is done. BM_RunBatchNoOps pays the same setup, so it cancels out when the two are compared.
    asio::io_context context;
    // The lambda is passed uncalled, so co_spawn keeps the closure, and with it the captured
    // reference to items, alive while the coroutine runs. Calling it here would leave the
    // coroutine with a destroyed closure.
    auto answers = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<std::vector<int>> {
          std::vector<int> out;
          out.reserve(items.size());
          for (std::size_t i = 0; i < items.size(); ++i) out.push_back(co_await no_op(static_cast<int>(i)));
          co_return out;
        },
        asio::use_future);
    // Must come before get(): this thread is the only one that drives the context, so waiting on
    // the future first would block forever.
    context.run();
    benchmark::DoNotOptimize(answers.get());
  }
}
// Keep this count equal to that of BM_RunBatchNoOps; the runner's overhead is the difference
// between the two times at the same number of items.
BENCHMARK(BM_AwaitOneByOneNoOps)->Arg(1000);

}  // namespace
