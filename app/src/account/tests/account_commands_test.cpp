// The page's wait for the account (`account_ready`) over the real knowledge-layer holder
// on temp ledgers and the real state database, with an in-memory keyring, a virtual
// clock for its passes and a loopback server as the cloud.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/src/account/account_commands.hpp"
#include "app/src/account/stored_session.hpp"
#include "app/src/account/tests/support/eventually.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::account {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using zelto::testing::FakeHttpServer;

/// The answer as the page reads it: the compact JSON, or "error: " + the text.
std::string ready_shown(const AccountReadyAnswer& answer) {
  if (!answer) return "error: " + answer.error();
  return ovik_kl::js::compact_json_text(*answer);
}

// Each test runs `account_ready` on the host's runtime. `session_task_running` is raised only by
// the test that needs it, so elsewhere the wait itself must open the account or start the lookup.
// `app` is declared last and so destroyed first, before the cloud server and the host its members
// refer to.
class AccountReadyTest : public ::testing::Test {
 protected:
  AccountReadyTest() {
    app.account = std::make_shared<AccountState>(host.root.path() / "accounts", std::nullopt);
    app.kl = host.app;
    app.state_db = std::make_shared<store::StateDb>();
    app.blocking = host.runtime.blocking();
    app.clock = clock;
    app.secrets = memory;
    app.ai_probe_sweep_available = false;
    app.open_world_database = own_world_database(nullptr);
    app.cloud_auth_url = [this]() -> std::optional<std::string> { return cloud.url(""); };
  }
  void store_session(std::string token, secrets::SecretMeta meta) {
    // The record and the bare token are set separately because the code reads them through two
    // calls, `read_secret` and `read_session_secret`. The token goes into the JSON text unescaped,
    // so it must hold no quote or backslash.
    memory->put("session", {std::move(meta), boost::json::parse(R"({"kind":"bearer","token":")" + token + "\"}")});
    memory->set_session(std::move(token));
  }
  std::string ready() { return ready_shown(host.runtime.block_on(account_ready(app))); }
  std::future<std::string> ready_in_background() {
    // Runs on a thread of its own, so the test can change the account record while the wait is
    // parked on the virtual clock.
    return std::async(std::launch::async, [this] { return ready(); });
  }

  // CLOUD_AUTH_URL from the environment would win over the configured address and lead the lookup
  // away from the loopback server.
  zelto::testing::ScopedEnv cloud_env{"CLOUD_AUTH_URL", std::nullopt};
  FakeHttpServer cloud;
  std::shared_ptr<secrets::testing::MemorySecrets> memory = std::make_shared<secrets::testing::MemorySecrets>();
  std::shared_ptr<kl::testing::VirtualClock> clock = std::make_shared<kl::testing::VirtualClock>();
  kl::testing::KlHost host;
  AccountApp app;
};

// Only a "keyring_unavailable" text reaches the page as it is; the other failures get the
// "account_open_failed: " prefix. In the last case the session names account A, yet the recorded
// failure is answered instead of a new open.
TEST_F(AccountReadyTest, AnswersAtOnceWhereNothingIsToWaitFor) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no account record", [this] { app.account.reset(); }, "null"},
      {"nobody signed in", [] {}, "null"},
      {"an open account",
       [this] { app.account->send_current_account(SessionIdentity{"A", "a@example.org"}); },
       R"({"id":"A","email":"a@example.org"})"},
      {"the keyring does not answer",
       [this] { memory->fail("session", "keyring_unavailable: locked"); },
       "error: keyring_unavailable: locked"},
      {"a record that does not read",
       [this] { memory->fail("session", "the record does not read"); },
       "error: account_open_failed: the stored session was not readable: the record does not read"},
      {"a recorded open failure",
       [this] {
         store_session("tok", {{"account", "A"}});
         app.account->set_last_open_error("The data of your account did not open: disk on fire");
       },
       "error: account_open_failed: The data of your account did not open: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh state for each case, since a recorded failure or an open account would decide the next
    // one. `memory` and `app.secrets` are replaced together, because the cases arrange the keyring
    // through the first and the code reads it through the second.
    app.account = std::make_shared<AccountState>(host.root.path() / "accounts", std::nullopt);
    memory = std::make_shared<secrets::testing::MemorySecrets>();
    app.secrets = memory;
    c.arrange();
    EXPECT_EQ(ready(), c.expected);
  }
  EXPECT_TRUE(clock->sleeps().empty()) << "no case waited";
}

TEST_F(AccountReadyTest, OpensTheAccountTheSessionNamesItselfWhenNobodyElseIs) {
  store_session("tok", {{"account", "A"}, {"email", "a@example.org"}});
  int starts = 0;
  app.deferred_start.spawn_sources_startup = [&] { ++starts; };
  const std::uint64_t signals = app.account->read_again_signal().epoch();
  EXPECT_EQ(ready(), R"({"id":"A","email":"a@example.org"})");
  EXPECT_EQ(app.account->current_account(), SessionIdentity("A", "a@example.org"));
  EXPECT_EQ(starts, 1);
  // The meta names the account, so the cloud is not asked.
  EXPECT_EQ(cloud.request_count(), 0u);
  // One step means a single pass: the signal was raised once and the account was open before a
  // second pass was due.
  EXPECT_EQ(app.account->read_again_signal().epoch(), signals + 1);
  EXPECT_FALSE(app.account->account_lock().locked());
  EXPECT_EQ(host.settled(), "Open");
}

TEST_F(AccountReadyTest, AFailedOpenAnswersItsText) {
  store_session("tok", {{"account", "acc_9"}});
  // Makes the switch fail. Its reason is wrapped twice on the way out, first by the open-failure
  // text, then by the answer's code.
  app.state_db.reset();
  EXPECT_EQ(ready(),
            "error: account_open_failed: The data of your account did not open: the state database is not managed");
}

TEST_F(AccountReadyTest, WhileTheTaskRunsItOnlyWaitsWithoutTheLockAndAnswersTheOpenedAccount) {
  store_session("tok", {{"account", "A"}, {"email", "a@example.org"}});
  // Only the flag is raised and no task is started, so the test itself decides when the account
  // opens.
  app.account->session_task_running.store(true);
  // Counted from 0, so the first sleep passes and the second parks, after two passes.
  clock->hold_sleep(1);
  auto answer = ready_in_background();
  ASSERT_TRUE(clock->wait_parked());
  // Two passes, each reading the session and raising the signal; nothing opened.
  EXPECT_EQ(memory->reads(), 2u);
  EXPECT_EQ(app.account->read_again_signal().epoch(), 2u);
  EXPECT_EQ(app.account->current_account(), std::nullopt);
  EXPECT_FALSE(app.account->account_lock().locked());
  // The task opens the account; the waiting pass wakes at the change.
  ASSERT_TRUE(host.runtime.block_on(open_stored_account(app, {"A", "a@example.org"})).has_value());
  // The clock is still held here, so it is the account's change and not elapsed time that ends the
  // wait. The 60 s are real time and only bound a hang.
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), R"({"id":"A","email":"a@example.org"})");
  clock->release();
}

TEST_F(AccountReadyTest, ASessionThatNamesNoAccountStartsTheLookupOnceAndAnswersItsOutcome) {
  store_session("tok", {});
  // A 401 is a definitive failure: the lookup records it and ends without a back-off sleep, so the
  // sleep parked at index 0 belongs to the page's wait.
  cloud.set_default_answer({.status = 401});
  clock->hold_sleep(0);
  auto answer = ready_in_background();
  ASSERT_TRUE(clock->wait_parked());
  // The lookup finishes while the page's wait is parked; the pass after the release then finds the
  // recorded failure and answers it.
  ASSERT_TRUE(eventually([&] { return app.account->last_open_error().has_value(); }));
  clock->release();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(),
            "error: account_open_failed: Zelto could not learn which account the stored session belongs to: "
            "get-session answered 401 Unauthorized");
  // One request shows both that the 401 was not retried and that the later pass started no second
  // lookup.
  EXPECT_EQ(cloud.request_count(), 1u);
  // Polled, because the failure is recorded before the lookup's frame ends and takes its count
  // down.
  EXPECT_TRUE(eventually([&] { return app.account->lookups_in_progress.load() == 0; }));
}

}  // namespace
}  // namespace zelto::account
