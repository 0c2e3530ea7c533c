// One program's term judging through the real judge worker over a scripted client: the
// request it sends, the counters it moves and the verdicts its one ledger step writes.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/ai/slot.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/project_term_judge.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Sets up one tracked program with two candidate words. judge() makes a new worker each time but
// keeps the client, host and ledger, so a test may call it twice: replies are used in the order
// pushed, and verdicts stay in the ledger between calls.
class TermJudgeProgramCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_project_schemas(rt_.runtime()));
    ProjectRecord osprey;
    osprey.slug = "osprey-rollout";
    osprey.label = "Osprey Rollout";
    ASSERT_TRUE(project_marker_draft(rt_.runtime(), "d2-test-seed", osprey, fsl::Epistemic::observed));
    input_.slug = "osprey-rollout";
    input_.label = "Osprey Rollout";
    input_.other_names = {"Osprey", "OR-2"};
    for (const char* wording : {"Kestrel", "Merlin"}) {
      TermCandidate candidate;
      candidate.wording = wording;
      // The std::string makes this a comparison of text; two const char pointers would be compared
      // by address. The term is the lower-case form, the wording the one written in the mail.
      candidate.term = wording == std::string("Kestrel") ? "kestrel" : "merlin";
      candidate.cited_ref = "d2:artifact:m1";
      candidate.cited_quote = std::string(wording) + " board rev \"B\" is in.";
      candidate.counts = TermCounts{3, 1, 0, false, false};
      candidate.score = term_score(candidate.counts);
      input_.candidates.push_back(candidate);
    }
  }

  std::expected<TermJudgeProgramOutcome, std::string> judge() {
    ai::WorkerOptions options;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    auto worker = ai::WorkerConfig::make("openai", "m", client_, std::move(options));
    return ai::testing::run_task(term_judge_program(worker, host_, input_, "d2-pass-5"));
  }

  // Declared before host_, which is initialised from rt_.runtime(): members are built in
  // declaration order and destroyed in reverse, so the runtime outlives the host_ member.
  testing::TestRuntime rt_;
  ProgramTermInput input_;
  std::shared_ptr<ai::testing::ScriptedClient> client_ = std::make_shared<ai::testing::ScriptedClient>();
  std::shared_ptr<ai::testing::TestHost> host_ = std::make_shared<ai::testing::TestHost>(rt_.runtime());
};

TEST_F(TermJudgeProgramCall, AnAnswerIsAppliedInOneStepAndItsWordsStayLive) {
  // The answer writes KESTREL in capitals: it is matched to the candidate all the same, and the
  // live term and adopted wording below take the candidate's own spelling.
  client_->push({ai::raw_response_record(
      200, ai::testing::chat_answer(R"({"terms":[{"term":"KESTREL","meaning":"coined","owns":"owns","kind":"project",)"
                                    R"("confidence":0.9},{"term":"merlin","meaning":"common","confidence":0.9}]})"))});
  auto outcome = judge();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->tally.answered_calls, 1u);
  EXPECT_EQ(outcome->tally.failed_calls, 0u);
  EXPECT_EQ(outcome->problem, std::nullopt);
  EXPECT_EQ(outcome->live_terms, (std::vector<std::string>{"kestrel"}));
  EXPECT_EQ(outcome->tally.adopted, (std::vector<AdoptedTerm>{{"osprey-rollout", "Kestrel"}}));
  EXPECT_EQ(outcome->tally.dropped, 1u);

  const std::vector<std::string> requests = client_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string system(term_judge_system_text());
  // The body is JSON, so the system text is searched for in its serialized form, with quotes and
  // line breaks escaped.
  EXPECT_NE(requests[0].find(boost::json::serialize(boost::json::value(system))), std::string::npos);
  EXPECT_NE(requests[0].find("ALSO CALLED: Osprey, OR-2"), std::string::npos);
  // Two verdicts for one adopted word: merlin, read as common, is dropped but still recorded.
  EXPECT_EQ(project_term_verdicts(rt_.log().index()).find("osprey-rollout")->size(), 2u);
  // The call is traced under its prompt id.
  EXPECT_NE(fsl::latest_row_by_key(rt_.log().index(), "meta:ai-trace:d2-term-judge-osprey-rollout-d2-pass-5"), nullptr);
}

TEST_F(TermJudgeProgramCall, TheCallCarriesItsPromptIdAndMetadataInOrder) {
  const TermJudgeCall call = program_term_call(input_, "d2-pass-5", ai::WorkerConfig{}, host_);
  EXPECT_EQ(call.prompt_id, "d2-term-judge-osprey-rollout-d2-pass-5");
  // Compared as text, which pins the order of the keys as well as their values; 2 is the number of
  // candidates.
  EXPECT_EQ(js::js_stringify(boost::json::value(call.metadata)), R"({"slug":"osprey-rollout","terms":2})");
  EXPECT_EQ(call.system, term_judge_system_text());
  EXPECT_TRUE(call.user.starts_with("PROGRAM: Osprey Rollout\nALSO CALLED: Osprey, OR-2\nDESCRIPTION: (none)\n"));
}

TEST_F(TermJudgeProgramCall, AFailedOrListlessCallLeavesTheWordsUnjudged) {
  client_->push(ai::testing::reply_status(400, std::string(300, 'x')));
  auto failed = judge();
  // The call's failure is reported inside the outcome, in tally and problem; the expected itself
  // still holds a value.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->tally.answered_calls, 0u);
  EXPECT_EQ(failed->tally.failed_calls, 1u);
  ASSERT_TRUE(failed->problem);
  EXPECT_EQ(failed->problem->kind, TermJudgeCallProblem::Kind::failed);
  // The 300-character error body is cut: the problem text is 160 UTF-16 units long.
  EXPECT_EQ(js::utf16_length(failed->problem->text), 160u);

  client_->push({ai::raw_response_record(200, ai::testing::chat_answer("[1,2]"))});
  auto listless = judge();
  ASSERT_TRUE(listless);
  EXPECT_EQ(listless->tally.answered_calls, 1u);
  // An answer that arrives but holds no list counts as answered and as failed. The count is 1 and
  // not 2 because the tally starts anew with each call.
  EXPECT_EQ(listless->tally.failed_calls, 1u);
  ASSERT_TRUE(listless->problem);
  EXPECT_EQ(listless->problem->kind, TermJudgeCallProblem::Kind::listless);
  EXPECT_EQ(listless->problem->text, "[1,2]");
  EXPECT_TRUE(listless->live_terms.empty());
  EXPECT_TRUE(project_term_verdicts(rt_.log().index()).empty());
}

}  // namespace
}  // namespace ovik_kl::d2
