/*
 * Runs traced_model_call against a scripted client and checks the rows it leaves in the log, the
 * requests it sends and the result it returns. Each test queues its replies first, notes the log
 * length, runs the call and then looks only at the rows added since. A call that gets as far as
 * its prompt row is expected to leave a full set of rows, whether it is answered, refused by the
 * provider or cancelled. One that ends earlier must leave neither a row nor a request.
 */
#include "kl/ai/call.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/tests/support/test_runtime.hpp"

namespace ovik_kl::ai {
namespace {

namespace asio = boost::asio;
using ovik_kl::testing::TestRuntime;
using ovik_kl::testing::written_text;
using testing::ScriptedClient;

// SHA-256 computed apart from the code under test.
std::string independent_sha256(std::string_view text) {
  // The digest is 32 bytes, written as 64 lowercase hex digits, the form used in the row keys.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

class TracedCall : public ::testing::Test {
 protected:
  // Every call uses the same model, messages and time-out, so two records differ only by intent
  // id. max_tokens is not set here.
  CallRecord record(std::string intent_id = "intent-1") {
    CallDescription call;
    call.timeout_ms = 60000;
    call.model = "m";
    call.messages = {{ModelRole::system, "sys"}, {ModelRole::user, "hello"}};
    call.request = build_model_call_request("d2-test-stage", intent_id, "d2.test-op", {});
    call.actor = test_.actor_id();
    return CallRecord{std::move(call), client_, host_};
  }
  std::vector<std::string> rows_after(std::size_t from) {
    std::vector<std::string> texts;
    for (const auto& row : test_.rows_after(from)) texts.push_back(written_text(*row));
    return texts;
  }

  // The order of these members matters: host_ is built from test_'s runtime, so test_ must be
  // declared before it and is destroyed after it.
  TestRuntime test_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<testing::TestHost> host_ = std::make_shared<testing::TestHost>(test_.runtime());
};

TEST_F(TracedCall, AnsweredCallLeavesItsFourRowsInOrder) {
  client_->push({raw_response_record(200, testing::chat_answer("  {\"a\":1}  "))});
  // Counted before the call, so that rows already in the log stay out of the comparison.
  std::size_t before = test_.log().rows().size();
  auto result = testing::run_task(traced_model_call(record()));
  ASSERT_TRUE(result.has_value()) << fmt_ai_error(result.error());
  // The content is trimmed, while the rows below keep the answer with its spaces.
  EXPECT_EQ(result->content, "{\"a\":1}");

  const std::string messages = R"([{"role":"system","content":"sys"},{"role":"user","content":"hello"}])";
  const std::string prompt = "ai-prompts:" + independent_sha256(messages);
  const std::string raw = testing::chat_answer("  {\"a\":1}  ");
  // The response hash covers the raw body followed directly by the intent id, so equal answers to
  // different intents get different keys.
  const std::string hash = independent_sha256(raw + "intent-1");
  // The fields shared by all four rows. The text starts with a closing quote that substr(1) drops
  // below, because each use follows the number in "_version":1.
  const std::string stamp = R"(","_actor":")" + test_.actor_id() +
                            R"(","_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"intent-1","_epistemic":"observed",)";
  // The raw answer is JSON itself and stands in its row as a string, so it has to be quoted once
  // more.
  std::string quoted_raw;
  js::js_quote_string(quoted_raw, raw);
  // Whole row texts are compared, which fixes field order as well as values. The rows refer back
  // by key: the response names the prompt, and the last two name both.
  EXPECT_EQ(rows_after(before),
            (std::vector<std::string>{
                R"({"_key":")" + prompt + R"(","_schema":"ai-prompt","_version":1)" + stamp.substr(1) +
                    R"("model":"m","messages":)" + messages + R"(,"intent_kind":"d2.test-op"})",
                R"({"_key":"ai-responses:)" + hash + R"(","_schema":"ai-response","_version":1)" + stamp.substr(1) +
                    R"("prompt_ref":")" + prompt + R"(","raw_response":)" + quoted_raw + R"(,"parse_status":"ok"})",
                R"({"_key":"meta:ai-trace:intent-1","_schema":"ai-trace","_version":1)" + stamp.substr(1) +
                    R"("intent_id":"intent-1","trace_id":"d2-test-stage","model":"m","prompt_ref":")" + prompt +
                    R"(","response_ref":"ai-responses:)" + hash +
                    R"(","tokens_in":12,"tokens_out":3,"parse_status":"ok","called_at":"2024-01-15T10:00:00.000Z","completed_at":"2024-01-15T10:00:00.000Z"})",
                R"({"_key":"meta:model-call:intent-1","_schema":"model-call","_version":1)" + stamp.substr(1) +
                    R"("model":"m","prompt_ref":")" + prompt + R"(","response_ref":"ai-responses:)" + hash +
                    R"(","response_hash":")" + hash +
                    R"(","tokens_in":12,"tokens_out":3,"parse_status":"ok","finish_reason":"stop","called_at":"2024-01-15T10:00:00.000Z","completed_at":"2024-01-15T10:00:00.000Z"})",
            }));
  // The 60000 from the description arrives as timeoutMs; there is no maxTokens because none was
  // set.
  EXPECT_EQ(client_->requests(),
            std::vector<std::string>{R"({"model":"m","messages":)" + messages + R"(,"timeoutMs":60000})"});
}

TEST_F(TracedCall, IdenticalMessagesShareOnePromptRow) {
  client_->push({raw_response_record(200, testing::chat_answer("x"))});
  client_->push({raw_response_record(200, testing::chat_answer("x"))});
  std::size_t before = test_.log().rows().size();
  ASSERT_TRUE(testing::run_task(traced_model_call(record("intent-1"))).has_value());
  ASSERT_TRUE(testing::run_task(traced_model_call(record("intent-2"))).has_value());
  std::vector<std::string> kinds;
  for (const auto& row : test_.rows_after(before)) kinds.emplace_back(core::fsl::row_schema(*row));
  // Seven rows rather than eight: the prompt key depends on the messages alone, so the second call
  // finds its prompt row present. Its response is still a new row, despite the same answer,
  // because the intent id enters the hash.
  EXPECT_EQ(kinds, (std::vector<std::string>{"ai-prompt", "ai-response", "ai-trace", "model-call", "ai-response",
                                             "ai-trace", "model-call"}));
}

// A provider error must reach the caller and still leave all four rows, with the failure record in
// place of an answer.
TEST_F(TracedCall, ProviderFailureIsRecordedThenReturned) {
  client_->push({raw_response_record(503, "busy")});
  std::size_t before = test_.log().rows().size();
  auto result = testing::run_task(traced_model_call(record()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AiError::http(503, "busy"));
  auto rows = test_.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::fsl::row_field_text(*rows[1], "raw_response"),
            R"({"error":"Error: AI backend returned HTTP 503: busy","type":"fetch-failure"})");
  EXPECT_EQ(core::fsl::row_field_text(*rows[1], "parse_status"), "malformed");
  EXPECT_EQ(core::fsl::row_field_text(*rows[3], "parse_status"), "malformed");
  // An exchange without usage is recorded as zero tokens.
  EXPECT_EQ(rows[3]->at("tokens_in"), boost::json::value(0));
}

TEST_F(TracedCall, AHugeErrorBodyKeepsItsFirstFourKilobytes) {
  client_->push({raw_response_record(503, std::string(100000, 'x'))});
  std::size_t before = test_.log().rows().size();
  auto result = testing::run_task(traced_model_call(record()));
  ASSERT_FALSE(result.has_value());
  const auto* http = std::get_if<AiError::Http>(&result.error().error);
  ASSERT_NE(http, nullptr);
  // The body is cut from 100000 to 4096 bytes in the returned error, and the row below must hold
  // the same shortened text.
  EXPECT_EQ(http->body, std::string(4096, 'x'));
  auto rows = test_.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::fsl::row_field_text(*rows[1], "raw_response"),
            R"({"error":"Error: AI backend returned HTTP 503: )" + std::string(4096, 'x') + R"(","type":"fetch-failure"})");
}

TEST_F(TracedCall, AnAnswerThatIsNotUtf8IsRecordedAsText) {
  // \xE9 before a space is an incomplete sequence and becomes one U+FFFD. \xED\xA0\x80 would
  // encode a surrogate, which UTF-8 forbids, and each of its three bytes is replaced, giving
  // three.
  client_->push({raw_response_record(200, testing::chat_answer("caf\xE9 \xED\xA0\x80!"))});
  std::size_t before = test_.log().rows().size();
  auto result = testing::run_task(traced_model_call(record()));
  ASSERT_TRUE(result.has_value()) << fmt_ai_error(result.error());
  EXPECT_EQ(result->content, "caf\uFFFD \uFFFD\uFFFD\uFFFD!");
  EXPECT_EQ(result->parse_status, ParseStatus::ok);
  auto rows = test_.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::fsl::row_field_text(*rows[1], "raw_response"),
            testing::chat_answer("caf\uFFFD \uFFFD\uFFFD\uFFFD!"));
}

// The time has to be checked before the first row and before the client is called; otherwise a row
// or a request would show up here.
TEST_F(TracedCall, InvalidClockWritesNothing) {
  test_.set_now(ovik_kl::testing::kInvalidTime);
  std::size_t before = test_.log().rows().size();
  auto result = testing::run_task(traced_model_call(record()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AiError::other("RangeError: Invalid time value"));
  EXPECT_EQ(test_.log().rows().size(), before);
  EXPECT_TRUE(client_->requests().empty());
}

TEST_F(TracedCall, FractionalUsageStillRecordsAGoodAnswer) {
  client_->push({raw_response_record(
      200, testing::chat_answer("ok", R"({"prompt_tokens":12.7,"completion_tokens":-3})"))});
  std::size_t before = test_.log().rows().size();
  ASSERT_TRUE(testing::run_task(traced_model_call(record())).has_value());
  auto rows = test_.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  // The row takes whole, non-negative counts: 12.7 is cut to 12 and -3 is raised to 0, so odd
  // usage does not cost the caller a good answer.
  EXPECT_EQ(js::js_stringify(rows[3]->at("tokens_in")), "12");
  EXPECT_EQ(js::js_stringify(rows[3]->at("tokens_out")), "0");
}

// Runs the call as its own task and cancels it once `after` has passed.
std::optional<std::string> run_and_cancel(asio::awaitable<std::expected<ModelResponse, AiError>> call,
                                          std::chrono::milliseconds after) {
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<std::string> ended;
  // This only queues the task: the context is not running yet, so nothing of the call has run when
  // the next lines execute.
  asio::co_spawn(context, std::move(call),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr fault, auto) {
                   // A cancelled call ends with an exception, and any other exception would read
                   // as "cancelled" too.
                   ended = fault ? "cancelled" : "finished";
                 }));
  asio::steady_timer timer(context, after);
  // With zero the signal comes before the call's first step, which a timer could not guarantee.
  if (after.count() == 0) {
    // Terminal is the one cancellation type an Asio coroutine reacts to by default.
    signal.emit(asio::cancellation_type::terminal);
  } else {
    timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  }
  context.run();
  return ended;
}

// Cancelled at 50 ms, after the prompt row was written, the call must still complete its set of
// rows, with an abandonment record as the response.
TEST_F(TracedCall, CallDroppedWhileTheProviderIsSilentRecordsItsAbandonment) {
  client_->push({RawCallResult{}, {}, true});
  std::size_t before = test_.log().rows().size();
  EXPECT_EQ(run_and_cancel(traced_model_call(record()), std::chrono::milliseconds(50)), "cancelled");
  auto rows = test_.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::fsl::row_schema(*rows[0]), "ai-prompt");
  EXPECT_EQ(core::fsl::row_field_text(*rows[1], "raw_response"),
            R"({"error":"Error: the call was abandoned before its answer was recorded","type":"fetch-failure"})");
  EXPECT_EQ(core::fsl::row_schema(*rows[2]), "ai-trace");
  EXPECT_EQ(core::fsl::row_schema(*rows[3]), "model-call");
}

// The counterpart of the test above: without a prompt row there is nothing to complete, so the log
// stays as it was and the client is never asked.
TEST_F(TracedCall, CallDroppedBeforeItsPromptRowLeavesNothing) {
  std::size_t before = test_.log().rows().size();
  EXPECT_EQ(run_and_cancel(traced_model_call(record()), std::chrono::milliseconds(0)), "cancelled");
  EXPECT_EQ(test_.log().rows().size(), before);
  EXPECT_TRUE(client_->requests().empty());
}

}  // namespace
}  // namespace ovik_kl::ai
