/*
 * Checks how parse_raw_response turns a call result into a response, with a table for content,
 * status, error and finish reason and a second test for usage, hashes and the clock. The results
 * are built by hand, so no transport or slot is involved. The table separates two kinds of bad
 * outcome: a failed exchange carries an error, while an answered one with an unreadable body is
 * malformed without any error.
 */
#include "kl/ai/answers.hpp"

#include <gtest/gtest.h>

#include "kl/ai/slot.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::ai {
namespace {

// This instant is 2024-01-15T10:00:00.000Z, the completed_at expected below.
const core::EngineClock kClock = [] { return js::EpochMs{1705312800000}; };

RawCallResult ok_body(std::string body) { return raw_response_record(200, std::move(body)); }

TEST(ParseRawResponse, ReadsEveryOutcomeIntoOneResponse) {
  // `openai` picks the body shape to read: choices with a message when true, a list of content
  // blocks when false. `error` and `finish` are nullopt where the response must carry none, as for
  // an empty finish_reason.
  struct Case {
    bool openai;
    RawCallResult result;
    std::string_view content;
    ParseStatus status;
    std::optional<AiError> error;
    std::optional<std::string_view> finish;
  } cases[] = {
      {true, std::unexpected(std::string("TypeError: error sending request")), "", ParseStatus::malformed,
       AiError::failure("TypeError: error sending request"), std::nullopt},
      {true, raw_response_record(429, "slow"), "", ParseStatus::malformed, AiError::http(429, "slow"), std::nullopt},
      {true, *js::parse_json_object(R"({"ok":true,"status":"200","rawBody":""})"), "", ParseStatus::malformed,
       AiError::failure("Error: a raw response needs a numeric status"), std::nullopt},
      {true, *js::parse_json_object(R"({"ok":true,"status":70000,"rawBody":""})"), "", ParseStatus::malformed,
       AiError::failure("Error: a raw response needs a numeric status"), std::nullopt},
      {true, *js::parse_json_object(R"({"ok":1,"status":200,"rawBody":""})"), "", ParseStatus::malformed,
       AiError::failure("Error: a raw response needs a boolean ok"), std::nullopt},
      {true, ok_body("not json"), "", ParseStatus::malformed, std::nullopt, std::nullopt},
      {true, ok_body("null"), "", ParseStatus::malformed, std::nullopt, std::nullopt},
      {true, ok_body("[1]"), "", ParseStatus::empty, std::nullopt, std::nullopt},
      {true, ok_body(R"({"choices":[{"message":{"content":"  hi  "},"finish_reason":"length"}]})"), "hi",
       ParseStatus::ok, std::nullopt, "length"},
      {true, ok_body(R"({"choices":[{"message":{"content":null},"finish_reason":""}]})"), "", ParseStatus::empty,
       std::nullopt, std::nullopt},
      {true, ok_body(R"({"choices":[{"message":{"content":" \n "}}]})"), "", ParseStatus::empty, std::nullopt,
       std::nullopt},
      {true, ok_body(R"({"choices":[{"message":{"content":5}}]})"), "", ParseStatus::malformed, std::nullopt,
       std::nullopt},
      {false, ok_body(R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":" a "}],"stop_reason":"max_tokens"})"),
       "a", ParseStatus::ok, std::nullopt, "length"},
      {false, ok_body(R"({"content":[{"type":"text","text":"b"}],"stop_reason":"end_turn"})"), "b", ParseStatus::ok,
       std::nullopt, "stop"},
      {false, ok_body(R"({"content":[{"type":"text","text":"b"}],"stop_reason":"refusal"})"), "b", ParseStatus::ok,
       std::nullopt, "refusal"},
      {false, ok_body(R"({"content":[null,{"type":"text","text":"b"}]})"), "", ParseStatus::malformed, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row must give a response, even a failed fetch; the failure travels inside it.
    auto response = parse_raw_response("intent-1", c.openai, kClock, c.result);
    ASSERT_TRUE(response.has_value());
    // Names the failing row by its record or, where there is none, by its failure text.
    std::string label = c.result ? js::js_stringify(boost::json::value(*c.result)) : c.result.error();
    EXPECT_EQ(response->content, c.content) << label;
    EXPECT_EQ(response->parse_status, c.status) << label;
    EXPECT_EQ(response->error, c.error) << label;
    EXPECT_EQ(response->finish_reason, c.finish ? std::optional<std::string>(*c.finish) : std::nullopt) << label;
    EXPECT_EQ(response->completed_at, "2024-01-15T10:00:00.000Z");
    EXPECT_EQ(response->response_ref, "ai-responses:" + response->response_hash);
    // With an error, raw_response holds the failure record instead of the body; otherwise it is
    // the body unchanged, with the spaces that content has lost: "  hi  " there, "hi" in content.
    if (c.error) {
      EXPECT_EQ(response->raw_response, fetch_failure_record(*c.error)) << label;
    } else {
      EXPECT_EQ(response->raw_response, c.result->at("rawBody").as_string()) << label;
    }
  }
}

TEST(ParseRawResponse, FetchFailureRecordAndUsage) {
  EXPECT_EQ(fetch_failure_record(AiError::http(429, "b")),
            R"({"error":"Error: AI backend returned HTTP 429: b","type":"fetch-failure"})");
  auto response = parse_raw_response(
      "i", true, kClock,
      ok_body(R"({"provider":"p","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3.5,"completion_tokens_details":{"reasoning_tokens":2}}})"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->tokens_in, 12);
  // A fractional count is kept as it came at this stage.
  EXPECT_EQ(response->tokens_out, 3.5);
  EXPECT_EQ(response->reasoning_tokens, 2);
  EXPECT_EQ(response->provider, "p");
  // The same body under another intent id must hash differently, while the same pair below must
  // repeat its hash.
  auto other = parse_raw_response("j", true, kClock, ok_body(response->raw_response));
  EXPECT_NE(other->response_hash, response->response_hash);
  EXPECT_EQ(parse_raw_response("i", true, kClock, ok_body(response->raw_response))->response_hash,
            response->response_hash);
  // One millisecond past 8640000000000000, the largest time an ECMAScript Date can hold. This is
  // the case where no response is made at all, only an error.
  auto invalid = parse_raw_response("i", true, [] { return js::EpochMs{8640000000000001}; }, ok_body("{}"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), AiError::other("RangeError: Invalid time value"));
}

}  // namespace
}  // namespace ovik_kl::ai
