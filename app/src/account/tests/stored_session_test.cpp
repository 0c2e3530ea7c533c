// The stored-session task and its cloud lookup over the real knowledge-layer holder on
// temp ledgers and the real state database, with an in-memory keyring, a virtual clock
// for the back-off waits and a loopback server as the cloud.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/src/account/stored_session.hpp"
#include "app/src/account/tests/support/eventually.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::account {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Sent = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScriptedAnswer;

// Failures with this text are read again; the differently worded read failure tested further down
// ends the task without a wait.
constexpr std::string_view kUnavailable = "keyring_unavailable: the keyring did not answer";

ScriptedAnswer json_answer(std::string body, unsigned status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Wires an AccountApp to members declared below the constructor, which works because members are
// built before its body runs. A test arranges the session, the cloud's answers or a held sleep
// first, then starts the task and checks results once it has ended or is parked in that sleep.
class StoredSessionTest : public ::testing::Test {
 protected:
  StoredSessionTest() {
    app.account = std::make_shared<AccountState>(host.root.path() / "accounts", std::nullopt);
    app.kl = host.app;
    app.state_db = std::make_shared<store::StateDb>();
    app.blocking = host.runtime.blocking();
    app.clock = clock;
    app.secrets = memory;
    app.ai_probe_sweep_available = false;
    app.open_world_database = own_world_database(nullptr);
    app.keyring_probe = [this] {
      ++probes;
      return probe_answer.load();
    };
    app.cloud_auth_url = [this]() -> std::optional<std::string> { return cloud.url(""); };
    // A session sits in the in-memory keyring twice, as a record and as the bare token, so both
    // are updated here just as in store_session. Reading the token throws when the credential has
    // no token string.
    app.write_secret = [this](std::string_view name, const boost::json::value& credential,
                              const secrets::SecretMeta& meta) -> std::expected<void, std::string> {
      memory->put(std::string(name), {meta, credential});
      if (name == "session") memory->set_session(std::string(credential.at("token").as_string()));
      return {};
    };
    // A refusal returns before anything is touched, so the record and the token both survive it.
    app.delete_secret = [this](std::string_view name) -> std::expected<void, std::string> {
      if (delete_refusal) return std::unexpected(*delete_refusal);
      memory->remove(name);
      if (name == "session") memory->set_session(std::nullopt);
      return {};
    };
    app.deferred_start.spawn_sources_startup = [this] { ++sources_started; };
  }

  // The token is pasted into JSON text unescaped, so it must hold no quote or backslash. It is
  // moved only in the last statement, after the record was built from it.
  void store_session(std::string token, secrets::SecretMeta meta) {
    memory->put("session", {std::move(meta), boost::json::parse(R"({"kind":"bearer","token":")" + token + "\"}")});
    memory->set_session(std::move(token));
  }
  void start_task() { spawn_account_task(app, host.runtime.executor()); }
  bool task_ended() {
    return eventually([&] { return !app.account->session_task_running.load(); });
  }
  Lines account_lines() {
    Lines out;
    for (const auto& line : account_log.lines()) out.push_back(line.text);
    return out;
  }
  // A wait after a failed read gives two lines, the failure and then the wait, so {1, 2} gives
  // four. A wait after a probe alone has only the second line.
  static Lines waits_announced(std::initializer_list<int> seconds) {
    Lines out;
    for (int wait : seconds) {
      out.push_back("account: the keyring did not answer the read of the stored session (" + std::string(kUnavailable) +
                    ")");
      out.push_back("account: the stored session is read again in at most " + std::to_string(wait) + " s");
    }
    return out;
  }
  std::vector<std::chrono::milliseconds> sleeps_of(std::initializer_list<int> seconds) {
    std::vector<std::chrono::milliseconds> out;
    for (int wait : seconds) out.emplace_back(std::chrono::seconds(wait));
    return out;
  }

  zelto::testing::ScopedEnv cloud_env{"CLOUD_AUTH_URL", std::nullopt};
  ovik_kl::testing::LogCapture account_log{kAccountLogTarget};
  FakeHttpServer cloud;
  std::shared_ptr<secrets::testing::MemorySecrets> memory = std::make_shared<secrets::testing::MemorySecrets>();
  std::shared_ptr<kl::testing::VirtualClock> clock = std::make_shared<kl::testing::VirtualClock>();
  // Atomic because the test thread uses these while the task may be running. The plain
  // delete_refusal is set only while no task runs.
  std::atomic<secrets::KeyringState> probe_answer{secrets::KeyringState::available};
  std::atomic<int> probes{0};
  std::atomic<int> sources_started{0};
  std::optional<std::string> delete_refusal;
  kl::testing::KlHost host;
  // Declared last and so destroyed first, before the members its callbacks reach through this.
  AccountApp app;
};

// The wait is 1000 ms doubled n times, with n counted from 0, and then capped: n = 8 gives 256000,
// while n = 9 would give 512000 and becomes 300000. The inputs 64 and 1000 check that the doubling
// neither overflows nor ends the retries.
TEST(StoredSessionRetry, DoublesFromOneSecondUpTo256AndThenStaysAt300WithoutJitter) {
  std::vector<std::int64_t> waits;
  for (std::uint32_t n : {0U, 1U, 2U, 3U, 8U, 9U, 10U, 64U, 1000U}) {
    // The fraction is ignored: the same waits whatever the random source says.
    const auto delay = ovik_kl::engine::retry_delay(kStoredSessionRetry, n, 1'000'000'000, 0, 0.25);
    ASSERT_TRUE(delay.has_value()) << "the read is never given up";
    waits.push_back(delay->count());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 256000, 300000, 300000, 300000, 300000}));
}

TEST_F(StoredSessionTest, NobodySignedInEndsTheTaskWithOneLineAndNoCloudRequest) {
  start_task();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(account_lines(), (Lines{"account: nobody is signed in"}));
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_TRUE(host.events->sent().empty());
}

TEST_F(StoredSessionTest, AnUnansweredKeyringIsReadAgainWithBackOffAndTheSignalCutsAWaitShort) {
  memory->fail("session", std::string(kUnavailable));
  // Sleeps are counted from 0, so index 9 is the tenth; the nine before it pass in virtual time.
  clock->hold_sleep(9);  // the first 300 s wait
  start_task();
  ASSERT_TRUE(clock->wait_parked());
  EXPECT_EQ(account_lines(), waits_announced({1, 2, 4, 8, 16, 32, 64, 128, 256, 300}));
  EXPECT_EQ(clock->sleeps(), sleeps_of({1, 2, 4, 8, 16, 32, 64, 128, 256, 300}));
  // The first read comes without a probe, and each of the nine finished waits is followed by a
  // probe and a read: 1 + 9 = 10 reads and 9 probes. The tenth wait is still parked, though its
  // sleep is already listed.
  EXPECT_EQ(memory->reads(), 10u);
  EXPECT_EQ(probes.load(), 9);

  // The page asks: the session is read at once, without the probe, and the keyring
  // still failing, the next wait is 300 s again.
  clock->hold_sleep(10);
  app.account->read_again_signal().advance();
  ASSERT_TRUE(clock->wait_parked());
  EXPECT_EQ(memory->reads(), 11u);
  EXPECT_EQ(probes.load(), 9);
  EXPECT_EQ(account_lines(), waits_announced({1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));

  // Cleared while the task is parked, so the read after the release finds an empty keyring. This
  // wait is not cut short by the signal, so the probe runs again and its count goes from 9 to 10.
  memory->fail("session", std::nullopt);
  clock->release();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(account_lines().back(), "account: nobody is signed in");
  EXPECT_EQ(probes.load(), 10);
}

// Only the read at the start happens; after that each wait ends in a probe that answers locked,
// and the waits still double. Sleeps 0 to 2 (1, 2 and 4 s) finish, giving three probes, and the 8
// s wait is the one held.
TEST_F(StoredSessionTest, AProbeThatFindsTheKeyringLockedReadsNoSessionAndWaitsLonger) {
  memory->fail("session", std::string(kUnavailable));
  probe_answer = secrets::KeyringState::locked;
  clock->hold_sleep(3);
  start_task();
  ASSERT_TRUE(clock->wait_parked());
  EXPECT_EQ(memory->reads(), 1u);
  EXPECT_EQ(probes.load(), 3);
  Lines expected = waits_announced({1});
  for (const char* wait : {"2", "4", "8"}) {
    expected.push_back(std::string("account: the stored session is read again in at most ") + wait + " s");
  }
  EXPECT_EQ(account_lines(), expected);

  memory->fail("session", std::nullopt);
  // Changed before the release as well: the probe must find the keyring available for the second
  // read to happen, and that read must succeed for the task to end.
  probe_answer = secrets::KeyringState::available;
  clock->release();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(memory->reads(), 2u);
}

TEST_F(StoredSessionTest, OtherReadFailuresEndTheTaskAtOnce) {
  memory->fail("session", "the record does not read: expected an object");
  start_task();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(account_lines(),
            (Lines{"account: the stored session was not readable (the record does not read: expected an object)"}));
  EXPECT_TRUE(clock->sleeps().empty());
}

// The meta holds no email, so both the identity and the event carry an empty one; a missing email
// is no reason to ask the cloud.
TEST_F(StoredSessionTest, AMetaThatNamesTheAccountOpensItWithoutAskingTheCloud) {
  store_session("tok", {{"account", "acc_9"}});
  int agent_restarts = 0;
  app.deferred_start.agent_restart_in_background = [&] { ++agent_restarts; };
  start_task();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(app.account->current_account(), SessionIdentity("acc_9", ""));
  EXPECT_EQ(host.events->sent(), (Sent{{"account-changed", R"({"id":"acc_9","email":""})"}}));
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_EQ(sources_started.load(), 1);
  EXPECT_EQ(agent_restarts, 1);
  EXPECT_EQ(host.settled(), "Open");
}

TEST_F(StoredSessionTest, AnOpenFailureOfTheNamedAccountIsRecordedForThePage) {
  store_session("tok", {{"account", "acc_9"}});
  // Without the state database the open fails although the account is already named, so the
  // failure is recorded and the cloud is still not asked.
  app.state_db.reset();
  start_task();
  ASSERT_TRUE(task_ended());
  const std::string text = "The data of your account did not open: the state database is not managed";
  EXPECT_EQ(app.account->last_open_error(), text);
  EXPECT_EQ(account_lines(), (Lines{"account: the signed-in account did not open: " + text}));
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_EQ(app.account->current_account(), std::nullopt);
}

TEST_F(StoredSessionTest, TheCloudNamesTheAccountAfterFailuresThatMayPass) {
  // "a/b" is no account key: the meta names no account.
  store_session("tok", {{"account", "a/b"}, {"k", "v"}});
  // The queued answers are used in order: three times 503, then the account. A log line names the
  // coming try, so the first failure announces try 2, and the waits of 1, 2 and 4 s separate four
  // requests.
  for (int i = 0; i < 3; ++i) cloud.push_answer({.status = 503});
  cloud.push_answer(json_answer(R"({"user":{"id":"acc_1","email":"a@example.org"}})"));
  start_task();
  ASSERT_TRUE(task_ended());
  const Lines lines = account_lines();
  const Lines retries(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(retries, (Lines{
                         "account: the account of the stored session is not known yet (get-session answered 503 "
                         "Service Unavailable); try 2 in 1 s",
                         "account: the account of the stored session is not known yet (get-session answered 503 "
                         "Service Unavailable); try 3 in 2 s",
                         "account: the account of the stored session is not known yet (get-session answered 503 "
                         "Service Unavailable); try 4 in 4 s",
                     }));
  EXPECT_EQ(clock->sleeps(), sleeps_of({1, 2, 4}));
  ASSERT_EQ(cloud.request_count(), 4u);
  for (const auto& request : cloud.requests()) {
    EXPECT_EQ(request.target, "/api/auth/get-session");
    EXPECT_NE(std::ranges::find(request.headers, std::pair<std::string, std::string>("authorization", "Bearer tok")),
              request.headers.end());
  }
  auto stored = memory->read_secret("session");
  ASSERT_TRUE(stored && *stored);
  // The new meta replaces the old one whole: the unusable account and the key k are gone, while
  // the credential stays as it was.
  EXPECT_EQ((*stored)->meta, (secrets::SecretMeta{{"account", "acc_1"}, {"email", "a@example.org"}}));
  EXPECT_EQ(ovik_kl::js::compact_json_text((*stored)->credential), R"({"kind":"bearer","token":"tok"})");
  EXPECT_EQ(app.account->current_account(), SessionIdentity("acc_1", "a@example.org"));
  EXPECT_EQ(sources_started.load(), 1);
  EXPECT_EQ(app.account->lookups_in_progress.load(), 0u);
  EXPECT_EQ(app.account->last_open_error(), std::nullopt);
}

TEST_F(StoredSessionTest, ADefinitiveRefusalIsRecordedWithoutAnotherTry) {
  store_session("tok", {});
  // The default answer serves each request, so a repeated try would get 401 too and show up in the
  // request count.
  cloud.set_default_answer({.status = 401});
  start_task();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(cloud.request_count(), 1u);
  EXPECT_EQ(account_lines(), (Lines{"account: the cloud cannot name the account of the stored session (get-session "
                                    "answered 401 Unauthorized)"}));
  EXPECT_EQ(app.account->last_open_error(),
            "Zelto could not learn which account the stored session belongs to: get-session answered 401 Unauthorized");
}

TEST_F(StoredSessionTest, ASessionTheCloudNoLongerKnowsIsDeleted) {
  // The refusal is what delete_secret answers, and recorded is what last_open_error must then
  // hold; a deletion that succeeds records nothing.
  struct Case {
    std::optional<std::string> refusal;
    std::optional<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"keyring_unavailable: the keyring refused",
       "Zelto could not learn which account the stored session belongs to: the cloud no longer knows the session, and "
       "Zelto could not delete it (keyring_unavailable: the keyring refused)"},
  };
  cloud.set_default_answer(json_answer("null"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.value_or("deleted"));
    // Each case gets a new state, so an error recorded by an earlier case cannot be taken for this
    // one's.
    app.account = std::make_shared<AccountState>(host.root.path() / "accounts", std::nullopt);
    store_session("tok", {});
    delete_refusal = c.refusal;
    start_task();
    ASSERT_TRUE(task_ended());
    EXPECT_EQ(app.account->last_open_error(), c.recorded);
    EXPECT_EQ(memory->read_secret("session")->has_value(), c.refusal.has_value());
    EXPECT_EQ(app.account->current_account(), std::nullopt);
  }
  EXPECT_TRUE(host.events->sent().empty());
  EXPECT_EQ(std::ranges::count(account_lines(), "account: the cloud no longer knows the stored session; it is deleted"),
            2);
}

TEST_F(StoredSessionTest, ASessionStoredDuringTheWaitEndsTheLookupWithoutAnotherRequest) {
  store_session("tok", {});
  cloud.set_default_answer({.status = 503});
  // Parks the task in its first back-off wait, after one 503 and before a second request. The
  // other session must be stored before the release, so that the task meets it when it wakes.
  clock->hold_sleep(0);
  start_task();
  ASSERT_TRUE(clock->wait_parked());
  // A browser sign-in keeps its session, naming its account.
  store_session("tok2", {{"account", "acc_2"}, {"email", "b@example.org"}});
  clock->release();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(cloud.request_count(), 1u);
  EXPECT_EQ(account_lines(), (Lines{"account: the account of the stored session is not known yet (get-session "
                                    "answered 503 Service Unavailable); try 2 in 1 s"}));
  // The lookup does not open acc_2 itself, although the new meta names it, and it records no
  // error. Its count of lookups in progress must still return to 0.
  EXPECT_EQ(app.account->current_account(), std::nullopt);
  EXPECT_EQ(app.account->last_open_error(), std::nullopt);
  EXPECT_EQ(app.account->lookups_in_progress.load(), 0u);
}

TEST_F(StoredSessionTest, WithoutACloudAddressTheFailureIsRecorded) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> configured;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", ""}}) {
    SCOPED_TRACE(c.env ? "empty" : "unset");
    // Replaces the fixture's setting for this iteration. An empty text has to count as no address,
    // just as an unset variable does.
    zelto::testing::ScopedEnv env{"CLOUD_AUTH_URL", c.env};
    app.account = std::make_shared<AccountState>(host.root.path() / "accounts", std::nullopt);
    // Holds c by reference, so it may be called only within this iteration; waiting for the task
    // to end keeps to that.
    app.cloud_auth_url = [&c] { return c.configured; };
    store_session("tok", {});
    start_task();
    ASSERT_TRUE(task_ended());
    EXPECT_EQ(app.account->last_open_error(),
              "Zelto could not learn which account the stored session belongs to: this copy of Zelto has no address "
              "for the QuenthWorks cloud");
    EXPECT_EQ(account_lines().back(), "account: no cloud auth url is configured, so the stored session opens no account");
  }
  EXPECT_EQ(cloud.request_count(), 0u);
}

}  // namespace
}  // namespace zelto::account
