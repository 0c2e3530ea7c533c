#include "kl/ai/request.hpp"

#include <gtest/gtest.h>

#include "kl/js/json.hpp"

namespace ovik_kl::ai {
namespace {

boost::json::value json_of(std::string_view text) { return *js::parse_json(text); }

TEST(ModelRequest, ReadsRequestsAndRefusesBadOnesWithTheirSentence) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"model":"m","messages":[{"role":"System","content":"x"}]})",
       R"(a message needs a role of system|user|assistant: {"role":"System","content":"x"})"},
      {R"({"model":"m","messages":[{"content":null,"role":"user"}]})",
       R"(a message needs a string content: {"content":null,"role":"user"})"},
      {R"({"model":1,"messages":[]})", "a model request needs a model"},
      {R"({"model":"m"})", "a model request needs a messages array"},
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"bot","content":"b"}]})",
       R"(a message needs a role of system|user|assistant: {"role":"bot","content":"b"})"},
  };
  for (const Case& c : cases) {
    auto read = parse_model_request(json_of(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(ModelRequest, TakesOnlyIntegerLimits) {
  for (std::string_view limit : {"4096.5", "-1", "\"4096\"", "4096.0", "null"}) {
    auto read = parse_model_request(json_of(std::string(R"({"model":"m","messages":[],"maxTokens":)") +
                                            std::string(limit) + ",\"timeoutMs\":" + std::string(limit) + "}"));
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->max_tokens.has_value()) << limit;
    EXPECT_FALSE(read->timeout_ms.has_value()) << limit;
  }
  auto read = parse_model_request(json_of(R"({"model":"m","messages":[],"maxTokens":4096,"timeoutMs":1000})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->max_tokens, 4096u);
  EXPECT_EQ(read->timeout_ms, 1000u);
}

TEST(ModelRequest, WritesAndReadsBackTheSameRequest) {
  ModelRequest request{"m", {{ModelRole::system, "s"}, {ModelRole::assistant, "a"}, {ModelRole::user, "u"}},
                       512, 48000};
  boost::json::value written = model_request_json(request);
  auto read = parse_model_request(written);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, request);
  ModelRequest bare{"m", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(boost::json::value(model_request_json(bare)), json_of(R"({"model":"m","messages":[]})"));
}

TEST(AiErrorKind, NamesTextsAndTheTransientRule) {
  struct Case {
    AiError error;
    std::string_view name;
    std::string_view text;
    bool transient;
  } cases[] = {
      {AiError::http(408, "x"), "Error", "AI backend returned HTTP 408: x", true},
      {AiError::http(429, ""), "Error", "AI backend returned HTTP 429: ", true},
      {AiError::http(500, "b"), "Error", "AI backend returned HTTP 500: b", true},
      {AiError::http(599, "b"), "Error", "AI backend returned HTTP 599: b", true},
      {AiError::http(400, "b"), "Error", "AI backend returned HTTP 400: b", false},
      {AiError::http(404, "b"), "Error", "AI backend returned HTTP 404: b", false},
      {AiError::http(5000, "b"), "Error", "AI backend returned HTTP 5000: b", false},
      {AiError::failure("TypeError: error sending request for url (http://x/)"), "TypeError",
       "error sending request for url (http://x/)", true},
      {AiError::failure("TypeError: bad header value"), "TypeError", "bad header value", false},
      {AiError::failure("AbortError: The signal has been aborted"), "AbortError", "The signal has been aborted",
       false},
      {AiError::failure("TimeoutError: connection lost"), "TimeoutError", "connection lost", false},
      {AiError::failure("AI backend returned HTTP 503: busy"), "Error", "AI backend returned HTTP 503: busy", true},
      {AiError::failure("no separator"), "Error", "no separator", false},
      {AiError::failure(": starts with one"), "Error", ": starts with one", false},
      {AiError::timed_out(65000), "TimeoutError", "d2 worker: call timed out after 65000 ms", false},
      {AiError::other("AI backend returned HTTP 503: x"), "Error", "AI backend returned HTTP 503: x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ai_error_name(c.error), c.name) << fmt_ai_error(c.error);
    EXPECT_EQ(ai_error_text(c.error), c.text) << fmt_ai_error(c.error);
    EXPECT_EQ(ai_error_kind(c.error), c.transient) << fmt_ai_error(c.error);
  }
  EXPECT_EQ(fmt_ai_error(AiError::timed_out(60000)), "TimeoutError: d2 worker: call timed out after 60000 ms");
  EXPECT_EQ(fmt_ai_error(AiError::failure("no separator")), "no separator");
  EXPECT_EQ(fmt_ai_error(AiError::http(503, "busy")), "Error: AI backend returned HTTP 503: busy");
}

TEST(AiErrorHttp, KeepsAtMostFourKilobytesOfWholeCharacters) {
  struct Case {
    std::string body;
    std::string kept;
  };
  const Case cases[] = {
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(100000, 'x'), std::string(4096, 'x')},
      {std::string(4095, 'x') + "\u00E9tail", std::string(4095, 'x')},
      {std::string(4094, 'x') + "\u00E9tail", std::string(4094, 'x') + "\u00E9"},
      {"a\xFF!", "a\uFFFD!"},
  };
  for (const Case& c : cases) {
    const AiError error = AiError::http(503, c.body);
    EXPECT_EQ(std::get<AiError::Http>(error.error).body, c.kept) << c.body.size();
  }
}

}  // namespace
}  // namespace ovik_kl::ai
