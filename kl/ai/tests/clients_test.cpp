#include <gtest/gtest.h>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/anthropic.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"

namespace ovik_kl::ai {
namespace {

TEST(NormalizeAiBaseUrl, ChoosesSchemeAndDropsTheFinalV1) {
  struct Case {
    std::string_view text;
    bool key_empty;
    std::string_view expected;
  } cases[] = {
      {"localhost:11434", true, "http://localhost:11434"},
      {"127.0.0.1:8080/v1/", true, "http://127.0.0.1:8080"},
      {"10.1.2.3:8000/v1", true, "https://10.1.2.3:8000"},
      {"http://10.1.2.3:8000", true, "http://10.1.2.3:8000"},
      {"http://10.1.2.3:8000", false, "https://10.1.2.3:8000"},
      {"HTTP://127.0.0.1:1234/v1", false, "http://127.0.0.1:1234"},
      {"::1", true, "http://[::1]"},
      {"[::1]:8080/", true, "http://[::1]:8080"},
      {"ftp://10.1.2.3", true, "https://10.1.2.3"},
      {"   ", true, ""},
      {"///", true, ""},
      {"https://api.example/V1", false, "https://api.example/V1"},
      {"http://localhost:8080@remote.example", false, ""},
      {"localhost:8080@remote.example/v1", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_ai_base_url(c.text, c.key_empty), c.expected) << c.text;
}

TEST(ParseAiTemperature, TakesOnlyNumbersInZeroToOne) {
  for (std::string_view text : {"", "0", "-0.5", "1.5", "abc"}) EXPECT_EQ(parse_ai_temperature(text), 0.7) << text;
  EXPECT_EQ(parse_ai_temperature(std::nullopt), 0.7);
  EXPECT_EQ(parse_ai_temperature(" 0.35 "), 0.35);
  EXPECT_EQ(parse_ai_temperature("1"), 1.0);
}

// The request bytes after the request line's target: everything the client chose.
std::string sent_request(zelto::testing::FakeHttpServer& server, ModelClient& client, std::string_view request) {
  auto value = *js::parse_json(request);
  auto result = testing::run_task(client.call(value));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  auto requests = server.requests();
  if (requests.empty()) return {};
  const auto& last = requests.back();
  std::string text = last.method + " " + last.target + "\n";
  for (const auto& [name, header] : last.headers) {
    if (name == "content-type" || name == "authorization" || name == "x-api-key" || name == "anthropic-version") {
      text += name + ": " + header + "\n";
    }
  }
  return text + last.body;
}

constexpr std::string_view kRequest =
    R"({"model":"ignored","messages":[{"role":"system","content":"a"},{"role":"user","content":"q"},{"role":"system","content":"b"}],"maxTokens":512})";

TEST(ProviderClients, SendByteExactRequests) {
  zelto::testing::FakeHttpServer server;
  auto transport = platform_transport(zelto::runner::new_http_platform(server.url("")));
  const std::string messages =
      R"([{"role":"system","content":"a"},{"role":"user","content":"q"},{"role":"system","content":"b"}])";
  struct Case {
    bool user_server, thinking_off;
    std::string tail;
  } cases[] = {
      {false, false, R"("reasoning":{"enabled":false},"response_format":{"type":"json_object"},"max_tokens":512})"},
      {false, true, R"("reasoning":{"enabled":false},"response_format":{"type":"json_object"},"max_tokens":512})"},
      {true, false, R"("reasoning":{"enabled":false},"chat_template_kwargs":{"enable_thinking":false},"max_tokens":512})"},
      {true, true,
       R"("reasoning":{"enabled":false},"reasoning_effort":"none","chat_template_kwargs":{"enable_thinking":false},"max_tokens":512})"},
  };
  for (const Case& c : cases) {
    AiClientSettings settings{"sk-1", "served-model", server.url("/v1"), 1.0, 4, c.user_server, c.thinking_off, 0};
    OpenAiClient client(settings, transport);
    EXPECT_EQ(sent_request(server, client, kRequest),
              "POST /v1/chat/completions\ncontent-type: application/json\nauthorization: Bearer sk-1\n"
              R"({"model":"served-model","messages":)" + messages +
                  R"(,"temperature":1,"top_p":0.8,"top_k":20,"presence_penalty":1.5,)" + c.tail);
  }
  AiClientSettings keyless{"", "m", server.url(""), 0.35, 4, true, false, 0};
  OpenAiClient open(keyless, transport);
  EXPECT_EQ(sent_request(server, open, R"({"model":"x","messages":[]})"),
            "POST /v1/chat/completions\ncontent-type: application/json\n"
            R"({"model":"m","messages":[],"temperature":0.35,"top_p":0.8,"top_k":20,"presence_penalty":1.5,"reasoning":{"enabled":false},"chat_template_kwargs":{"enable_thinking":false}})");

  AiClientSettings anthropic{"ak", "claude", server.url(""), 0.7, 4, false, false, 2048};
  AnthropicClient messages_client(anthropic, transport);
  EXPECT_EQ(sent_request(server, messages_client, kRequest),
            "POST /v1/messages\ncontent-type: application/json\nx-api-key: ak\nanthropic-version: 2023-06-01\n"
            R"({"model":"claude","max_tokens":512,"temperature":0.7,"system":"a\n\nb","messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(sent_request(server, messages_client, R"({"model":"x","messages":[{"role":"user","content":"q"}]})"),
            "POST /v1/messages\ncontent-type: application/json\nx-api-key: ak\nanthropic-version: 2023-06-01\n"
            R"({"model":"claude","max_tokens":2048,"temperature":0.7,"messages":[{"role":"user","content":"q"}]})");
}

TEST(ProviderClients, UnreadableRequestNeverReachesTheServer) {
  zelto::testing::FakeHttpServer server;
  OpenAiClient client({"", "m", server.url(""), 0.7, 4, true, false, 0},
                      platform_transport(zelto::runner::new_http_platform(server.url(""))));
  auto result = testing::run_task(client.call(*js::parse_json(R"({"model":"m"})")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "a model request needs a messages array");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(AiSlot, TimeOutAbortsTheExchangeAndClosesTheConnection) {
  zelto::testing::FakeHttpServer server;
  server.push_answer({200, {}, "{}", std::chrono::milliseconds(5000)});
  OpenAiClient client({"", "m", server.url(""), 0.7, 4, true, false, 0},
                      platform_transport(zelto::runner::new_http_platform(server.url(""))));
  auto started = std::chrono::steady_clock::now();
  auto result = testing::run_task(client.call(*js::parse_json(R"({"model":"m","messages":[],"timeoutMs":1000})")));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "AbortError: The signal has been aborted");
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_TRUE(server.wait_for_closed_connections(1, std::chrono::milliseconds(3000)));
}

TEST(AiSlot, RawResponseRecords) {
  EXPECT_EQ(js::js_stringify(boost::json::value(raw_response_record(200, "{}"))),
            R"({"ok":true,"status":200,"rawBody":"{}"})");
  EXPECT_TRUE(raw_response_record(299, "").at("ok").as_bool());
  EXPECT_FALSE(raw_response_record(300, "").at("ok").as_bool());
  EXPECT_FALSE(raw_response_record(199, "").at("ok").as_bool());
  EXPECT_EQ(fetch_error_text(TransportFailure{"dns lookup failed"}), "TypeError: dns lookup failed");
  EXPECT_EQ(fetch_error_text(TransportFailure{"no route to https://u:pw@api.example/v1?api_key=sk-1 (gave up)"}),
            "TypeError: no route to https://u:***@api.example/v1?api_key=*** (gave up)");
}

TEST(AiSlot, AFailedExchangeKeepsTheKeyOfItsUrlOutOfTheError) {
  std::uint16_t port = 0;
  {
    zelto::testing::FakeHttpServer closed;
    port = closed.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/?key=sk-1";
  OpenAiClient client({"", "m", base, 0.7, 4, true, false, 0}, platform_transport(zelto::runner::new_http_platform(base)));
  auto result = testing::run_task(client.call(*js::parse_json(R"({"model":"m","messages":[]})")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "TypeError: error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/?key=***)");
}

}  // namespace
}  // namespace ovik_kl::ai
