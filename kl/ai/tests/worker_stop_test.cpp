// The engine's stop as the model-call worker meets it, over the real HTTP client and a
// loopback provider: the exchange in flight is cut off at once (its connection closed),
// a back-off between attempts ends with it, and once the stop is raised no request
// leaves. Each call runs on a thread of its own, and the stop comes from another one, as
// the engine's stop does.

#include "kl/ai/worker.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/tests/support/test_runtime.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::ai {
namespace {

using namespace std::chrono_literals;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScriptedAnswer;

// The timer's back-off, telling the test when it began.
class NotedSleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep(std::uint64_t ms) override {
    began_.set_value();
    co_await timer_->sleep(ms);
  }
  std::future<void> began() { return began_.get_future(); }

 private:
  std::promise<void> began_;
  std::shared_ptr<Sleeper> timer_ = timer_sleeper();
};

WorkerCall stop_test_call() {
  return WorkerCall{std::nullopt, std::nullopt, "sys", "user text",
                    build_model_call_request("d2-test-stage", "intent-stop", "d2.test-op", {})};
}

TEST(WorkerStop, TheStopEndsTheCallAtOnceAndNoRequestLeavesAfterIt) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string stderr_text;
  } cases[] = {
      {"in flight", ScriptedAnswer{.silent = true}, ""},
      {"in its back-off", ScriptedAnswer{.status = 503, .body = "busy"},
       "d2 worker: retry 2/3 for intent-stop after AI backend returned HTTP 503: busy in 20.0s\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.set_default_answer(c.answer);
    ovik_kl::testing::TestRuntime test;
    auto host = std::make_shared<testing::TestHost>(test.runtime());
    engine::WatchSender stop;
    host->stop_with(stop.subscribe());
    auto sleeper = std::make_shared<NotedSleeper>();
    std::future<void> backing_off = sleeper->began();
    WorkerOptions options;
    // Far past the bound below, so that only the stop can end the call in time.
    options.timeout_cap_ms = 20000;
    options.backoff_ms = std::vector<std::uint64_t>{20000};
    options.sleeper = sleeper;
    const WorkerConfig config =
        WorkerConfig::make("openai", "m", testing::loopback_openai_client(server.url("")), options);

    ::testing::internal::CaptureStderr();
    std::future<WorkerResult> answer = std::async(std::launch::async, [&] {
      return testing::run_task(run_model_call(stop_test_call(), config, host));
    });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    if (!c.answer.silent) {
      ASSERT_EQ(backing_off.wait_for(10s), std::future_status::ready);
    }
    stop.raise();
    ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << "the call outlived the stop";
    WorkerResult result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fmt_ai_error(result.error()), kStoppedCall);
    EXPECT_FALSE(ai_error_kind(result.error()));
    if (c.answer.silent) {
      EXPECT_TRUE(server.wait_for_closed_connections(1, 2s)) << "the exchange kept its connection";
    }

    WorkerResult later = testing::run_task(run_model_call(stop_test_call(), config, host));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(fmt_ai_error(later.error()), kStoppedCall);
    EXPECT_EQ(server.request_count(), 1u);
    // No retry and no abandonment note: nothing is told after the stop.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
  }
}

}  // namespace
}  // namespace ovik_kl::ai
