/*
 * Runs the stage call operations against a scripted client and checks what comes back: the answer
 * text, the stderr lines, the requests sent and the counters in the read's state. The fixture
 * builds one read whose first batch holds two sentences that call for a claim, and gives its
 * worker the scripted client. A test queues its replies, runs one operation to its end, and then
 * looks at the shared client and read. The replies must be queued before the run, because the call
 * takes them as it sends.
 */
#include "kl/d2/read/stage_calls.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/d2/tests/support/read_stage_fixtures.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ai::testing::ScriptedClient;
using ai::testing::ScriptedReply;

// These two sentences are the ones the coverage check counts. The greeting and the sign-off in the
// same mail are not counted, so an answer quoting one of the two leaves exactly one sentence
// without a claim.
constexpr std::string_view kContractPromise = "I will send the revised contract by Friday.";
constexpr std::string_view kAsk = "Please review the budget numbers before the meeting.";

// Input usage is fixed at 100 tokens per reply, so a result reporting 200 shows that two sends
// were added up.
ScriptedReply answer(std::string_view content, std::string_view finish_reason = "stop", int tokens_out = 10) {
  return ai::testing::reply_status(200, ai::testing::chat_answer(content, ai::testing::usage_text(100, tokens_out), finish_reason));
}

// Holds claims and no other member, written by the serializer under js, so a test can compare the
// returned text byte for byte with what it queued.
std::string claims_quoting(std::initializer_list<std::string_view> quotes) {
  boost::json::array claims;
  for (std::string_view quote : quotes) claims.push_back(boost::json::object{{"quote", quote}});
  return js::js_stringify(boost::json::object{{"claims", claims}});
}

class StageCalls : public ::testing::Test {
 protected:
  StageCalls() {
    read_ = testing::prospect_read(testing::two_mail_batch(
        "Hello Ann.\n" + std::string(kContractPromise) + "\n" + std::string(kAsk) + "\nBest, Bo", {}));
    ai::WorkerOptions options;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    // With one attempt, a scripted error status is the final outcome of its send and needs no
    // further replies in the queue.
    options.attempts = 1;
    // The worker holds its own pointer to the client. A test that replaces client_ must also set
    // worker.client, or the call would still use the old one.
    read_->worker = ai::WorkerConfig::make("openai", "scripted-model", client_, std::move(options));
  }

  // Builds the input a stage operation expects, with the stage, the intent id and the request all
  // derived from the same stage, prospect and first batch. The limit of 8192 equals the output
  // tokens reported by the length-stopped replies below.
  StageCall call_of(ReadStageKind stage) const {
    StageCall call;
    call.stage = stage;
    call.answer_limit = 8192;
    call.system = "system text";
    call.user = "user text";
    call.intent_id = stage_prompt_id(stage, read_->prospect.key, read_->batches[0].refs);
    call.request = ai::build_model_call_request(kRecognizerId, call.intent_id, stage_operation(stage),
                                                stage_call_options(read_->prospect.key, 2));
    return call;
  }

  struct Ran {
    ai::WorkerResult result;
    std::string stderr_text;
  };

  // Two kinds of failure are kept apart: a task that broke throws here, while a model failure
  // stays inside the returned WorkerResult for the test to inspect.
  Ran run(const PipelineStage::Call& operation, ReadStageKind stage) {
    PipelineInput input = call_of(stage);
    ::testing::internal::CaptureStderr();
    CallOutcome outcome = ai::testing::run_task(operation(input, 0));
    // Taken before the outcome is checked, so the capture has ended even when the next line
    // throws; gtest allows one stderr capture at a time.
    std::string text = ::testing::internal::GetCapturedStderr();
    if (!outcome) throw std::runtime_error("the call task broke: " + outcome.error());
    return {std::any_cast<ai::WorkerResult>(*outcome), text};
  }

  Ran run_claims() { return run(make_claims_call(read_, host_), ReadStageKind::claims); }

  testing::TestRuntime test_;
  // These initializers run before the constructor body, so the client already exists when the
  // worker is made from it.
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<ai::testing::TestHost> host_ = std::make_shared<ai::testing::TestHost>(test_.runtime());
  // Shared with the operations, which is how a test sees the counters that a call raised.
  std::shared_ptr<ProspectRead> read_;
};

// The first answer quotes the contract sentence and leaves the request for review. The second
// answer's claim is appended to the first one's list, while markers and tensions stay as the first
// answer gave them.
TEST_F(StageCalls, SentencesLeftWithoutAClaimGetOneSecondLookWhoseClaimsAreAdded) {
  client_->push(answer(R"({"claims":[{"quote":"I will send the revised contract by Friday."}],"markers":[{"label":"Ann"}],"tensions":[]})",
                       "stop", 40));
  client_->push(answer(R"({"claims":[{"quote":"Please review the budget numbers before the meeting."}],"markers":[]})",
                       "stop", 30));

  Ran ran = run_claims();

  ASSERT_TRUE(ran.result);
  EXPECT_EQ(ran.result->text,
            R"({"claims":[{"quote":"I will send the revised contract by Friday."},)"
            R"({"quote":"Please review the budget numbers before the meeting."}],"markers":[{"label":"Ann"}],"tensions":[]})");
  EXPECT_EQ(ran.result->response.content, ran.result->text);
  // Usage covers both sends: 40 + 30 tokens out and 100 + 100 tokens in.
  EXPECT_EQ(ran.result->response.tokens_out, 70);
  EXPECT_EQ(ran.result->response.tokens_in, 200);
  EXPECT_EQ(ran.stderr_text, "d2 read/claims: batch d2-artifact-m1: 1 sentences without a claim; asked once more\n");
  // A coverage re-ask counts as a second look. second_asks belongs to length stops and stays at
  // zero here.
  EXPECT_EQ(read_->read->state.second_looks, 1u);
  EXPECT_EQ(read_->read->state.second_asks, 0u);

  std::vector<std::string> requests = client_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The re-ask keeps the first texts and lists the uncovered sentence.
  EXPECT_NE(requests[1].find(R"(- d2:artifact:m1: \"Please review the budget numbers before the meeting.\")"),
            std::string::npos);
  EXPECT_NE(requests[1].find("user text"), std::string::npos);
}

TEST_F(StageCalls, NoSecondLookWhenItCannotHelp) {
  struct Case {
    const char* title;
    std::vector<ScriptedReply> replies;
    // Requests expected at the client, counting the first send.
    std::size_t sends;
    std::uint64_t second_asks;
    std::string text;  // the answer that stands
    std::string stderr_text;
  };
  const std::string both = claims_quoting({kContractPromise, kAsk});
  const std::string one = claims_quoting({kContractPromise});
  const std::string length_line =
      "d2 read/claims: batch d2-artifact-m1 stopped on length after 8192 tokens; asked once more\n";
  // An empty claims list leaves both sentences uncovered and still gets no second look, so one
  // send is expected there.
  Case cases[] = {
      {"every sentence quoted", {answer(both)}, 1, 0, both, ""},
      {"no claim at all", {answer(R"({"claims":[]})")}, 1, 0, R"({"claims":[]})", ""},
      {"length stop, asked again, length again", {answer(one, "length", 8192), answer(one, "length")}, 2, 1, one,
       length_line},
      // The second send comes back whole but leaves a sentence unquoted: a length stop
      // already spent the batch's second send, so no coverage re-ask follows.
      {"length stop, then an answer leaving a sentence unquoted", {answer(one, "length", 8192), answer(one)}, 2, 1,
       one, length_line},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh client per case starts the request count at zero and drops replies an earlier case
    // left unused.
    client_ = std::make_shared<ScriptedClient>();
    read_->worker.client = client_;
    // The cases share one read, so this counter is cleared for each. second_looks needs no reset
    // because every case expects it to stay zero.
    read_->read->state.second_asks = 0;
    for (ScriptedReply& reply : c.replies) client_->push(std::move(reply));

    Ran ran = run_claims();

    ASSERT_TRUE(ran.result);
    EXPECT_EQ(ran.result->text, c.text);
    EXPECT_EQ(client_->requests().size(), c.sends);
    if (c.sends == 2) {
      // A length re-ask repeats the first request byte for byte, unlike the coverage re-ask, which
      // adds the uncovered sentences.
      EXPECT_EQ(client_->requests()[0], client_->requests()[1]);
    }
    EXPECT_EQ(ran.stderr_text, c.stderr_text);
    EXPECT_EQ(read_->read->state.second_asks, c.second_asks);
    EXPECT_EQ(read_->read->state.second_looks, 0u);
  }
}

// The second look is extra: when it fails, the call still succeeds with the first answer, logs the
// failure, and counts the look as made.
TEST_F(StageCalls, AFailedSecondLookLeavesTheFirstAnswer) {
  const std::string one = claims_quoting({kContractPromise});
  client_->push(answer(one));
  client_->push(ai::testing::reply_status(400, "bad request"));

  Ran ran = run_claims();

  ASSERT_TRUE(ran.result);
  EXPECT_EQ(ran.result->text, one);
  EXPECT_EQ(ran.stderr_text,
            "d2 read/claims: batch d2-artifact-m1: 1 sentences without a claim; asked once more\n"
            "d2 read/claims: batch d2-artifact-m1: the second look failed; the first answer stands: Error: AI backend "
            "returned HTTP 400: bad request\n");
  EXPECT_EQ(read_->read->state.second_looks, 1u);
}

// The task itself succeeds and carries the HTTP error as its value. Had the call broken instead,
// run() would have thrown before the assertion.
TEST_F(StageCalls, AModelFailureIsTheAnswerNotABrokenCall) {
  client_->push(ai::testing::reply_status(503, "busy"));

  Ran ran = run(make_identity_call(read_, host_), ReadStageKind::identity);

  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error(), ai::AiError::http(503, "busy"));
}

// Each operation gets a StageCall of another stage, and then an input that is no StageCall. The
// returned task is not run, so the fault has to be thrown by the call expression itself.
TEST_F(StageCalls, ACallTakesOnlyItsOwnStagesInput) {
  struct Case {
    PipelineStage::Call operation;
    ReadStageKind other;
    std::string fault;
  } cases[] = {
      {make_identity_call(read_, host_), ReadStageKind::claims, "the identity build's own input"},
      {make_claims_call(read_, host_), ReadStageKind::joins, "the claims build's own input"},
      {make_joins_call(read_, host_), ReadStageKind::identity, "the joins build's own input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    try {
      (void)c.operation(call_of(c.other), 0);
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
      EXPECT_EQ(std::string(fault.what()), c.fault);
    }
    try {
      (void)c.operation(PipelineInput(std::string("not a call")), 0);
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
      EXPECT_EQ(std::string(fault.what()), c.fault);
    }
  }
  // The wrong inputs were refused before anything reached the client.
  EXPECT_TRUE(client_->requests().empty());
}

}  // namespace
}  // namespace ovik_kl::d2
