// The mailbox-wide term steps on a real ledger: the answers of the "@mailbox" judge
// call and the stored answers decided again, sharing one budget of new questions.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/follow_up/term_passes.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/term_normaliser.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Passed as the intent by both the step that applies new answers and the one that decides stored
// answers again.
constexpr std::string_view kMailboxPassIntent = "d2-pass-9";

// GoogleTest builds a new fixture for each test, so tally_ starts with a full budget every time
// and nothing spent in one test carries over to the next.
class MailboxTermPass : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(register_project_schemas(rt_.runtime())); }

  static MailboxTermCandidate word(std::string wording, std::uint64_t threads = 4) {
    MailboxTermCandidate candidate;
    candidate.wording = wording;
    // The normalised form is the key under which answers are looked up and verdicts stored, so a
    // test must put its answers under the same form.
    candidate.term = normalize_words(wording);
    candidate.cited_ref = "d2:artifact:m1";
    candidate.cited_quote = wording + " kickoff moved.";
    // The default of 4 threads gives 6 claims, the same figures as in the rationale that
    // suggested() writes.
    candidate.claims = threads + 2;
    candidate.threads = threads;
    return candidate;
  }

  /// An open engine suggestion for the wording, as the reads offer one.
  MailboxTermCandidate suggested(std::string wording, std::uint64_t threads, bool open = true) {
    ProjectOffer offer;
    offer.label = wording;
    offer.cited_ref = "d2:artifact:m1";
    offer.cited_quote = "q";
    offer.rationale = "6 claims across 4 threads";
    offer.term_spread = true;
    // A suggestion that is not open is written with the status "candidate".
    offer.candidate = !open;
    auto offered = offer_project_suggestion(rt_.runtime(), "d2-test-seed", offer);
    EXPECT_TRUE(offered);
    MailboxTermCandidate candidate = word(wording, threads);
    candidate.rationale = offer.rationale;
    // Built from the slug the offer returned, so that the term points at the row just written.
    candidate.suggestion_key = std::string(kProjectSuggestionKeyPrefix) + offered->slug;
    return candidate;
  }

  // The key must already have a row, since the result is dereferenced. To check that a row is
  // absent, a test compares the lookup with nullptr instead.
  std::string status_of(std::string_view key) {
    return fsl::row_field_text(*fsl::latest_row_by_key(rt_.log().index(), key), "status");
  }

  // At least one mailbox verdict must exist before this is called. A term without one fails the
  // test through ADD_FAILURE, so the drop returned at the end cannot pass for a real decision.
  TermDecision mailbox_decision(std::string_view term) {
    const TermVerdictMap verdicts = project_term_verdicts(rt_.log().index());
    for (const TermVerdict& verdict : *verdicts.find(kMailboxProgram)) {
      if (verdict.term == term) return verdict.decision;
    }
    ADD_FAILURE() << "no mailbox verdict for " << term;
    return TermDecision::drop;
  }

  testing::TestRuntime rt_;
  MailboxTally tally_;
};

TermAnswer mailbox_answer(TermMeaning meaning, TermKind kind, double confidence = 0.8) {
  // The braces fill the members in their declared order, confidence first and kind before meaning,
  // which is not the order of the parameters.
  return TermAnswer{confidence, kind, meaning, TermOwnership::none};
}

// Six equally good wordings meet a budget of five, so their order in the ask list decides that
// White Jetty is the one to wait.
TEST_F(MailboxTermPass, FiveNewQuestionsPerPassAndTheSixthWaits) {
  const std::vector<std::string> wordings = {"Blue Harbor", "Red Quay", "Green Dock", "Amber Pier", "Grey Wharf",
                                             "White Jetty"};
  std::vector<MailboxTermCandidate> ask;
  TermAnswerMap answers;
  for (const std::string& wording : wordings) {
    ask.push_back(word(wording));
    answers.put(normalize_words(wording), mailbox_answer(TermMeaning::coined, TermKind::project));
  }
  ASSERT_TRUE(apply_mailbox_answers(rt_.runtime(), kMailboxPassIntent, ask, answers, tally_));
  EXPECT_EQ(tally_.asked, 5u);
  EXPECT_EQ(tally_.held_back, 1u);
  EXPECT_EQ(tally_.budget, 0u);
  const std::vector<std::string> slugs = {"blue-harbor", "red-quay", "green-dock", "amber-pier", "grey-wharf"};
  // Slugs and wordings run in parallel, and the slug list stops at five because the sixth wording
  // gets no suggestion.
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    EXPECT_EQ(status_of(std::string(kProjectSuggestionKeyPrefix) + slugs[i]), "open") << slugs[i];
    EXPECT_EQ(mailbox_decision(normalize_words(wordings[i])), TermDecision::ask) << slugs[i];
  }
  // Holding a question back writes no suggestion row, but its verdict is stored as wait so that a
  // later pass can pick it up.
  EXPECT_EQ(fsl::latest_row_by_key(rt_.log().index(), "d2:project-suggestion:white-jetty"), nullptr);
  EXPECT_EQ(mailbox_decision("white jetty"), TermDecision::wait);

  // On the next pass its stored answer offers it without a model call.
  MailboxTally next;
  // The fresh tally brings a new budget. The stored confidence and decision are handed in
  // directly, and no answer map is involved.
  ASSERT_TRUE(reapply_mailbox_verdicts(rt_.runtime(), kMailboxPassIntent,
                                       {JudgedMailboxTerm{word("White Jetty"), 0.8, TermDecision::wait}}, next));
  EXPECT_EQ(next.asked, 1u);
  EXPECT_EQ(status_of("d2:project-suggestion:white-jetty"), "open");
  EXPECT_EQ(mailbox_decision("white jetty"), TermDecision::ask);
}

// Four suggestions that already exist meet four different outcomes with no budget at all, so
// whatever still happens here costs none.
TEST_F(MailboxTermPass, ExistingSuggestionsAreReopenedHeldBackOrDropped) {
  const MailboxTermCandidate open = suggested("Open Dock", 4);
  const MailboxTermCandidate thin = suggested("Thin Dock", 1);
  const MailboxTermCandidate plain = suggested("Plain Dock", 4);
  const MailboxTermCandidate held = suggested("Held Dock", 4, false);
  tally_.budget = 0;
  TermAnswerMap answers;
  // Its confidence of 0.9 differs from the default 0.8, so the check on the row below proves that
  // this answer was written to it.
  answers.put(open.term, mailbox_answer(TermMeaning::coined, TermKind::project, 0.9));
  answers.put(thin.term, mailbox_answer(TermMeaning::coined, TermKind::project));
  answers.put(plain.term, mailbox_answer(TermMeaning::common, TermKind::none));
  answers.put(held.term, mailbox_answer(TermMeaning::coined, TermKind::project));
  ASSERT_TRUE(apply_mailbox_answers(rt_.runtime(), kMailboxPassIntent, {open, thin, plain, held}, answers, tally_));

  // Already open: asked again, from no budget, with its own rationale.
  EXPECT_EQ(status_of(*open.suggestion_key), "open");
  EXPECT_EQ(mailbox_decision(open.term), TermDecision::ask);
  const fsl::SharedRow reopened = fsl::latest_row_by_key(rt_.log().index(), *open.suggestion_key);
  EXPECT_EQ(fsl::row_field_text(*reopened, "rationale"), "6 claims across 4 threads");
  EXPECT_EQ(reopened->at("confidence"), boost::json::value(0.9));
  // One thread: back to candidate, and wait.
  EXPECT_EQ(status_of(*thin.suggestion_key), "candidate");
  EXPECT_EQ(mailbox_decision(thin.term), TermDecision::wait);
  // Common: dropped with the judge's reading.
  EXPECT_EQ(status_of(*plain.suggestion_key), "dropped");
  EXPECT_EQ(fsl::row_field_text(*fsl::latest_row_by_key(rt_.log().index(), *plain.suggestion_key), "rationale"),
            "the judge reads it as common");
  EXPECT_EQ(mailbox_decision(plain.term), TermDecision::drop);
  // Not open and no budget left: held back as it is.
  EXPECT_EQ(status_of(*held.suggestion_key), "candidate");
  EXPECT_EQ(mailbox_decision(held.term), TermDecision::wait);

  // Asking an open suggestion again does not count as asked. The two held back are the thin one
  // and the one without budget, both left at wait.
  EXPECT_EQ(tally_.asked, 0u);
  EXPECT_EQ(tally_.held_back, 2u);
  EXPECT_EQ(tally_.suggestions_dropped, 1u);
}

}  // namespace
}  // namespace ovik_kl::d2
