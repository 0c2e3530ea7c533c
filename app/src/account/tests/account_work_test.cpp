// The stop of the account's work with recording neighbours: agent access turned off and
// stopped, every source forgotten under the runner's lock, failures logged once that lock
// is let go, and the cached session bearer dropped.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <spdlog/sinks/base_sink.h>

#include "app/src/account/account_work.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {
namespace {

/// Agent access as far as the stop sees it: the stop sends the status event as the real
/// one does, with the flags it reads then.
class RecordingAgent final : public AgentAccess {
 public:
  explicit RecordingAgent(std::vector<std::string>& calls, std::shared_ptr<lib::EventSink> events)
      : calls_(calls), events_(std::move(events)) {}
  std::atomic<bool>& enabled_flag() override { return enabled; }
  std::atomic<bool>& signed_in_flag() override { return signed_in; }
  boost::asio::awaitable<void> agent_stop() override {
    calls_.push_back("agent_stop");
    boost::json::object status;
    status["enabled"] = enabled.load(std::memory_order_acquire);
    status["running"] = false;
    status["signed_in"] = signed_in.load(std::memory_order_acquire);
    (void)events_->emit("agent-event", status);
    co_return;
  }
  std::atomic<bool> enabled{true};
  std::atomic<bool> signed_in{true};

 private:
  std::vector<std::string>& calls_;
  std::shared_ptr<lib::EventSink> events_;
};

class RecordingRunner final : public RunnerSources {
 public:
  RecordingRunner(std::vector<std::string>& calls, std::vector<std::string> ids) : calls_(calls), ids_(std::move(ids)) {}
  ovik_kl::engine::AsyncRwLock& sources_lock() override { return lock; }
  std::vector<std::string> source_ids() override {
    calls_.push_back("source_ids");
    return ids_;
  }
  boost::asio::awaitable<std::expected<void, std::string>> forget_source(std::string source_id) override {
    calls_.push_back("forget " + source_id + (lock.try_lock_shared() ? " (lock free!)" : ""));
    if (source_id == failing) co_return std::unexpected(source_id + ": no such source");
    co_return std::expected<void, std::string>();
  }
  ovik_kl::engine::AsyncRwLock lock;
  std::string failing;

 private:
  std::vector<std::string>& calls_;
  std::vector<std::string> ids_;
};

/// Notes each line of the start-up target with whether the runner's lock was free then.
class LockNotingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LockNotingSink(ovik_kl::engine::AsyncRwLock& lock) : lock_(lock) {}
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const bool free = lock_.try_lock().has_value();
    lines.push_back(std::string(message.payload.data(), message.payload.size()) + (free ? "" : " [under the lock]"));
  }
  void flush_() override {}

 private:
  ovik_kl::engine::AsyncRwLock& lock_;
};

class NoSession final : public SessionSource {
 public:
  std::expected<std::optional<boost::json::value>, std::string> read_session() override {
    return std::optional<boost::json::value>(boost::json::parse(R"({"kind":"bearer","token":"t"})"));
  }
};

TEST(StopAccountWork, TurnsAgentAccessOffForgetsEverySourceAndLogsFailuresAfterTheLock) {
  kl::testing::TestRuntime runtime;
  std::vector<std::string> calls;
  auto events = std::make_shared<kl::testing::RecordingEvents>();
  auto agent = std::make_shared<RecordingAgent>(calls, events);
  auto runner = std::make_shared<RecordingRunner>(calls, std::vector<std::string>{"gmail:a", "gmail:b", "gmail:c"});
  runner->failing = "gmail:b";
  auto keychain = KeychainReader::create(std::make_shared<NoSession>(), runtime.blocking());
  ASSERT_EQ(runtime.block_on(keychain->session_bearer()), email::SessionRead(std::optional<std::string>("t")));

  auto logger = ovik_kl::tracing_logger(kStartupLogTarget);
  auto sink = std::make_shared<LockNotingSink>(runner->lock);
  logger->sinks().push_back(sink);
  AccountWork work{[&] { calls.push_back("clear_telemetry_context"); }, agent, runner, keychain};
  runtime.block_on(stop_account_work(work));
  std::erase(logger->sinks(), std::shared_ptr<spdlog::sinks::sink>(sink));

  EXPECT_EQ(calls, (std::vector<std::string>{"clear_telemetry_context", "agent_stop", "source_ids", "forget gmail:a",
                                             "forget gmail:b", "forget gmail:c"}));
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"sources: gmail:b was not forgotten on sign-out: gmail:b: no such source"}));
  EXPECT_FALSE(agent->enabled.load());
  EXPECT_FALSE(agent->signed_in.load());
  EXPECT_EQ(events->sent(), (std::vector<std::pair<std::string, std::string>>{
                                {"agent-event", R"({"enabled":false,"running":false,"signed_in":false})"}}));
  EXPECT_EQ(keychain->cached_bearer(), std::nullopt);
  EXPECT_TRUE(runner->lock.try_lock().has_value());
}

TEST(StopAccountWork, WithNoSourceOrNoRunnerTheRestStillRuns) {
  kl::testing::TestRuntime runtime;
  std::vector<std::string> calls;
  auto runner = std::make_shared<RecordingRunner>(calls, std::vector<std::string>{});
  auto keychain = KeychainReader::create(std::make_shared<NoSession>(), runtime.blocking());
  ASSERT_TRUE(runtime.block_on(keychain->session_bearer()).has_value());
  runtime.block_on(stop_account_work(AccountWork{{}, nullptr, runner, keychain}));
  EXPECT_EQ(calls, (std::vector<std::string>{"source_ids"}));
  EXPECT_EQ(keychain->cached_bearer(), std::nullopt);

  calls.clear();
  auto events = std::make_shared<kl::testing::RecordingEvents>();
  auto agent = std::make_shared<RecordingAgent>(calls, events);
  runtime.block_on(stop_account_work(AccountWork{[&] { calls.push_back("clear_telemetry_context"); }, agent, nullptr,
                                                 nullptr}));
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_telemetry_context", "agent_stop"}));
  runtime.block_on(stop_account_work(AccountWork{}));
}

}  // namespace
}  // namespace zelto::account
