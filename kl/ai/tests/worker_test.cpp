/*
 * Drives the model-call worker from end to end with scripted provider answers, then checks its
 * text helpers on their own. The fixture joins a client, a back-off sleeper and a host over a test
 * ledger; a test scripts the client first, runs a call to its end, then reads the result, the
 * requests, the recorded waits or the ledger rows. An attempt that fails takes the next scripted
 * answer, so the pushes must stand in the order of the attempts. The deadline tests run on real
 * milliseconds, since the fixture replaces the back-off sleeper and leaves the deadline's alone.
 */
#include "kl/ai/stderr_line.hpp"
#include "kl/ai/worker.hpp"

#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/tests/support/test_runtime.hpp"

namespace ovik_kl::ai {
namespace {

using ovik_kl::testing::TestRuntime;
using testing::ScriptedClient;

// `host_` is built from `test_`'s runtime, so `test_` must stay declared before it: members are
// initialised in declaration order and destroyed in reverse.
class Worker : public ::testing::Test {
 protected:
  // A test that sets its own sleeper keeps it; otherwise the recording one goes in, since
  // `WorkerConfig::make` would fall back to the real timer.
  WorkerConfig config(WorkerOptions options = {}) {
    if (!options.sleeper) options.sleeper = sleeper_;
    return WorkerConfig::make("openai", "m", client_, std::move(options));
  }
  // The intent id given here is the one the expected retry notices name.
  WorkerCall call(std::optional<std::uint64_t> max_tokens = std::nullopt) {
    return WorkerCall{max_tokens, std::nullopt, "sys", "user text",
                      build_model_call_request("d2-test-stage", "intent-7", "d2.test-op", {})};
  }
  WorkerResult run(WorkerCall c, WorkerConfig cfg) { return testing::run_task(run_model_call(std::move(c), std::move(cfg), host_)); }

  TestRuntime test_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<testing::RecordingSleeper> sleeper_ = std::make_shared<testing::RecordingSleeper>();
  std::shared_ptr<testing::TestHost> host_ = std::make_shared<testing::TestHost>(test_.runtime());
};

// Three attempts have two waits between them: the third failure returns before a delay is looked
// up or a notice written, so neither a third sleep nor a "retry 4/3" may appear.
TEST_F(Worker, RetriesPassingFailuresWithBackOffAndReturnsTheLastError) {
  for (int i = 0; i < 3; ++i) client_->push(testing::reply_status(503, "busy"));
  ::testing::internal::CaptureStderr();
  WorkerResult result = run(call(), config());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AiError::http(503, "busy"));
  EXPECT_EQ(client_->requests().size(), 3u);
  EXPECT_EQ(sleeper_->sleeps(), (std::vector<std::uint64_t>{5000, 15000}));
  EXPECT_EQ(err,
            "d2 worker: retry 2/3 for intent-7 after AI backend returned HTTP 503: busy in 5.0s\n"
            "d2 worker: retry 3/3 for intent-7 after AI backend returned HTTP 503: busy in 15.0s\n");
}

// A 400 has no `ai_error_kind`, so the worker returns it after one attempt. The notice is written
// just before a back-off, hence the empty stderr.
TEST_F(Worker, ReturnsLastingFailuresAtOnce) {
  client_->push(testing::reply_status(400, "bad"));
  ::testing::internal::CaptureStderr();
  WorkerResult result = run(call(), config());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AiError::http(400, "bad"));
  EXPECT_EQ(client_->requests().size(), 1u);
}

TEST_F(Worker, SucceedsAfterARetryAndStripsThinkBlocks) {
  client_->push(testing::reply_status(429, "slow down"));
  client_->push({raw_response_record(200, testing::chat_answer("<think>hm</think>\n{\"a\":1}"))});
  ::testing::internal::CaptureStderr();
  WorkerResult result = run(call(512), config());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "{\"a\":1}");
  // The stripped text is a separate copy; the response keeps the content as the provider sent it.
  EXPECT_EQ(result->response.content, "<think>hm</think>\n{\"a\":1}");
  // This is the retry's request. Its time-out follows from the 512 tokens: (512 + 29) / 30 = 18 in
  // whole numbers, so 18 * 1000 + 30000 = 48000. The grace goes to the worker's own deadline and
  // is not sent.
  EXPECT_EQ(client_->requests().back(),
            R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"user text"}],"maxTokens":512,"timeoutMs":48000})");
}

// Without a token bound the configured time-out holds. With one, it is 30 s plus a second for each
// started 30 tokens: 30 tokens give 59 / 30 = 1, so 31000, and 31 give 60 / 30 = 2, so 32000. A
// bound of 0 still counts as a bound and gives 30000, and the call's own time-out wins over the
// token rule.
TEST_F(Worker, AttemptTimeOuts) {
  WorkerConfig cfg = config();
  struct Case {
    std::optional<std::uint64_t> max_tokens, timeout_ms;
    std::uint64_t expected;
  } cases[] = {{std::nullopt, std::nullopt, 60000}, {0, std::nullopt, 30000}, {30, std::nullopt, 31000},
               {31, std::nullopt, 32000},           {512, std::nullopt, 48000}, {4096, std::nullopt, 167000},
               {16384, std::nullopt, 577000},       {4096, 1000, 1000}};
  for (const Case& c : cases) {
    WorkerCall wc = call(c.max_tokens);
    wc.timeout_ms = c.timeout_ms;
    EXPECT_EQ(attempt_timeout_ms(wc, cfg), c.expected);
  }
  // A configured cap bounds every attempt, the call's own time-out included, and leaves
  // shorter ones alone.
  WorkerOptions capped;
  capped.timeout_cap_ms = 5000;
  WorkerConfig cap_cfg = config(capped);
  for (const Case& c : cases) {
    WorkerCall wc = call(c.max_tokens);
    wc.timeout_ms = c.timeout_ms;
    // The cap is applied last: 60000 becomes 5000, while the call's own 1000 stays. The explicit
    // template argument is needed because the literal is an int.
    EXPECT_EQ(attempt_timeout_ms(wc, cap_cfg), std::min<std::uint64_t>(c.expected, 5000));
  }
}

// The deadline is time-out plus grace, 100 + 50 = 150 ms, and the error names that sum. A time-out
// is not retried, hence the single request, yet the dropped attempt still leaves its four rows.
TEST_F(Worker, SilentProviderTimesOutWithoutRetryAndIsRecordedAsAbandoned) {
  client_->push({RawCallResult{}, {}, true});
  // The count taken before the call keeps rows already on the ledger out of the check.
  std::size_t before = test_.log().rows().size();
  WorkerOptions options;
  options.timeout_ms = 100;
  options.grace_ms = 50;
  WorkerResult result = run(call(), config(options));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt_ai_error(result.error()), "TimeoutError: d2 worker: call timed out after 150 ms");
  EXPECT_EQ(client_->requests().size(), 1u);
  auto rows = test_.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::fsl::row_field_text(*rows[1], "raw_response"),
            R"({"error":"Error: the call was abandoned before its answer was recorded","type":"fetch-failure"})");
}

// The deadline is 600 + 40 = 640 ms. The answer comes after 20 ms, but a stalled step takes 700
// ms, so the deadline passes with the answer in hand. The worker then cancels the attempt and
// waits for it to finish its rows, and the result must be the answer, not a time-out.
TEST_F(Worker, AnswerInWhenTheDeadlinePassesIsRecordedNotAbandoned) {
  client_->push({raw_response_record(200, testing::chat_answer("fine")), std::chrono::milliseconds(20)});
  // Steps after the actor read, clock and prompt row are slow: the deadline passes
  // while the answer's rows are being written.
  // The margins are wide so that a loaded machine cannot make the answer itself late.
  host_->stall_steps_after(3, std::chrono::milliseconds(700));
  std::size_t before = test_.log().rows().size();
  WorkerOptions options;
  options.timeout_ms = 600;
  options.grace_ms = 40;
  WorkerResult result = run(call(), config(options));
  ASSERT_TRUE(result.has_value()) << fmt_ai_error(result.error());
  EXPECT_EQ(result->text, "fine");
  auto rows = test_.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::fsl::row_field_text(*rows[1], "parse_status"), "ok");
}

// With zero attempts the loop is never entered, and the error that `last_error` starts with comes
// back.
TEST_F(Worker, NoAttemptsMakesNoCall) {
  WorkerOptions options;
  options.attempts = 0;
  WorkerResult result = run(call(), config(options));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AiError::other("d2 worker: no attempt was made"));
  EXPECT_TRUE(client_->requests().empty());
}

TEST_F(Worker, EmptyBackOffRetriesWithoutWaiting) {
  client_->push(testing::reply_status(500, "x"));
  client_->push({raw_response_record(200, testing::chat_answer("ok"))});
  WorkerOptions options;
  // An empty list differs from an unset option: it replaces the default delays, and
  // `backoff_delay` answers 0 for it. The sleeper is still called, which is why one sleep of 0 is
  // recorded.
  options.backoff_ms = std::vector<std::uint64_t>{};
  ::testing::internal::CaptureStderr();
  WorkerResult result = run(call(), config(options));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "d2 worker: retry 2/3 for intent-7 after AI backend returned HTTP 500: x in 0.0s\n");
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(sleeper_->sleeps(), (std::vector<std::uint64_t>{0}));
}

// The error's "TypeError: " prefix is dropped before the cut, so it uses up none of the 120 UTF-16
// units.
TEST(RetryNotice, CutsTheMessageAndStaysOneLine) {
  std::string body(300, 'b');
  std::string notice = retry_notice(2, 3, "id", AiError::failure("TypeError: " + body), 5000);
  EXPECT_EQ(notice, "d2 worker: retry 2/3 for id after " + std::string(120, 'b') + " in 5.0s");
  // A surrogate pair split by the cut becomes U+FFFD.
  std::string emoji_cut = retry_notice(2, 3, "id", AiError::failure("TypeError: " + std::string(119, 'a') + "\U0001F600"), 1500);
  // The emoji takes units 120 and 121, so the cut after 120 keeps just its first half.
  EXPECT_EQ(emoji_cut, "d2 worker: retry 2/3 for id after " + std::string(119, 'a') + "\uFFFD in 1.5s");
  EXPECT_EQ(escape_control_characters("a\nb\r\tc\x01"), "a\\nb\\r\\tc\\u0001");
}

// Tags match in any case. An opening tag left without its end empties the whole result, even when
// JSON follows it, so half-finished reasoning is never read as an answer. Trimming touches the
// ends alone: the two spaces around the removed second block both stay in "mid  end".
TEST(StripThinkBlocks, RemovesReasoning) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"<think>a\nb</think>\n{\"x\":1}", "{\"x\":1}"},
      {"<THINK>x</Think>{\"y\":2}", "{\"y\":2}"},
      {"<think> {\"z\":3}", ""},
      {"<think>1</think> mid <think>2</think> end ", "mid  end"},
      {"  plain  ", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_think_blocks(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace ovik_kl::ai
