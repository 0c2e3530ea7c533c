// The name-match and pair tiers, the run without a model and the run record, over a
// real ledger with rows written through the gate.

#include "kl/d2/follow_up/backfill.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

constexpr std::string_view kOsprey = "osprey-rollout";

// GoogleTest builds a new fixture for each test, so every TEST_F below starts from an empty ledger
// and writes its own rows.
class BackfillLedger : public ::testing::Test {
 protected:
  // A ledger refuses a row whose kind is not registered. A test that makes the code write a
  // further kind, such as an abstention, needs its schema added here first.
  BackfillLedger()
      : rt_({"ENTITY_CLAIM_V6", "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1",
             "ARTIFACT_V1", "PROJECT_BACKFILL_RUN_V1"}) {}

  // The label is searched for as well as the aliases: tests that call this with no aliases still
  // match "Osprey Rollout". Excluded terms are stored in the marker row, so the matcher finds them
  // through the slug and not through its arguments.
  void program(std::vector<ProjectAlias> aliases, std::vector<std::string> excluded = {}) {
    ProjectRecord record;
    record.slug = kOsprey;
    record.label = "Osprey Rollout";
    record.aliases = std::move(aliases);
    record.excluded_terms = std::move(excluded);
    put_row(rt_, project_key(kOsprey), std::string(kProjectMarkerKind), js::js_stringify(project_marker_payload(record)),
            fsl::Epistemic::observed, kProjectMarkerVersion);
  }
  // The text is the whole mail, header included. The "Subject:" line feeds the subject-line match,
  // and quote spans are counted from the start of this text, not from the start of the body.
  void mail(std::string_view ref, std::string_view raw) {
    put_row(rt_, ref, "artifact",
            js::js_stringify(boost::json::object{{"prospect_ref", "d2:prospect:p"}, {"raw_content", raw}}));
  }
  void claim(std::string_view key, std::string_view members) { put_claim(rt_, key, members); }

  /// Each current link as "claim rule field matched span basis".
  std::vector<std::string> link_lines(const ProjectLinkIndex& index) {
    // Spans are cast to whole numbers so that they print without a fraction. A match outside the
    // quote prints as [0,0].
    std::vector<std::string> out;
    for (const auto& [claim, links] : index.links.entries()) {
      for (const ClaimProjectLink& link : links) {
        out.push_back(claim + " " + link.rule + " " + link.cited_quote + " [" +
                      std::to_string(static_cast<int>(link.cited_span.first)) + "," +
                      std::to_string(static_cast<int>(link.cited_span.second)) + "] " + link.rationale + " " +
                      js::js_stringify(link.basis));
      }
    }
    return out;
  }

  TestRuntime rt_;
};

TEST_F(BackfillLedger, NameMatchPicksTheFirstFieldAndPairsFollow) {
  // The second alias has no letter, so it is not searched for and leaves the log line checked at
  // the end. The first shows that a link's basis carries the kind and confidence of the alias that
  // matched: term and 0.75.
  program({ProjectAlias{"OR-2", std::nullopt, std::nullopt, 0.75, AliasKind::term, AliasSource::owner},
           ProjectAlias{"2025", std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner}});
  // The double space and the capitals are deliberate: the quote of c-quote has one space and
  // "or-2", and it must still be found here. The header line, the blank line and "Hi," take 21
  // characters and "the " four more, so "OR-2" covers 25 up to, but not including, 29.
  mail("m-quote", "Subject: boards\n\nHi,\nthe OR-2  boards ship in May.");
  mail("m-head", "Subject: misc\n\nOsprey Rollout plan:\nfirst\nsecond\nwe ship on Monday\n");
  mail("m-subject", "Subject: Osprey Rollout weekly\n\nnothing");
  // The line above the quote names the program but is a reply's attribution, not a heading, so
  // c-wrote must stay unlinked.
  mail("m-wrote", "Subject: misc\n\nOn Monday Osprey Rollout wrote:\nwe ship on Tuesday\n");
  // Both the value and the quote hold a term. The value is tried first, so the link says "Osprey
  // Rollout" from the value and nothing of OR-2.
  claim("c-value", R"({"value":"Osprey Rollout boards","cited_quote":"the OR-2 boards ship","cited_ref":"m-quote",
                       "predicate_kind":"works-on"})");
  claim("c-quote", R"({"value":"boards ship","cited_quote":"the or-2 boards ship in May","cited_ref":"m-quote",
                       "predicate_kind":"works-on"})");
  // Neither the value nor the quote names the program; the match comes from "Osprey Rollout
  // plan:", three lines above the quoted one.
  claim("c-heading", R"({"value":"shipping","cited_quote":"we ship on Monday","cited_ref":"m-head",
                         "predicate_kind":"works-on","attributes":{"row":"r-1"}})");
  // This claim names nothing and cites a mail that does not exist. It can be linked only through
  // the row "r-1" that it shares with c-heading.
  claim("c-row-mate", R"({"value":"row mate","cited_quote":"nothing here","cited_ref":"m-none",
                          "predicate_kind":"works-on","attributes":{"row":"r-1"}})");
  claim("c-subject", R"({"value":"weekly","cited_quote":"nothing","cited_ref":"m-subject","predicate_kind":"works-on"})");
  // It cites the same mail as c-subject, but is marked as a record fact below, and a record fact
  // is not linked by the subject line of its mail.
  claim("c-identity", R"({"value":"title","cited_quote":"nothing","cited_ref":"m-subject","predicate_kind":"attribute"})");
  claim("c-wrote", R"({"value":"tuesday","cited_quote":"we ship on Tuesday","cited_ref":"m-wrote","predicate_kind":"works-on"})");

  ClaimEvidenceContext evidence = claim_evidence_context(rt_.runtime());
  evidence.record_fact_claims.insert("c-identity");
  // No link is in the ledger yet, so this index starts empty. The matcher adds to it in place,
  // which is why the same object can be printed afterwards and given to the second pass.
  ProjectLinkIndex index = build_project_link_index(rt_.log().index());
  // The capture must exist before the matcher runs, or the line about "2025" would be missed.
  ovik_kl::testing::LogCapture logs("ovik_kl::d2::backfill");
  ProjectRecords records = project_markers_by_slug(rt_.log().index());
  auto outcome = link_by_name_match(rt_.runtime(), "pass-1", kOsprey, program_name_terms(*records.find(kOsprey)),
                                    &index, &evidence);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The row mate is not in this list or in the candidate count of 4; pairs have their own two
  // counters.
  EXPECT_EQ(outcome->linked_claims, (std::vector<std::string>{"c-value", "c-quote", "c-heading", "c-subject"}));
  EXPECT_EQ(outcome->candidates, 4U);
  EXPECT_EQ(outcome->linked, 4U);
  EXPECT_EQ(outcome->pair_candidates, 1U);
  EXPECT_EQ(outcome->pair_linked, 1U);

  // A pair link names the link it was derived from in its basis, so the key is read back here to
  // build the expected text. The pair also takes over that link's matched text and rationale.
  const std::string heading_key = map_get_cloned_list(index.links, "c-heading").at(0).key;
  EXPECT_EQ(link_lines(index),
            (std::vector<std::string>{
                R"(c-value name-match/v1 Osprey Rollout [0,0] the value names "Osprey Rollout" {"matched":"Osprey Rollout","field":"value","kind":"name","confidence":1})",
                R"(c-quote name-match/v1 or-2 [25,29] the quote names "or-2" {"matched":"or-2","field":"quote","kind":"term","confidence":0.75})",
                R"(c-heading name-match/v1 Osprey Rollout [0,0] the heading names "Osprey Rollout" {"matched":"Osprey Rollout","field":"heading","kind":"name","confidence":1})",
                R"(c-row-mate pair/v1 Osprey Rollout [0,0] the heading names "Osprey Rollout" {"source":")" + heading_key +
                    R"(","source_kind":"name-match"})",
                R"(c-subject name-match/v1 Osprey Rollout [0,0] the subject line names "Osprey Rollout" {"matched":"Osprey Rollout","field":"subject_line","kind":"name","confidence":1})",
            }));
  std::vector<std::string> infos;
  for (const auto& line : logs.lines()) infos.push_back(line.text);
  EXPECT_EQ(infos, std::vector<std::string>{
                       R"(d2 name match: "2025" has no letter, so osprey-rollout is not searched for it)"});

  // A second pass finds every claim linked already.
  auto again = link_by_name_match(rt_.runtime(), "pass-2", kOsprey, {NameTerm{"Osprey Rollout"}}, &index, &evidence);
  ASSERT_TRUE(again.has_value());
  // c-identity and c-wrote are still unlinked, yet the count is 0: a candidate is a claim with a
  // match, not each claim looked at.
  EXPECT_EQ(again->candidates, 0U);
}

TEST_F(BackfillLedger, TheNameSweepRetractsRecordFactSubjectMatchesThenMatchesEveryProgramAgain) {
  program({});
  mail("m-subject", "Subject: Osprey Rollout weekly\n\nnothing");
  claim("c-subject", R"({"value":"weekly","cited_quote":"nothing","cited_ref":"m-subject","predicate_kind":"works-on"})");
  ProjectLinkIndex index = build_project_link_index(rt_.log().index());
  ClaimEvidenceContext evidence = claim_evidence_context(rt_.runtime());
  // At this point c-subject is not a record fact, so the subject line links it. The check that
  // follows makes sure there is a link for the sweep to retract.
  ASSERT_TRUE(link_by_name_match(rt_.runtime(), "pass-1", kOsprey, {NameTerm{"Osprey Rollout"}}, &index, &evidence));
  ASSERT_EQ(map_get_cloned_list(index.links, "c-subject").size(), 1U);

  // The claim turns out to be a record fact, and a new claim names the program.
  claim("c-new", R"({"value":"Osprey Rollout boards","predicate_kind":"works-on"})");
  ClaimEvidenceContext later = claim_evidence_context(rt_.runtime());
  later.record_fact_claims.insert("c-subject");
  auto swept = name_sweep(rt_.runtime(), "pass-2", index, &later);
  ASSERT_TRUE(swept.has_value()) << swept.error().display();
  EXPECT_EQ(swept->programs, 1U);
  // One link is retracted, that of c-subject, and one claim is matched, c-new. Had the sweep
  // matched c-subject again after the retraction, there would be two candidates and its link list
  // would not be empty.
  EXPECT_EQ(swept->facts, 1U);
  EXPECT_EQ(swept->candidates, 1U);
  EXPECT_TRUE(map_get_cloned_list(index.links, "c-subject").empty());
  EXPECT_EQ(map_get_cloned_list(index.links, "c-new").size(), 1U);
}

TEST_F(BackfillLedger, ExcludedAndLetterlessTermsAreNotSearched) {
  // The exclusion is in lower case and the term searched for is not, so c-1 stays unlinked only if
  // the two are compared without regard to case.
  program({}, {"osprey rollout"});
  claim("c-1", R"({"value":"Osprey Rollout boards","predicate_kind":"works-on"})");
  claim("c-2", R"({"value":"A1 boards","predicate_kind":"works-on"})");
  ProjectLinkIndex index;
  // The terms are passed directly, so the matcher itself has to drop the excluded and the
  // letterless one. "a1" has a letter and finds "A1" in c-2. Without an evidence context the
  // values are still searched.
  auto outcome = link_by_name_match(rt_.runtime(), "pass-1", kOsprey,
                                    {NameTerm{"Osprey Rollout"}, NameTerm{"--"}, NameTerm{"a1", 0.5, AliasKind::term}},
                                    &index, nullptr);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->linked_claims, std::vector<std::string>{"c-2"});
}

TEST(BackfillPairs, RowGroupsAndDueCommitments) {
  TestRuntime rt({"ENTITY_CLAIM_V6"});
  put_claim(rt, "a", R"({"attributes":{"row":"r"},"predicate_kind":"due"})");
  put_claim(rt, "b", R"({"attributes":{"row":"r"}})");
  put_claim(rt, "c", R"({"attributes":{"row":"r"}})");
  // A row of blanks forms no group. This due claim is paired by its value and object_slug instead,
  // which equal those of "commit".
  put_claim(rt, "blank", R"({"attributes":{"row":"  "},"predicate_kind":"due","value":"v","object_slug":"o"})");
  put_claim(rt, "commit", R"({"predicate_kind":"commits-to","value":"v","object_slug":"o"})");
  // It fits the due claim as well as "commit" does, but the earlier commitment has taken it, so
  // this key is absent from the result.
  put_claim(rt, "commit-later", R"({"predicate_kind":"commits-to","value":"v","object_slug":"o"})");
  put_claim(rt, "lonely-due", R"({"predicate_kind":"due","value":"w"})");
  const ClaimPairs pairs = claim_pairs(rt.runtime());
  std::vector<std::string> lines;
  for (const auto& [key, set] : pairs.entries()) {
    std::string line = key + ":";
    for (const std::string& other : set.texts()) line += " " + other;
    lines.push_back(line);
  }
  // Pairs run both ways, so each member of row "r" lists the other two. A claim without a partner,
  // such as lonely-due, has no entry at all.
  EXPECT_EQ(lines, (std::vector<std::string>{"a: b c", "b: a c", "c: a b", "blank: commit", "commit: blank"}));
}

TEST(BackfillRecord, TierReportsSerialize) {
  // The last member is the optional truncated count. It is written for 3 but left out both when
  // unset and when 0.
  const std::vector<TierReport> tiers = {{"name-match/v1", 3, 2, 1, 0, 0, 0, 0, std::nullopt},
                                         {"judge-thread/v1", 5, 1, 1, 1, 2, 1, 900, 3},
                                         {"judge-recall/v1", 0, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(js::js_stringify(serialize_tier_reports(tiers)),
            R"([{"rule":"name-match/v1","candidates":3,"linked":2,"declined":1,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0},)"
            R"({"rule":"judge-thread/v1","candidates":5,"linked":1,"declined":1,"outranked":1,"failed":2,"model_calls":1,"input_tokens":900,"truncated":3},)"
            R"({"rule":"judge-recall/v1","candidates":0,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0}])");
  // The sum is over the failed counts, 0 + 2 + 0; the 3 truncated claims are not added.
  EXPECT_EQ(unjudged_claims(tiers), 2U);
}

template <class T>
T run_backfill_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  // No other thread drives this context, so it must run before the future is read, or get() would
  // wait forever. An exception from the task comes out of get().
  context.run();
  return future.get();
}

TEST_F(BackfillLedger, RunsWithoutAModelWriteTwoTiersAndNumberedRecords) {
  program({});
  claim("c-1", R"({"value":"Osprey Rollout boards","predicate_kind":"works-on"})");
  // The host shares this mutex with the test, which takes it around its own calls on the runtime.
  std::mutex mutex;
  auto host = ai::locked_runtime_host(mutex, rt_.runtime(), nullptr);
  const BackfillOperations operations = backfill_operations();

  // One start, run and finish in the order a real run needs: what the start returns is handed to
  // both later steps. A given failure text replaces the result of a run that went well.
  auto run_once = [&](std::string slug, std::optional<std::string> failure) {
    const BackfillRequest request{slug, BackfillTrigger::TrackProject, std::nullopt};
    std::any started;
    {
      // The lock ends with this block. It must not be held during the run, since the host works
      // with the same mutex and a std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mutex);
      started = operations.backfill_run_start_task(rt_.runtime(), request, "pass-1");
    }
    std::vector<BackfillProgress> seen;
    BackfillRunCall call{std::nullopt, request, nullptr, nullptr,
                         [&](BackfillProgress progress) { seen.push_back(progress); }, "pass-1", host, started};
    std::expected<std::any, std::string> run = run_backfill_task(operations.backfill_run(std::move(call)));
    EXPECT_TRUE(run.has_value());
    // From here the result holds only an error. The record of the second run still lists its
    // tiers, so the finish gets them from the started state and not from the result.
    if (failure) run = std::unexpected(engine::error_text_clipped(*failure, engine::kStatusTextLimit));
    const ProjectLinkIndex unused;
    std::lock_guard lock(mutex);
    return std::pair{operations.backfill_run_finish_task(rt_.runtime(),
                                                         BackfillRunFinish{request, "pass-1", started, run, unused}),
                     seen};
  };

  auto [first, progress] = run_once(std::string(kOsprey), std::nullopt);
  EXPECT_TRUE(first.has_value());
  // The name-match tier reports before and after its work; the pair tier reports nothing here.
  EXPECT_EQ(progress, (std::vector<BackfillProgress>{{std::string(kOsprey), "name-match/v1", 0, 1},
                                                     {std::string(kOsprey), "name-match/v1", 1, 1}}));
  auto [second, ignored] = run_once(std::string(kOsprey), std::string(400, 'e'));
  EXPECT_TRUE(second.has_value());
  // A slug without a marker is not an error: the run succeeds, reports no progress and still
  // leaves a record, with an empty tier list.
  auto [third, none] = run_once("no-such-program", std::nullopt);
  EXPECT_TRUE(third.has_value());
  EXPECT_TRUE(none.empty());

  std::vector<std::string> records;
  for (const auto& row : fsl::current_rows_of_schema(rt_.log().index(), kProjectBackfillRunKind)) {
    boost::json::object fields;
    for (const auto& member : *row) {
      // Stamped members begin with an underscore and are dropped, except the key, which shows the
      // run number.
      if (member.key() == "_key" || !member.key().starts_with("_"))
        fields.emplace(member.key(), member.value().to_json());
    }
    records.push_back(js::js_stringify(fields));
  }
  const std::string tiers =
      R"([{"rule":"name-match/v1","candidates":1,"linked":1,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0},)"
      R"({"rule":"pair/v1","candidates":0,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0}])";
  // The first run has already linked c-1, so the second finds no candidate.
  const std::string second_tiers =
      R"([{"rule":"name-match/v1","candidates":0,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0},)"
      R"({"rule":"pair/v1","candidates":0,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0}])";
  // The test clock stands still, so start and end are equal and the records can be compared as
  // exact text.
  const std::string times = std::string(R"("started_at":")") + std::string(testing::kTestNowText) + R"(","ended_at":")" +
                            std::string(testing::kTestNowText) + R"(",)";
  // Runs are numbered per program, so the unknown slug starts again at 1. The error is cut to 300
  // characters in all: "Error: " takes 7, which leaves 293 of the 400 letters.
  EXPECT_EQ(records,
            (std::vector<std::string>{
                R"({"_key":"d2:backfill-run:osprey-rollout:1","project_slug":"osprey-rollout","trigger":"track-project",)" +
                    times + R"("tiers":)" + tiers + "}",
                R"({"_key":"d2:backfill-run:osprey-rollout:2","project_slug":"osprey-rollout","trigger":"track-project",)" +
                    times + R"("tiers":)" + second_tiers + R"(,"error":"Error: )" + std::string(293, 'e') + R"("})",
                R"({"_key":"d2:backfill-run:no-such-program:1","project_slug":"no-such-program","trigger":"track-project",)" +
                    times + R"("tiers":[]})",
            }));
}

}  // namespace
}  // namespace ovik_kl::d2
