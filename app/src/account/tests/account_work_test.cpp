// The stop of the account's work with recording neighbours: agent access turned off and
// stopped, every source forgotten under the runner's lock, failures logged once that lock
// is let go, and the cached session bearer dropped.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <spdlog/sinks/base_sink.h>

#include "app/src/account/account_work.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {
namespace {

/// Agent access as far as the stop sees it: the stop sends the status event as the real
/// one does, with the flags it reads then.
class RecordingAgent final : public AgentAccess {
 public:
  // Keeps a reference to the test's list, which several fakes share so that the order of calls
  // across them can be compared. The list has to outlive them.
  explicit RecordingAgent(std::vector<std::string>& calls, std::shared_ptr<lib::EventSink> events)
      : calls_(calls), events_(std::move(events)) {}
  std::atomic<bool>& enabled_flag() override { return enabled; }
  std::atomic<bool>& signed_in_flag() override { return signed_in; }
  // The flags are read at the moment of the stop. If they were cleared only afterwards, the event
  // would still carry true and the comparison in the test would fail.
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
  // Answers an error for the one source named in failing, so a test can see that the sources after
  // it are still forgotten.
  boost::asio::awaitable<std::expected<void, std::string>> forget_source(std::string source_id) override {
    // A shared lock can be had only while nobody holds the lock exclusively. A call made without
    // the runner's lock therefore marks its own entry, and the comparison of the list fails.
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
  // Tries the lock while the line is being logged, and lets go again at once. The payload is a
  // view that lasts only for this call, so the text is copied.
  void sink_it_(const spdlog::details::log_msg& message) override {
    const bool free = lock_.try_lock().has_value();
    // A line logged too early gets a suffix, which makes the comparison with the expected text
    // fail.
    lines.push_back(std::string(message.payload.data(), message.payload.size()) + (free ? "" : " [under the lock]"));
  }
  void flush_() override {}

 private:
  ovik_kl::engine::AsyncRwLock& lock_;
};

// Despite its name this source does hold a session, a bearer with the token "t". It gives the
// reader something to cache.
class NoSession final : public SessionSource {
 public:
  std::expected<std::optional<boost::json::value>, std::string> read_session() override {
    return std::optional<boost::json::value>(boost::json::parse(R"({"kind":"bearer","token":"t"})"));
  }
};

// One shared list records the agent and the runner, the sink records the log, and the keychain
// reader shows its cache. The second of three sources fails, so both the order and the carrying on
// after an error can be seen.
TEST(StopAccountWork, TurnsAgentAccessOffForgetsEverySourceAndLogsFailuresAfterTheLock) {
  kl::testing::TestRuntime runtime;
  std::vector<std::string> calls;
  auto events = std::make_shared<kl::testing::RecordingEvents>();
  auto agent = std::make_shared<RecordingAgent>(calls, events);
  auto runner = std::make_shared<RecordingRunner>(calls, std::vector<std::string>{"gmail:a", "gmail:b", "gmail:c"});
  runner->failing = "gmail:b";
  auto keychain = KeychainReader::create(std::make_shared<NoSession>(), runtime.blocking());
  // Reading once fills the cache. Without it the check at the end for no cached bearer would pass
  // even if nothing had been dropped.
  ASSERT_EQ(runtime.block_on(keychain->session_bearer()), email::SessionRead(std::optional<std::string>("t")));

  auto logger = ovik_kl::tracing_logger(kStartupLogTarget);
  auto sink = std::make_shared<LockNotingSink>(runner->lock);
  logger->sinks().push_back(sink);
  AccountWork work{[&] { calls.push_back("clear_telemetry_context"); }, agent, runner, keychain};
  runtime.block_on(stop_account_work(work));
  // The sink refers to the runner's lock, so it is taken off the logger before the runner goes
  // away at the end of the test.
  std::erase(logger->sinks(), std::shared_ptr<spdlog::sinks::sink>(sink));

  // No entry ends in the mark for a free lock, so each source was forgotten under the lock, and
  // gmail:c still had its turn after gmail:b failed.
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_telemetry_context", "agent_stop", "source_ids", "forget gmail:a",
                                             "forget gmail:b", "forget gmail:c"}));
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"sources: gmail:b was not forgotten on sign-out: gmail:b: no such source"}));
  EXPECT_FALSE(agent->enabled.load());
  EXPECT_FALSE(agent->signed_in.load());
  // Both flags are false inside the event, which proves they were cleared before the agent was
  // stopped.
  EXPECT_EQ(events->sent(), (std::vector<std::pair<std::string, std::string>>{
                                {"agent-event", R"({"enabled":false,"running":false,"signed_in":false})"}}));
  EXPECT_EQ(keychain->cached_bearer(), std::nullopt);
  EXPECT_TRUE(runner->lock.try_lock().has_value());
}

// Each neighbour may be missing on its own. The first call has no telemetry callback and no agent,
// the second no runner and no keychain reader, and the last nothing at all; what is there still
// runs.
TEST(StopAccountWork, WithNoSourceOrNoRunnerTheRestStillRuns) {
  kl::testing::TestRuntime runtime;
  std::vector<std::string> calls;
  auto runner = std::make_shared<RecordingRunner>(calls, std::vector<std::string>{});
  auto keychain = KeychainReader::create(std::make_shared<NoSession>(), runtime.blocking());
  ASSERT_TRUE(runtime.block_on(keychain->session_bearer()).has_value());
  runtime.block_on(stop_account_work(AccountWork{{}, nullptr, runner, keychain}));
  EXPECT_EQ(calls, (std::vector<std::string>{"source_ids"}));
  // The runner had no sources, and the bearer is dropped all the same.
  EXPECT_EQ(keychain->cached_bearer(), std::nullopt);

  calls.clear();
  auto events = std::make_shared<kl::testing::RecordingEvents>();
  auto agent = std::make_shared<RecordingAgent>(calls, events);
  runtime.block_on(stop_account_work(AccountWork{[&] { calls.push_back("clear_telemetry_context"); }, agent, nullptr,
                                                 nullptr}));
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_telemetry_context", "agent_stop"}));
  runtime.block_on(stop_account_work(AccountWork{}));
}

// The state database, with every operation on one source's keys failing once armed.
class OneSourceFailingStore final : public runner::StateStore {
 public:
  // Passes everything on to the real store until a test arms it, so sources can be registered
  // normally first.
  OneSourceFailingStore(std::shared_ptr<runner::StateStore> real, std::string source)
      : real_(std::move(real)), source_(std::move(source)) {}
  std::expected<std::optional<boost::json::value>, runner::StoreError> get(const runner::StateKey& key) override {
    if (failing(key)) return std::unexpected(runner::StoreError("database is locked"));
    return real_->get(key);
  }
  std::expected<void, runner::StoreError> set(const runner::StateKey& key, const boost::json::value& value) override {
    if (failing(key)) return std::unexpected(runner::StoreError("database is locked"));
    return real_->set(key, value);
  }
  std::expected<void, runner::StoreError> remove(const runner::StateKey& key) override {
    if (failing(key)) return std::unexpected(runner::StoreError("database is locked"));
    return real_->remove(key);
  }
  std::atomic<bool> armed{false};

 private:
  // A key is a list of parts, and one part equal to the source is enough. Armed for gmail:b, keys
  // of gmail:a still reach the database.
  bool failing(const runner::StateKey& key) const {
    return armed && std::find(key.begin(), key.end(), source_) != key.end();
  }
  std::shared_ptr<runner::StateStore> real_;
  std::string source_;
};

// Sign-out against the real runner over the state database: both registered sources
// leave the runner, the one whose stored copy cannot be marked is logged, the list the
// page and the tray follow ends empty, and a registration afterwards goes through.
TEST(StopAccountWork, TheRealRunnerForgetsBothSourcesAndPublishesTheListEvenWhenOneMarkFails) {
  ovik_kl::testing::TempDir dir;
  auto opened = store::open_kv_store(dir.path() / store::kStateDbFileName);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The runner's store shares this database, so the owner returned by the opening is turned into a
  // shared one.
  auto db = std::shared_ptr<store::StateDb>(std::move(*opened));
  auto store = std::make_shared<OneSourceFailingStore>(std::make_shared<store::StateDbStateStore>(db), "gmail:b");
  auto clock = std::make_shared<runner::testing::VirtualClock>();
  auto host = std::make_shared<runner::testing::FakeHost>(clock);
  boost::asio::io_context io;
  auto real_runner = runner::Runner::create(store, host, clock, email::RunnerSettings{}, io.get_executor());
  // Runs one task on the test's own thread until it is done, and leaves other work of the runner
  // waiting in the context. An exception in the task is thrown again and comes out of run_one.
  auto drive = [&io](boost::asio::awaitable<void> task) {
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr fault) {
      if (fault) std::rethrow_exception(fault);
      done = true;
    });
    // A context that ran out of work stays stopped and would run nothing more, so it is restarted
    // for each task.
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    ASSERT_TRUE(done);
  };
  // The id is taken by reference into a coroutine. This holds because drive finishes the task
  // within the same statement, while the temporary string is still alive.
  auto register_fake = [&](const std::string& id) -> boost::asio::awaitable<void> {
    auto mailbox = std::make_shared<runner::testing::FakeMailbox>(clock);
    mailbox->state().id = id;
    auto registered = co_await real_runner->register_source(id, mailbox, 30, std::nullopt);
    EXPECT_TRUE(registered.has_value()) << (registered ? "" : registered.error());
  };
  drive(register_fake("gmail:a"));
  drive(register_fake("gmail:b"));
  ASSERT_EQ(real_runner->source_ids(), (std::vector<std::string>{"gmail:a", "gmail:b"}));

  // The capture starts after the registrations, so the single line expected below can only come
  // from the stop.
  ovik_kl::testing::LogCapture startup_log{std::string(kStartupLogTarget)};
  // Subscribed before the stop, so the receiver can be asked afterwards for the list the stop
  // published.
  auto receiver = real_runner->subscribe();
  // Armed after both registrations, since they go through the same store and would fail for
  // gmail:b.
  store->armed = true;
  drive(stop_account_work(AccountWork{{}, nullptr, runner_sources(real_runner), nullptr}));
  store->armed = false;

  // gmail:b has left the runner too, although its mark failed: the error concerns the stored copy
  // and not the running source.
  EXPECT_TRUE(real_runner->source_ids().empty());
  EXPECT_TRUE(receiver.borrow_and_update()->empty());
  ASSERT_EQ(startup_log.lines().size(), 1u);
  EXPECT_EQ(startup_log.lines()[0].text, "sources: gmail:b was not forgotten on sign-out: database is locked");
  // The gate can be taken, so the stop did not keep it after the error. The registration below
  // would otherwise never finish.
  EXPECT_TRUE(real_runner->registration_gate().try_lock().has_value());

  drive(register_fake("gmail:c"));
  EXPECT_EQ(real_runner->source_ids(), std::vector<std::string>{"gmail:c"});
  // Runs the handlers that are ready now, without waiting for others, before the runner and the
  // context are destroyed.
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace zelto::account
