/*
 * Runs refine_cycle against a test ledger and a scripted model client, then compares the returned
 * report and the rows appended. The fixture sets up two articles joined by one marker, so each is
 * the other's neighbour; a test queues one model answer for each neighbour it expects to be asked,
 * in asking order, and then runs the cycle. Ledger, client and host are shared by repeated cycles
 * within a test, which is how the skipping of unchanged neighbours is checked. The last two tests
 * take the coverage sentence and the conflict fields on their own, with no ledger.
 */
#include "kl/d2/conflicts/refine_cycle.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ai::testing::ScriptedClient;
using testing::put_article;
using testing::put_override;
using testing::put_row;
using testing::put_source;
using testing::TestRuntime;

// coupled_answer quotes two passages of this text word for word, and the expected signal counts
// both as grounded facts. Rewording either passage here means changing the quote there as well.
constexpr std::string_view kCycleSeedText =
    "Alpha notes: the launch moved to the third of May and the budget grew to nine thousand euros.";

// Both texts go into the JSON unescaped: the slug must need no escaping, and refs_json must
// already be a JSON array such as ["a","gamma"]. The doubled braces are how fmt prints a single
// one.
void put_refine_marker(TestRuntime& rt, std::string_view slug, std::string_view refs_json) {
  put_row(rt, "d2:marker:" + std::string(slug), "marker",
          fmt::format(R"({{"slug":"{}","label":"{}","kind":"semantic","status":"core","contains":[],)"
                      R"("cited_source":{{}},"article_refs":{},"worker_provider":"p"}})",
                      slug, slug, refs_json));
}

// Refuses every step once the ledger holds `limit` rows of the kind: a write gate that
// fails exactly at the next such write.
class RefusingHost final : public ai::RuntimeHost {
 public:
  RefusingHost(TestRuntime& rt, std::string kind, std::size_t limit) : rt_(rt), kind_(std::move(kind)), limit_(limit) {}
  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)> work) override {
    // The count is taken before the step runs. With limit 1 the step that writes the first row
    // passes (0 >= 1 is false) and the next one is refused (1 >= 1). From then on steps that would
    // write other kinds are refused too, since the check does not look at what the work does.
    if (rt_.log().index().rows_of_schema_version(kind_, 1).size() >= limit_) return std::unexpected("refused");
    // Declared before the call so that it lives until work has returned.
    ai::HostLockScope scope;
    work(rt_.runtime());
    return {};
  }

 private:
  // Borrowed, so the TestRuntime has to outlive the host.
  TestRuntime& rt_;
  std::string kind_;
  std::size_t limit_;
};

// Both ways of becoming a seed are present: "a" has an edited article text, gamma has an authored
// claim.
class RefineCycleLedger : public ::testing::Test {
 protected:
  // No refine schema is listed here; the cycle has to make those row kinds known itself before it
  // writes them.
  RefineCycleLedger()
      : rt_({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1", "MARKER_V1",
             "RELATEDNESS_V1"}) {
    put_article(rt_, "a", {"a.md"});
    // The source row of a file is keyed by its name with the dot turned into a dash, so a.md is
    // read from d2:source:a-md.
    put_source(rt_, "d2:source:a-md", kCycleSeedText);
    put_override(rt_, "d2:authored-override:a:article", "a", "article", "Edited prose.");
    put_article(rt_, "gamma", {"gamma.md"});
    put_source(rt_, "d2:source:gamma-md", "Gamma notes: the launch is planned for the first of May.");
    put_override(rt_, "d2:authored-override:gamma:claim", "gamma", "claim", "The launch is on 1 May");
    put_refine_marker(rt_, "m1", R"(["a","gamma"])");
  }

  // Each call gives a fresh config over the same client_, so the requests of all workers in a test
  // add up in one place. A single attempt keeps one neighbour to one scripted answer, which the
  // request counts rely on.
  ai::WorkerConfig worker(std::string model = "m") {
    ai::WorkerOptions options;
    options.attempts = 1;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    return ai::WorkerConfig::make("openai", std::move(model), client_, std::move(options));
  }

  // The answer that couples gamma to "a": two facts quoted from a.md, and the same conflict three
  // times. The copies are not merged. The report counts 3 conflicts, and three rows land under one
  // key, because equal conflicts get equal keys.
  void coupled_answer() {
    const std::string conflict =
        R"({"authored_claim":"The launch is on 1 May","contradicting_quote":"the launch moved to the third of May",)"
        R"("source_file":"a.md","rationale":"moved"})";
    client_->push({ai::raw_response_record(
        200, ai::testing::chat_answer(
                 R"({"title":"Gamma","facts":[)"
                 R"({"text":"moved","source_file":"a.md","quote":"the launch moved to the third of May"},)"
                 R"({"text":"budget","source_file":"a.md","quote":"the budget grew to nine thousand euros"}],)"
                 R"("conflicts":[)" +
                 conflict + "," + conflict + "," + conflict + "]}"))});
  }

  // The seed "a" is also the neighbour of "gamma", whose claim makes it a seed too: its
  // re-projection comes first and takes nothing from gamma.
  void abstain_answer() {
    client_->push({ai::raw_response_record(200, ai::testing::chat_answer(R"({"facts":[],"conflicts":[]})"))});
  }

  // Host and config are parameters so that a test can put in a refusing host or another model
  // name. refine_cycle yields a task, which run_task drives to its result.
  std::expected<RefineCycleReport, core::GateError> cycle(std::shared_ptr<ai::RuntimeHost> host,
                                                          ai::WorkerConfig config) {
    return ai::testing::run_task(refine_cycle(std::move(host), std::move(config)));
  }
  std::expected<RefineCycleReport, core::GateError> cycle() { return cycle(host_, worker()); }

  // The refine rows appended after `from`, as "<key> <kind field or ->".
  std::vector<std::string> refine_rows_after(std::size_t from) {
    std::vector<std::string> out;
    for (const auto& row : rt_.rows_after(from)) {
      const std::string schema = core::fsl::row_field_text(*row, "_schema");
      // Other rows, such as a new version of an article, are dropped here, so the expected lists
      // say nothing about them.
      if (!schema.starts_with("refine-")) continue;
      // A conflict row has no kind field and the missing text reads as empty, which leaves its key
      // followed by a single space.
      out.push_back(std::string(core::fsl::row_key(*row)) + " " + core::fsl::row_field_text(*row, "kind"));
    }
    return out;
  }

  // Declared before host_, which is initialised from it. Members are built in declaration order
  // and destroyed in reverse, so the ledger is there for the host's whole life.
  TestRuntime rt_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<ai::testing::TestHost> host_ = std::make_shared<ai::testing::TestHost>(rt_.runtime());
};

TEST_F(RefineCycleLedger, ACoupledNeighbourGetsItsSignalConflictsWatermarkAndTheCoverage) {
  // Queued in the order of use: "a" is asked before gamma, so swapping these two calls would hand
  // gamma the empty answer.
  abstain_answer();
  coupled_answer();
  // The ledger already holds the fixture's rows; counting from here leaves them out.
  const std::size_t before = rt_.log().rows().size();
  auto report = cycle();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->seeds, (std::vector<std::string>{"a", "gamma"}));
  EXPECT_EQ(report->reprojected, (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(report->conflicts.size(), 3u);
  // gamma is reached from seed "a" and "a" from seed gamma, which makes 2.
  EXPECT_EQ(report->candidates, 2u);

  const std::string conflict_key = "d2:refine:conflict:gamma:3d7bc073db5c";
  // Signal keys name the seed first and then the neighbour, so abstain:gamma:a is about "a". For
  // each neighbour the signal comes first, then its conflicts, then its watermark; the coverage
  // row closes the cycle. The watermark has to come after the conflicts, since a later cycle skips
  // the neighbour on the strength of it.
  EXPECT_EQ(refine_rows_after(before),
            (std::vector<std::string>{"d2:refine:abstain:gamma:a abstain", "d2:refine:watermark:a abstain",
                                      "d2:refine:coupled:a:gamma coupled", conflict_key + " ", conflict_key + " ",
                                      conflict_key + " ", "d2:refine:watermark:gamma coupled",
                                      "d2:refine:coverage:d2-s8b-refine-0001 coverage"}));
  const auto& index = rt_.log().index();
  EXPECT_EQ(core::fsl::row_field_text(*core::fsl::latest_row_by_key(index, "d2:refine:coupled:a:gamma"), "rationale"),
            "relatedness candidate via 'm1'; re-projected with the edited seed(s) [a] as context; COUPLED = the "
            "grounded re-derivation imported 2 cross-article grounded fact(s) from the edit / raised 3 conflict(s) "
            "\u2192 RE-PROJECTED whole from current primary (1 authored claim(s) preserved)");
  // The time, sequence and hash fields depend on the ledger and not on the conflict, so they are
  // taken out before the rest is compared as a whole.
  core::fsl::Row conflict = core::fsl::latest_row_by_key(index, conflict_key)->to_json();
  for (std::string_view system : {"_key", "_schema", "_version", "_projection_version", "_actor", "_created_at",
                                  "_intent_id", "_epistemic", "_seq", "_prev_hash", "_hash"}) {
    // The comparison below is on text, so member order counts. An erase that moves the last member
    // into the gap, as boost::json::object::erase does, would change that order.
    js::stable_erase(conflict, system);
  }
  // seed_article is "a" because the quote comes from a.md, and the closing "moved" is the model's
  // own rationale. The actor id is filled in twice, once as a field and once inside the rationale.
  EXPECT_EQ(js::js_stringify(conflict),
            fmt::format(R"({{"neighbor_article":"gamma","seed_article":"a","authored_claim":"The launch is on 1 May",)"
                        R"("authored_claim_key":"d2:authored-override:gamma:claim","authored_claim_actor":"{}",)"
                        R"("contradicting_quote":"the launch moved to the third of May","contradicting_source":"a.md",)"
                        R"("routed_to":"owner","depth":1,"rationale":"the grounded re-derivation of 'gamma' )"
                        R"(contradicts the standing authored claim \"The launch is on 1 May\" (author: {}); the claim )"
                        R"(is PRESERVED, NOT overruled; the system does not pick a winner; surfaced to the owner. moved",)"
                        R"("worker_provider":"openai"}})",
                        rt_.actor_id(), rt_.actor_id()));
  // The counts add up: 2 candidates are 1 coupled, 1 abstained and 0 skipped. All 3 conflicts
  // belong to the one coupled neighbour.
  core::fsl::RowView coverage = *core::fsl::latest_row_by_key(index, "d2:refine:coverage:d2-s8b-refine-0001");
  EXPECT_EQ(core::fsl::row_field_text(coverage, "rationale"),
            "refine coverage: 2 candidate neighbor(s) considered; 1 coupled; 1 re-projected; 1 abstained; 0 skipped "
            "unchanged (delta gate \u2014 no model call); 3 conflict(s); 2 seed(s)");
  EXPECT_EQ(core::fsl::row_field_text(coverage, "_epistemic"), "derived");
  EXPECT_EQ(coverage.at("conflict_count"), boost::json::value(3));

  // Nothing changed: no request and no row, the neighbour listed as skipped.
  const std::size_t requests = client_->requests().size();
  const std::size_t settled = rt_.log().rows().size();
  auto again = cycle();
  ASSERT_TRUE(again);
  // gamma is skipped even though the first cycle re-projected it. The hash covers sources, claims,
  // the seeds' edits and the worker names, but not the neighbour's own article row, so what the
  // cycle writes does not reopen the gate.
  EXPECT_EQ(again->skipped, (std::vector<std::string>{"a", "gamma"}));
  EXPECT_EQ(client_->requests().size(), requests);
  // When all candidates were skipped, not even a coverage row is added.
  EXPECT_EQ(rt_.log().rows().size(), settled);
}

// The cases run in order on one ledger, each on top of the changes before it, and each starts from
// watermarks that the previous cycle left up to date. Reordering them changes what a case proves.
TEST_F(RefineCycleLedger, TheDeltaGateReopensOnlyOnTheNeighboursOwnInputs) {
  abstain_answer();
  coupled_answer();
  ASSERT_TRUE(cycle());
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::string model;
    // Used twice: as the list of answers to queue, in asking order, and as the expected outcome.
    // It must be alphabetical, because the slugs collected from the report are sorted before the
    // comparison.
    std::vector<std::string> reprojected_or_abstained;
  } changes[] = {
      {"another article's claims", [&] {
         // The claim makes zeta a seed, but no marker refers to zeta, so it brings in no neighbour
         // and enters neither existing hash.
         put_article(rt_, "zeta", {"z.md"});
         put_override(rt_, "d2:authored-override:zeta:claim", "zeta", "claim", "unrelated");
       }, "m", {}},
      {"the seed's source text", [&] { put_source(rt_, "d2:source:a-md", std::string(kCycleSeedText) + " More."); }, "m",
       {"a", "gamma"}},
      {"a new version of the neighbour's claim",
       [&] { put_override(rt_, "d2:authored-override:gamma:claim", "gamma", "claim", "The launch is on 2 May"); }, "m",
       {"gamma"}},
      {"the worker's model", [] {}, "m2", {"a", "gamma"}},
  };
  // The text of a.md is in both hashes, as the own source of "a" and as the seed source of gamma.
  // A claim of gamma reopens gamma alone, even though gamma is a seed of "a". The model name is in
  // both hashes again.
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    for (const std::string& slug : change.reprojected_or_abstained) {
      if (slug == "a") abstain_answer();
      if (slug == "gamma") coupled_answer();
    }
    const std::size_t requests = client_->requests().size();
    auto report = cycle(host_, worker(change.model));
    ASSERT_TRUE(report) << report.error().display();
    // One request for each listed slug, so 0 for the unrelated article.
    EXPECT_EQ(client_->requests().size() - requests, change.reprojected_or_abstained.size());
    std::vector<std::string> asked;
    // An asked neighbour shows up either as an abstain signal or as a re-projected slug, so both
    // lists are needed to learn who was asked.
    for (const RefineSignal& signal : report->abstained) asked.push_back(signal.neighbor_article);
    for (const std::string& slug : report->reprojected) asked.push_back(slug);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, change.reprojected_or_abstained);
  }
}

TEST_F(RefineCycleLedger, APassedOverNeighbourStillCountsAsACandidate) {
  // An article that names no source file. Marker m2 links it to "a", which makes it a candidate,
  // yet no answer has to be queued for it.
  put_article(rt_, "delta", {});
  put_refine_marker(rt_, "m2", R"(["a","delta"])");
  abstain_answer();
  coupled_answer();
  ASSERT_TRUE(cycle());
  // Nothing changed but delta is passed over again: not every candidate was skipped.
  const std::size_t before = rt_.log().rows().size();
  auto report = cycle();
  ASSERT_TRUE(report);
  // 3 candidates stand against 2 skipped ones, so the cycle does not count as unchanged and
  // appends its coverage row.
  EXPECT_EQ(report->candidates, 3u);
  EXPECT_EQ(report->skipped, (std::vector<std::string>{"a", "gamma"}));
  // Still the two requests of the first cycle: delta was asked about in neither.
  EXPECT_EQ(client_->requests().size(), 2u);
  EXPECT_EQ(refine_rows_after(before), (std::vector<std::string>{"d2:refine:coverage:d2-s8b-refine-0001 coverage"}));
}

TEST_F(RefineCycleLedger, AnUncoupledNeighbourAbstainsAndKeepsItsArticle) {
  abstain_answer();
  abstain_answer();
  const std::size_t before = rt_.log().rows().size();
  auto report = cycle();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->abstained.size(), 2u);
  // Index 1 is gamma, the second neighbour asked.
  EXPECT_EQ(report->abstained[1].kind, RefineSignalKind::abstain);
  // An abstain leaves a watermark too, so an uncoupled neighbour is not asked again until one of
  // its inputs changes.
  EXPECT_EQ(refine_rows_after(before),
            (std::vector<std::string>{"d2:refine:abstain:gamma:a abstain", "d2:refine:watermark:a abstain",
                                      "d2:refine:abstain:a:gamma abstain", "d2:refine:watermark:gamma abstain",
                                      "d2:refine:coverage:d2-s8b-refine-0001 coverage"}));
  EXPECT_EQ(core::fsl::row_field_text(*core::fsl::latest_row_by_key(rt_.log().index(), "d2:refine:abstain:a:gamma"),
                                      "rationale"),
            "relatedness candidate via 'm1'; re-projected with the edited seed(s) [a] as context; NOT COUPLED = the "
            "grounded re-derivation imported no fact from the edit and raised no conflict \u2192 neighbor left intact "
            "(abstain)");
  // Just the fixture's version: abstaining appends no article row.
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:article:gamma").size(), 1u);
}

TEST_F(RefineCycleLedger, AFailedConflictWriteKeepsWhatWasWrittenAndNoWatermark) {
  abstain_answer();
  coupled_answer();
  const std::size_t before = rt_.log().rows().size();
  // Lets the first of gamma's three conflicts through and refuses the step after it.
  auto refusing = std::make_shared<RefusingHost>(rt_, "refine-conflict", 1);
  auto report = cycle(refusing, worker());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "FSL write rejected: refused");
  // Rows written before the refusal stay, including those of the finished neighbour "a". gamma has
  // its signal and one conflict but no watermark, so the next cycle finds no stored hash on which
  // to skip it.
  EXPECT_EQ(refine_rows_after(before),
            (std::vector<std::string>{"d2:refine:abstain:gamma:a abstain", "d2:refine:watermark:a abstain",
                                      "d2:refine:coupled:a:gamma coupled", "d2:refine:conflict:gamma:3d7bc073db5c "}));
}

// With no seed there is no candidate and no call, yet the cycle still records that it
// ran: the coverage row with every count 0.
TEST(RefineCycleWithoutSeeds, WritesOnlyTheCoverageRowWithEveryCountZero) {
  // Built without the fixture, whose overrides would make seeds. An article with a source but no
  // override makes none.
  TestRuntime rt({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1",
                  "MARKER_V1", "RELATEDNESS_V1"});
  put_article(rt, "a", {"a.md"});
  put_source(rt, "d2:source:a-md", kCycleSeedText);
  auto client = std::make_shared<ScriptedClient>();
  ai::WorkerOptions options;
  options.attempts = 1;
  options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
  const std::size_t before = rt.log().rows().size();
  auto report = ai::testing::run_task(refine_cycle(std::make_shared<ai::testing::TestHost>(rt.runtime()),
                                                   ai::WorkerConfig::make("openai", "m", client, std::move(options))));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->seeds.empty());
  EXPECT_EQ(report->candidates, 0u);
  EXPECT_TRUE(client->requests().empty());
  std::vector<core::fsl::SharedRow> rows;
  for (const auto& row : rt.rows_after(before)) {
    if (core::fsl::row_schema(*row).starts_with("refine-")) rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(core::fsl::row_key(*rows[0]), "d2:refine:coverage:d2-s8b-refine-0001");
  EXPECT_EQ(core::fsl::row_field_text(*rows[0], "rationale"),
            "refine coverage: 0 candidate neighbor(s) considered; 0 coupled; 0 re-projected; 0 abstained; 0 skipped "
            "unchanged (delta gate \u2014 no model call); 0 conflict(s); 0 seed(s)");
  // The counts are stored as numbers and are written even when they are 0.
  for (std::string_view count : {"candidates", "coupled_count", "reprojected_count", "abstained_count",
                                 "conflict_count", "seed_count"}) {
    EXPECT_EQ(rows[0]->at(count), boost::json::value(0)) << count;
  }
}

TEST(RefineCoverageText, CountsEachListOfTheReport) {
  RefineCycleReport report;
  report.seeds = {"a"};
  // Only the length of this list and of conflicts enters the sentence, so default elements are
  // enough.
  report.coupled.resize(1);
  report.reprojected = {"gamma"};
  report.conflicts.resize(3);
  report.skipped = {"beta"};
  // A number of its own, not derived from the lists: here it stands for gamma, which was coupled,
  // and beta, which was skipped.
  report.candidates = 2;
  EXPECT_EQ(refine_coverage_text(report),
            "refine coverage: 2 candidate neighbor(s) considered; 1 coupled; 1 re-projected; 0 abstained; 1 skipped "
            "unchanged (delta gate \u2014 no model call); 3 conflict(s); 1 seed(s)");
}

TEST(RefineConflictFields, NameTheSeedAndCutTheClaimInTheRationale) {
  const std::vector<std::string> seeds = {"alpha", "notes-b"};
  // With no source the first seed is named. notes/b.md gives notes-b, with the slash as a dash and
  // the extension gone, and that is a seed. elsewhere.md fits no seed and falls back to the first
  // one again.
  struct Case {
    std::string source;
    std::string seed;
  } cases[] = {{"", "alpha"}, {"notes/b.md", "notes-b"}, {"elsewhere.md", "alpha"}};
  // The claim is 100 characters long so that the cut shows: the rationale quotes the first 80,
  // while authored_claim keeps all 100.
  ArticleConflict conflict{std::string(100, 'c'), "k", "", "q", "", "why", false};
  for (const Case& c : cases) {
    conflict.contradicting_source = c.source;
    boost::json::object fields = refine_conflict_fields("gamma", seeds, conflict, "openai");
    EXPECT_EQ(fields.at("seed_article").as_string(), c.seed) << c.source;
    EXPECT_EQ(fields.at("authored_claim").as_string(), conflict.authored_claim);
    // An empty actor stays empty in the field; the rationale writes "unknown" in its place.
    EXPECT_EQ(fields.at("authored_claim_actor").as_string(), "");
    EXPECT_EQ(fields.at("rationale").as_string(),
              "the grounded re-derivation of 'gamma' contradicts the standing authored claim \"" + std::string(80, 'c') +
                  "\" (author: unknown); the claim is PRESERVED, NOT overruled; the system does not pick a winner; "
                  "surfaced to the owner. why");
  }
}

}  // namespace
}  // namespace ovik_kl::d2
