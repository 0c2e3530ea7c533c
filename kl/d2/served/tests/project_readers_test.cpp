/*
 * Checks how project rows of the ledger are read into views and then served, and how claim terms
 * are weighed against a term table. Most tests put JSON rows of a given schema version into a
 * ReaderLedger, take them back with current() and compare the result field by field or as JSON
 * text. The others build records, rows or term lists directly. Much of what they pin down is the
 * handling of absent, empty and wrongly typed values, which differs from field to field.
 */
#include "kl/d2/served/project_readers.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"
#include "kl/js/number.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::parse_row;
using ovik_kl::testing::shared_row;
using testing::ReaderLedger;

TEST(ProjectSuggestionView, OlderVersionsReadLaterFieldsAsAbsent) {
  ReaderLedger ledger({"PROJECT_SUGGESTION_V1", "PROJECT_SUGGESTION_V4"});
  // The payload has a key member of its own, but the view's key is expected to be the row's key,
  // d2:project-suggestion:a.
  ledger.put("project-suggestion", 1, "d2:project-suggestion:a",
             R"({"key":"ignored","project_slug":"roof","label":"Roof","evidence":"term-spread","rationale":"r",
                 "cited_ref":"c","cited_quote":"q","claim_count":3,"status":"accepted"})");
  ledger.put("project-suggestion", 4, "d2:project-suggestion:b",
             R"({"key":"k","project_slug":"s","label":"S","evidence":"read","rationale":"","cited_ref":"",
                 "cited_quote":"","claim_count":1,"status":"open","offered_for":"x","into":"y","confidence":0.5,
                 "counts":{"a":1},"kind":""})");
  // The indexes below rely on current() giving the rows in the order they were put, the version 1
  // row first.
  auto rows = ledger.current("project-suggestion");
  ProjectSuggestionView v1 = read_project_suggestion_view(*rows.at(0));
  EXPECT_EQ(v1.key, "d2:project-suggestion:a");
  EXPECT_EQ(v1.evidence, "term-spread");
  EXPECT_EQ(v1.claim_count, 3);
  EXPECT_EQ(v1.status, "accepted");
  EXPECT_FALSE(v1.offered_for || v1.into || v1.confidence || v1.counts || v1.kind);
  ProjectSuggestionView v4 = read_project_suggestion_view(*rows.at(1));
  EXPECT_EQ(v4.offered_for, "x");
  EXPECT_EQ(v4.into, "y");
  EXPECT_EQ(v4.confidence, 0.5);
  EXPECT_EQ(js::js_stringify(*v4.counts), R"({"a":1})");
  // The row does have a kind, but it is an empty string, which reads as absent just like a missing
  // one.
  EXPECT_FALSE(v4.kind.has_value());
}

// Follows each row through both steps, the view and the served suggestion, because the two treat
// the same field differently. TERM-SPREAD is not the exact lower-case word, so the view falls back
// to read, while the served evidence keeps the row's own text. A missing or null status reads as
// open and an empty one stays empty in the view, yet all three rows are served as open.
TEST(ProjectSuggestionView, StatusEvidenceAndNumbersFollowTheirReadings) {
  struct Case {
    std::string_view row;
    std::string_view status;
    std::string_view evidence;
    // Compared as JSON text so that a count that is not a number can be checked too: the text 12
    // becomes 12, twelve becomes null, and a missing count becomes 0.
    std::string_view served_claim_count;
    // Unlike the count, confidence is not converted from text: the string 0.5 is dropped while the
    // number 0.5 is kept. The number 2 passes through without being limited to 1.
    std::string_view served_confidence;  // "" when absent
  };
  for (Case c : std::initializer_list<Case>{
           {R"({"_key":"k","evidence":"TERM-SPREAD","claim_count":"12","confidence":2})", "open", "read", "12", "2"},
           {R"({"_key":"k","status":null,"claim_count":"twelve","confidence":"0.5"})", "open", "read", "null", ""},
           {R"({"_key":"k","status":"","evidence":"term-spread","confidence":0.5})", "", "term-spread", "0", "0.5"},
       }) {
    core::fsl::SharedRow row = shared_row(c.row);
    ProjectSuggestionView view = read_project_suggestion_view(*row);
    EXPECT_EQ(view.status, c.status) << c.row;
    EXPECT_EQ(view.evidence, c.evidence) << c.row;
    SurfaceProjectSuggestion served = serve_project_suggestions(std::span(&row, 1)).at(0);
    EXPECT_EQ(served.status, "open");
    EXPECT_EQ(served.evidence, core::fsl::row_field_text(*row, "evidence")) << c.row;
    EXPECT_EQ(js::js_stringify(js::js_number_to_json(served.claim_count)), c.served_claim_count) << c.row;
    EXPECT_EQ(served.confidence ? js::js_stringify(js::js_number_to_json(*served.confidence)) : "",
              c.served_confidence)
        << c.row;
  }
}

TEST(ProjectReaders, VerdictsAndBackfillRunsAreServedOneToOne) {
  ReaderLedger ledger({"CLAIM_PROJECT_VERDICT_V1", "PROJECT_BACKFILL_RUN_V1"});
  ledger.put("claim-project-verdict", 1, "d2:verdict:1",
             R"({"claim_ref":"c","project_slug":"p","verdict":"declined","rule":"term/v1","basis":{"term":"t"},
                 "rationale":"r","ai_trace_ref":"meta:ai-trace:x"})");
  // The tiers mix an object and a bare number, and the list is expected back unchanged. The empty
  // error is served as no error.
  ledger.put("project-backfill-run", 1, "d2:backfill:1",
             R"({"project_slug":"p","trigger":"alias","started_at":"s","ended_at":"e","tiers":[{"tier":1},2],"error":""})");
  SurfaceClaimProjectVerdict verdict = serve_verdicts(ledger.current("claim-project-verdict")).at(0);
  EXPECT_EQ(verdict.id, "d2:verdict:1");
  EXPECT_EQ(verdict.rule, "term/v1");
  EXPECT_EQ(js::js_stringify(verdict.basis), R"({"term":"t"})");
  EXPECT_EQ(verdict.ai_trace_ref, "meta:ai-trace:x");
  SurfaceProjectBackfillRun run = serve_backfill_runs(ledger.current("project-backfill-run")).at(0);
  EXPECT_EQ(run.trigger, "alias");
  EXPECT_EQ(js::js_stringify(run.tiers), R"([{"tier":1},2])");
  EXPECT_FALSE(run.error.has_value());
}

TEST(ServeProjects, CountsSourceStatusAndCitationsOfEachRecord) {
  ProjectRecord engine_made;
  engine_made.slug = "roof";
  engine_made.label = "Roof";
  // The members are given in the struct's order, which is not the order of the JSON below; the
  // unset third one does not appear there.
  engine_made.aliases = {ProjectAlias{"roofing", "m1", std::nullopt, 0.9, AliasKind::term, AliasSource::read}};
  engine_made.source = ProjectSource::engine;
  engine_made.status = ProjectStatus::proposed;
  // An empty cited_ref is left out of the JSON, while the quote set next to it is kept.
  engine_made.cited_ref = "";
  engine_made.cited_quote = "the roof";
  ProjectRecord owned;
  owned.slug = "deck";
  owned.label = "Deck";
  owned.status = ProjectStatus::untracked;
  std::vector<ProjectRecord> records = {engine_made, owned};

  // The first map gives claim_count and the second linked_count, both by slug. deck is missing
  // from the first, so it is served with 0 claims and 1 link.
  auto served = serve_projects(records, {{"roof", 4}}, {{"roof", 2}, {"deck", 1}});
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(js::js_stringify(surface_json(served[0])),
            R"({"slug":"roof","label":"Roof","aliases":[{"text":"roofing","kind":"term","source":"read",)"
            R"("confidence":0.9,"cited_ref":"m1"}],"description":"","source":"engine","status":"proposed",)"
            R"("claim_count":4,"linked_count":2,"cited_quote":"the roof"})");
  EXPECT_EQ(served[1], (SurfaceProject{"deck", "Deck", {}, "", "owner", "untracked", 0, 1, std::nullopt, std::nullopt}));
}

TEST(ClaimTerms, TermsAreReadAndWeighedThroughTheTermTable) {
  ReaderLedger ledger({"ENTITY_CLAIM_V5"});
  // The last term is the number 3, which is read as the text 3 instead of being skipped.
  ledger.put("entity-claim", 5, "d2:claim:1",
             R"({"subject_slug":"s","subject_label":"S","holder":"h","predicate_kind":"attribute","attributes":{},
                 "settledness":"proposed","value":"v","cited_ref":"d2:artifact:1","cited_quote":"q","cited_span":[0,1],
                 "realm":"r","worker_provider":"w","attribution":"first-party","confidence":1,
                 "terms":["Kitchen","Kitchen Renovation",3]})");
  auto views = read_claim_terms(ledger.current("entity-claim"));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0], (ClaimTermsView{"d2:claim:1", "d2:artifact:1", {"Kitchen", "Kitchen Renovation", "3"}}));

  TermTable table;
  // Lists kitchen as a word of the longer term kitchen renovation. So Kitchen alone is weighed as
  // contained, while the longer term and 3, which have no entry, are specific. The lookup ignores
  // case.
  table.word_index["kitchen"] = {"kitchen renovation"};
  EXPECT_EQ(serve_claim_terms(views[0].terms, table),
            (std::vector<SurfaceClaimTerm>{{"Kitchen", "kitchen", "contained"},
                                           {"Kitchen Renovation", "kitchen renovation", "specific"},
                                           {"3", "3", "specific"}}));
}

// One wordings object serves all the claims in turn, so what it keeps from an earlier claim must
// not change a later one. The plain call with the table gives the expected result each time.
TEST(ClaimTerms, WordingsKeptAcrossClaimsServeWhatEachClaimReadAloneServes) {
  TermTable table;
  table.word_index["kitchen"] = {"kitchen renovation"};
  ClaimTermWordings wordings(&table);
  // The second list spells one term three ways, with other case and outer spaces, and the third
  // repeats a term of the first and ends with an empty one.
  const std::vector<std::vector<std::string>> claims = {
      {"Kitchen", "Kitchen Renovation"}, {"kitchen", "Kitchen", " KITCHEN "}, {"Kitchen Renovation", "3", ""}};
  for (const std::vector<std::string>& terms : claims) {
    EXPECT_EQ(serve_claim_terms(terms, wordings), serve_claim_terms(std::span<const std::string>(terms), table));
  }
}

}  // namespace
}  // namespace ovik_kl::d2
