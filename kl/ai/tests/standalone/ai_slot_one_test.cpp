// The AI slot count is process-wide: this process sets it to 1 before its first exchange.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"

namespace ovik_kl::ai {
namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

TEST(AiSlotOfOne, TwoCallsNeverOverlapAtTheServer) {
  zelto::testing::FakeHttpServer server;
  server.set_default_answer({200, {}, "{}", std::chrono::milliseconds(300)});
  auto transport = platform_transport(zelto::runner::new_http_platform(server.url("")));
  OpenAiClient first({"", "m", server.url(""), 0.7, 7, true, false, 0}, transport);
  OpenAiClient client({"", "m", server.url(""), 0.7, 1, true, false, 0}, transport);
  EXPECT_EQ(ai_slot_count(), 1u);
  auto request = *js::parse_json(R"({"model":"m","messages":[]})");
  auto both = testing::run_task(client.call(request) && client.call(request));
  EXPECT_TRUE(std::get<0>(both).has_value());
  EXPECT_TRUE(std::get<1>(both).has_value());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.max_in_flight(), 1u);
  // Once the semaphore exists the count stays.
  OpenAiClient later({"", "m", server.url(""), 0.7, 20, true, false, 0}, transport);
  EXPECT_EQ(ai_slot_count(), 1u);
}

}  // namespace
}  // namespace ovik_kl::ai
