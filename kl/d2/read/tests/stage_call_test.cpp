/*
 * Runs the stage_call task against a scripted client and checks when a worker is asked a second
 * time. An answer that stopped on length or holds no JSON leads to one repeat of the same request,
 * and the second result stands whatever it is; a first error or a complete answer with JSON is
 * kept. Replies are queued on the client before run, which captures stderr and returns the result
 * with the note. ReadState counts the second asks, and read_summary_lines turns such counts into
 * text.
 */
#include "kl/d2/read/stage_call.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ai::testing::ScriptedClient;

// An OpenAI-compatible answer; no usage at all when `tokens_out` is none.
ai::testing::ScriptedReply stage_answer(std::string_view content, std::string_view finish_reason,
                                        std::optional<int> tokens_out = std::nullopt) {
  // Without a count the reply carries no usage, and the note about a length stop then says "after
  // 0 tokens".
  const std::string usage = tokens_out ? ai::testing::usage_text(12, *tokens_out) : "";
  return ai::testing::reply_status(200, ai::testing::chat_answer(content, usage, finish_reason));
}

// A 400 uses up just one scripted reply, as the request counts below show, so the worker does not
// retry it by itself.
ai::testing::ScriptedReply refusal() { return ai::testing::reply_status(400, "bad request"); }

class StageCallRun : public ::testing::Test {
 protected:
  // The notes name the batch after its first ref, with hyphens for the colons: "d2:artifact:m1"
  // becomes "d2-artifact-m1".
  StageCallRun() { batch_.refs = {"d2:artifact:m1", "d2:artifact:m2"}; }

  struct Outcome {
    ai::WorkerResult result;
    std::string stderr_text;
    bool first_stopped_on_length = false;
  };

  // Sends the same call for each stage; the stage name only changes the note. The worker is built
  // anew from client_ on each run, so a test may swap the client in between.
  Outcome run(std::string_view stage) {
    ai::WorkerOptions options;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    ai::WorkerConfig worker = ai::WorkerConfig::make("openai", "m", client_, std::move(options));
    ai::WorkerCall call{4096, std::nullopt, "sys", "user text",
                        ai::build_model_call_request("d2-s3-recognition-0001", "d2-claims-v4-p1-0", "d2.read-claims", {})};
    ::testing::internal::CaptureStderr();
    StageCallResult asked = ai::testing::run_task(stage_call(stage, state_, batch_, call, worker, host_));
    return {std::move(asked.result), ::testing::internal::GetCapturedStderr(), asked.first_stopped_on_length};
  }

  // Must stay declared before host_, whose initialiser uses this runtime, because members are
  // initialised in the order of their declaration.
  testing::TestRuntime test_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<ai::testing::TestHost> host_ = std::make_shared<ai::testing::TestHost>(test_.runtime());
  ReadState state_;
  ReadBatch batch_;
};

TEST_F(StageCallRun, AsksOnceMoreAndAnswersTheSecondResult) {
  // The first case has valid JSON and is still asked again, because a length stop alone is reason
  // enough. In the last case the second send's error replaces the first answer.
  struct Case {
    const char* title;
    std::string_view stage;
    ai::testing::ScriptedReply first, second;
    std::string note;
    std::optional<std::string> text;  // none: the second send's error
    bool length_stop;                 // the first answer stopped on length
  } cases[] = {
      {"length with valid JSON", "claims", stage_answer(R"({"claims":[]})", "length", 8192), stage_answer(R"({"b":2})", "stop", 5),
       "d2 read/claims: batch d2-artifact-m1 stopped on length after 8192 tokens; asked once more\n", R"({"b":2})", true},
      {"no JSON", "identity", stage_answer("I cannot tell.", "stop", 7), stage_answer("still no JSON", "stop", 3),
       "d2 read/identity: batch d2-artifact-m1 answered without JSON; asked once more\n", "still no JSON", false},
      {"length twice, no count", "joins", stage_answer("{\"joins\":", "length"), stage_answer("{\"joins\":[", "length"),
       "d2 read/joins: batch d2-artifact-m1 stopped on length after 0 tokens; asked once more\n", "{\"joins\":[", true},
      {"second send refused", "claims", stage_answer("", "stop", 0), refusal(),
       "d2 read/claims: batch d2-artifact-m1 answered without JSON; asked once more\n", std::nullopt, false},
  };
  std::uint64_t asked = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::size_t sent_before = client_->requests().size();
    client_->push(std::move(c.first));
    client_->push(std::move(c.second));
    client_->push(stage_answer(R"({"third":true})", "stop", 1));  // never sent
    Outcome outcome = run(c.stage);
    EXPECT_EQ(outcome.stderr_text, c.note);
    EXPECT_EQ(outcome.first_stopped_on_length, c.length_stop);
    EXPECT_EQ(client_->requests().size(), sent_before + 2);
    // The repeat must equal the first request, with nothing added to the prompt.
    EXPECT_EQ(client_->requests().back(), client_->requests()[sent_before]);
    if (c.text) {
      ASSERT_TRUE(outcome.result.has_value()) << ai::fmt_ai_error(outcome.result.error());
      EXPECT_EQ(outcome.result->text, *c.text);
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error(), ai::AiError::http(400, "bad request"));
    }
    // state_ lives through the loop, so the count goes from 1 up to 4 and each case has to add
    // exactly one.
    EXPECT_EQ(state_.second_asks, ++asked);
    // Drop the unsent reply so that the next case starts from its own.
    client_ = std::make_shared<ScriptedClient>();
  }
}

TEST_F(StageCallRun, KeepsAFirstAnswerWithJsonOrAFirstError) {
  // JSON in a fenced block after some prose counts as JSON, so no second ask follows, and the text
  // comes back whole with its prose and fence.
  client_->push(stage_answer("Here it is:\n```json\n{\"markers\":[]}\n```", "stop", 9));
  Outcome kept = run("identity");
  ASSERT_TRUE(kept.result.has_value());
  EXPECT_EQ(kept.result->text, "Here it is:\n```json\n{\"markers\":[]}\n```");
  EXPECT_EQ(kept.stderr_text, "");

  client_->push(refusal());
  Outcome failed = run("claims");
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error(), ai::AiError::http(400, "bad request"));
  EXPECT_EQ(failed.stderr_text, "");

  // Two runs with one request each: neither the good answer nor the refusal was sent again.
  EXPECT_EQ(client_->requests().size(), 2u);
  EXPECT_EQ(state_.second_asks, 0u);
  EXPECT_TRUE(read_summary_lines(state_).empty());
}

TEST_F(StageCallRun, TheSummaryCountsTheSecondAsk) {
  client_->push(stage_answer(R"({"a":1})", "length", 8192));
  client_->push(stage_answer(R"({"a":1})", "stop", 8));
  run("claims");
  // Both answers have the same text, so the line counts the asking, not a change in the answer.
  EXPECT_EQ(read_summary_lines(state_), std::vector<std::string>{"d2 read: 1 read(s) were asked once more"});
}

TEST_F(StageCallRun, ABatchWithoutARefIsAnInternalFault) {
  batch_.refs.clear();
  client_->push(stage_answer(R"({"a":1})", "stop", 1));
  // The throw leaves run before it reads the captured stderr, so the capture is ended by hand
  // right after this.
  EXPECT_THROW(run("claims"), InternalFault);
  ::testing::internal::GetCapturedStderr();
  // The fault comes before anything is sent, even though a reply was waiting.
  EXPECT_TRUE(client_->requests().empty());
}

TEST(ReadSummary, PrintsEveryCountThatIsNotZeroInItsOrder) {
  ReadState state;
  state.folded_quotes = 2;
  state.second_looks = 3;
  state.joins_unanswered = 1;
  // Set as well, but it gives no line in this summary. second_asks stays zero and so gives none
  // either.
  state.failed_calls = 4;
  EXPECT_EQ(read_summary_lines(state),
            (std::vector<std::string>{
                "d2 read: 2 quote(s) located after folding whitespace, case or punctuation",
                "d2 read: 3 read(s) got a second look at sentences their first answer left without a claim",
                "d2 read: 1 join call(s) never answered; those commitments keep their own rows"}));
}

}  // namespace
}  // namespace ovik_kl::d2
