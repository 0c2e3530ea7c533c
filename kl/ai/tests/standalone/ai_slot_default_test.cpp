// With no client built before the first exchange, the AI slot has 4 permits.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"

namespace ovik_kl::ai {
namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

// Plain-pointer parameters: GCC 12 destroys class-type parameters of a coroutine twice
// when the call is an operand of the awaitable operators.
boost::asio::awaitable<RawCallResult> exchange(const std::shared_ptr<ModelTransport>* transport, const std::string* url) {
  ProviderExchange one{*transport, *url, {}, boost::json::object{}, std::nullopt};
  co_return co_await send_with_ai_slot(std::move(one));
}

TEST(AiSlotDefault, FourExchangesAtOnce) {
  zelto::testing::FakeHttpServer server;
  server.set_default_answer({200, {}, "{}", std::chrono::milliseconds(400)});
  auto transport = platform_transport(zelto::runner::new_http_platform(server.url("")));
  std::string url = server.url("/v1/chat/completions");
  auto all = testing::run_task(exchange(&transport, &url) && exchange(&transport, &url) && exchange(&transport, &url) &&
                               exchange(&transport, &url) && exchange(&transport, &url) && exchange(&transport, &url));
  EXPECT_TRUE(std::get<5>(all).has_value());
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(server.max_in_flight(), 4u);
  EXPECT_EQ(ai_slot_count(), 4u);
}

}  // namespace
}  // namespace ovik_kl::ai
