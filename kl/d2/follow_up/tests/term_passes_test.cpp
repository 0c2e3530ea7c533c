// What an answer of the term judge leads to: the decision table, the alias, the
// suggestion rows and the verdict row, on a real ledger.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/term_passes.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/term_normaliser.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Intent that apply hands to each verdict. The seeded rows use "d2-test-seed" instead, so rows
// from the two sources can be told apart in the ledger.
constexpr std::string_view kPassIntent = "d2-pass-7";

// GoogleTest builds a new fixture object for each test, so no row, tally count or project record
// carries over from one test to the next. The exact counts expected below rest on that.
class TermDecisionLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schemas go in before the first project row is drafted. A fatal assertion in SetUp makes
    // GoogleTest skip the test body, so no test runs on a half-seeded ledger.
    ASSERT_TRUE(register_project_schemas(rt_.runtime()));
    ProjectRecord osprey;
    osprey.slug = "osprey-rollout";
    osprey.label = "Osprey Rollout";
    // The decision table uses this entry: "Struck Words" has to be recognised as the same term
    // despite its capitals and plural.
    osprey.excluded_terms = {"struck word"};
    ASSERT_TRUE(project_marker_draft(rt_.runtime(), "d2-test-seed", osprey, fsl::Epistemic::observed));
  }

  // Builds a candidate whose quote contains the wording and whose term is the normalised wording.
  // Just the inside and outside thread counts vary; the other counters stay at zero or false, so a
  // decision can be traced to those two numbers and the answer.
  static TermCandidate candidate(std::string wording, std::uint64_t inside, std::uint64_t outside) {
    TermCandidate out;
    out.wording = wording;
    out.term = normalize_words(wording);
    out.cited_ref = "d2:artifact:m1";
    out.cited_quote = wording + " is in.";
    out.counts = TermCounts{inside, outside, 0, false, false};
    // The score is derived from the counts, so they must be filled in first.
    out.score = term_score(out.counts);
    return out;
  }

  // An empty previous stands for a fresh answer; a value stands for a decision that is already
  // stored.
  std::expected<TermDecision, core::GateError> apply(const TermCandidate& term, TermAnswer answer,
                                                     std::optional<TermDecision> previous = std::nullopt) {
    return apply_term_verdict(rt_.runtime(), kPassIntent, "osprey-rollout", "Osprey Rollout", term, answer, previous,
                              tally_, nullptr);
  }

  fsl::SharedRow newest(std::string_view key) { return fsl::latest_row_by_key(rt_.log().index(), key); }

  // Projects the markers anew on each call and keeps the result in the fixture, because the
  // returned reference points into it. The next call replaces records_, so a reference from an
  // earlier call must not be used after it.
  const ProjectRecord& osprey() {
    records_ = project_markers_by_slug(rt_.log().index());
    return *records_.find("osprey-rollout");
  }

  testing::TestRuntime rt_;
  TermJudgeTally tally_;
  ProjectRecords records_;
};

// An answer that says the word was coined and belongs to the program, which leaves confidence,
// kind and counts to decide the case.
TermAnswer coined_own(double confidence, TermKind kind = TermKind::project) {
  return TermAnswer{confidence, kind, TermMeaning::coined, TermOwnership::owns};
}

TEST_F(TermDecisionLedger, TheDecisionTable) {
  struct Case {
    std::string wording;
    std::uint64_t inside;
    std::uint64_t outside;
    TermAnswer answer;
    TermDecision decision;
  };
  // The cases sit on both sides of each limit. With 3 threads inside and 1 outside, 0.85 adopts
  // and 0.84 asks for a project but waits for a ticket; 0.6 still waits and 0.59 drops. At 0.7,
  // counts of 2 and 2 ask while 2 and 3 wait, and a single inside thread waits even at 0.84. The
  // last four have 9 threads inside and none outside, so their drop comes from the meaning, the
  // ownership or the excluded term.
  const Case cases[] = {
      {"Kestrel", 3, 1, coined_own(0.85, TermKind::ticket), TermDecision::adopt},
      {"Merlin", 3, 1, coined_own(0.84), TermDecision::ask},
      {"Falcon", 3, 1, coined_own(0.84, TermKind::ticket), TermDecision::wait},
      {"Harrier", 3, 1, coined_own(0.6, TermKind::ticket), TermDecision::wait},
      {"Hobby", 3, 1, coined_own(0.59), TermDecision::drop},
      {"Kite", 1, 0, coined_own(0.84), TermDecision::wait},
      {"Buzzard", 2, 2, coined_own(0.7), TermDecision::ask},
      {"Condor", 2, 3, coined_own(0.7), TermDecision::wait},
      {"Linux", 9, 0, TermAnswer{1, TermKind::app, TermMeaning::known, TermOwnership::none}, TermDecision::drop},
      {"pricing", 9, 0, TermAnswer{1, TermKind::none, TermMeaning::common, TermOwnership::none}, TermDecision::drop},
      {"Vulture", 9, 0, TermAnswer{0.95, TermKind::project, TermMeaning::coined, TermOwnership::other},
       TermDecision::drop},
      {"Struck Words", 9, 0, coined_own(0.95), TermDecision::drop},
  };
  for (const Case& c : cases) {
    auto decided = apply(candidate(c.wording, c.inside, c.outside), c.answer);
    ASSERT_TRUE(decided) << c.wording << ": " << decided.error().display();
    EXPECT_EQ(*decided, c.decision) << c.wording;
  }
  EXPECT_EQ(tally_.adopted, (std::vector<AdoptedTerm>{{"osprey-rollout", "Kestrel"}}));
  // Merlin and Buzzard are asked; Falcon, Harrier, Kite and Condor wait; Hobby and the last four
  // are dropped. With Kestrel adopted that makes 12, the number of cases.
  EXPECT_EQ(tally_.asked, 2u);
  EXPECT_EQ(tally_.waiting, 4u);
  EXPECT_EQ(tally_.dropped, 5u);

  // The adopted word is a term alias of the judge's; the struck one was not added again.
  const ProjectRecord& record = osprey();
  ASSERT_EQ(record.aliases.size(), 1u);
  EXPECT_EQ(record.aliases[0].text, "Kestrel");
  EXPECT_EQ(record.aliases[0].kind, AliasKind::term);
  EXPECT_EQ(record.aliases[0].source, AliasSource::judge);
  EXPECT_EQ(record.aliases[0].confidence, 0.85);

  // One verdict per fresh answer.
  const TermVerdictMap verdicts = project_term_verdicts(rt_.log().index());
  ASSERT_NE(verdicts.find("osprey-rollout"), nullptr);
  // Waits and drops are stored too, so the count equals the whole table and not just the adopted
  // and asked words.
  EXPECT_EQ(verdicts.find("osprey-rollout")->size(), std::size(cases));
}

TEST_F(TermDecisionLedger, AStoredWaitThatStillWaitsWritesNoRow) {
  const std::size_t before = rt_.log().rows().size();
  // Same word, counts and answer as in the table, but with the stored wait passed as the previous
  // decision. The tally still counts the wait although the ledger does not grow.
  auto decided = apply(candidate("Falcon", 3, 1), coined_own(0.84, TermKind::ticket), TermDecision::wait);
  ASSERT_TRUE(decided);
  EXPECT_EQ(*decided, TermDecision::wait);
  EXPECT_EQ(rt_.log().rows().size(), before);
  EXPECT_EQ(tally_.waiting, 1u);
}

TEST_F(TermDecisionLedger, TheAskPathOffersTheWordWithItsReasons) {
  // Confidence 0.75 lies under the adopting 0.85, and 4 threads inside against 3 outside are
  // enough to ask.
  auto decided = apply(candidate("Kestrel", 4, 3), coined_own(0.75));
  ASSERT_TRUE(decided) << decided.error().display();
  EXPECT_EQ(*decided, TermDecision::ask);
  const fsl::SharedRow row = newest("d2:project-suggestion:kestrel");
  ASSERT_TRUE(row);
  EXPECT_EQ(fsl::row_field_text(*row, "rationale"),
            "the engine reads \"Kestrel\" as a word of Osprey Rollout (confidence 0.75; in 4 threads of the program, 3 "
            "elsewhere)");
  EXPECT_EQ(fsl::row_field_text(*row, "offered_for"), "osprey-rollout");
  EXPECT_EQ(fsl::row_field_text(*row, "status"), "open");

  // With its suggestion key the row is rewritten open, for this program, with the counts.
  TermCandidate again = candidate("Kestrel", 4, 3);
  again.suggestion_key = "d2:project-suggestion:kestrel";
  // Even full confidence does not adopt with these counts: the decision stays ask, and the
  // rationale now shows confidence 1.
  auto reasked = apply(again, coined_own(1), TermDecision::ask);
  ASSERT_TRUE(reasked);
  EXPECT_EQ(*reasked, TermDecision::ask);
  const fsl::SharedRow rewritten = newest("d2:project-suggestion:kestrel");
  EXPECT_EQ(fsl::row_field_text(*rewritten, "kind"), "project");
  EXPECT_EQ(fsl::row_field_text(*rewritten, "rationale"),
            "the engine reads \"Kestrel\" as a word of Osprey Rollout (confidence 1; in 4 threads of the program, 3 "
            "elsewhere)");
  // The comparison is on serialised text, so the order of the fields matters as well as their
  // values.
  EXPECT_EQ(boost::json::serialize(rewritten->at("counts").to_json()),
            R"({"inside":4,"outside":3,"other_programs":0,"names_another":false,"identity":false})");
}

TEST_F(TermDecisionLedger, AWordingWhoseOpenSuggestionServesAnotherProgramWaits) {
  // An open suggestion for the same wording, already offered for the program "heron".
  ProjectOffer offer;
  offer.label = "North Quay";
  offer.cited_ref = "d2:artifact:m2";
  offer.cited_quote = "North Quay moved.";
  offer.rationale = "read";
  offer.offered_for = "heron";
  auto offered = offer_project_suggestion(rt_.runtime(), "d2-test-seed", offer);
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->slug, "north-quay");
  const std::size_t before = rt_.log().rows().size();

  // Counts of 4 and 1 at 0.75 would lead to ask if the wording were free; the suggestion held for
  // the other program turns the decision into wait.
  auto decided = apply(candidate("North Quay", 4, 1), coined_own(0.75));
  ASSERT_TRUE(decided);
  EXPECT_EQ(*decided, TermDecision::wait);
  EXPECT_EQ(tally_.waiting, 1u);
  // Only the wait verdict was written; the suggestion was not offered again.
  const auto written = rt_.rows_after(before);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(fsl::row_schema(*written[0]), "project-term-verdict");
}

TEST_F(TermDecisionLedger, AnAdoptedProjectWordFoldsItsSuggestion) {
  ProjectOffer offer;
  offer.label = "Kestrel Two";
  offer.cited_ref = "d2:artifact:m3";
  offer.cited_quote = "Kestrel Two is in.";
  offer.rationale = "read";
  ASSERT_TRUE(offer_project_suggestion(rt_.runtime(), "d2-test-seed", offer));
  TermCandidate term = candidate("Kestrel Two", 3, 1);
  // The key ties the candidate to the suggestion offered above, which is the row expected to be
  // folded.
  term.suggestion_key = "d2:project-suggestion:kestrel-two";
  auto decided = apply(term, coined_own(0.9));
  ASSERT_TRUE(decided) << decided.error().display();
  EXPECT_EQ(*decided, TermDecision::adopt);
  EXPECT_EQ(tally_.folded, 1u);
  const fsl::SharedRow row = newest("d2:project-suggestion:kestrel-two");
  EXPECT_EQ(fsl::row_field_text(*row, "status"), "folded");
  EXPECT_EQ(fsl::row_field_text(*row, "rationale"), "a project of Osprey Rollout");
  EXPECT_EQ(fsl::row_field_text(*row, "offered_for"), "osprey-rollout");
  // Folding also shows in the project markers: the suggested project's record now points to the
  // program that took the word.
  EXPECT_EQ(project_markers_by_slug(rt_.log().index()).find("kestrel-two")->merged_into, "osprey-rollout");
}

}  // namespace
}  // namespace ovik_kl::d2
