// The account switch and close over the real knowledge-layer holder on temp ledgers, the
// real state database and the secret store against the fake Secret Service, with a
// recording event sink and recording neighbours.

#include <gtest/gtest.h>

#include <future>

#include <boost/json/parse.hpp>

#include "app/src/account/account_switch.hpp"
#include "app/src/account/stored_session.hpp"
#include "app/src/account/before_window.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"
#include "app/src/world/mark.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::account {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;
using Opened = std::expected<void, std::string>;

/// A runner whose current run ends only when the test says so.
class ScriptedRunner final : public kl::RunnerRunWatch {
 public:
  // The guard lives until the coroutine ends, so this waits for whoever holds the lock and then
  // lets go at once. It waits for nothing else: a run in flight is reported separately.
  boost::asio::awaitable<void> pass_sources_lock() override {
    auto guard = co_await lock.lock();
  }
  bool run_in_flight() const override { return in_flight.load(); }
  const ovik_kl::engine::EventCount& in_flight_changes() const override { return changes; }
  // The flag falls before the count advances, so a waiter woken by the count already reads that no
  // run is in flight. In the other order it could look too early and go back to waiting.
  void end_run() {
    in_flight.store(false);
    changes.advance();
  }
  ovik_kl::engine::AsyncRwLock lock;
  std::atomic<bool> in_flight{false};
  ovik_kl::engine::EventCount changes;
};

// Each test gets its own bus, keyring, temp folder and app. The members are wired together in the
// constructor, and tests swap single neighbours in the app before they call the code under test.
class AccountSwitchTest : public ::testing::Test {
 protected:
  AccountSwitchTest() {
    app.account = std::make_shared<AccountState>(host.root.path() / "accounts", std::nullopt);
    app.kl = host.app;
    app.state_db = std::make_shared<store::StateDb>();
    app.blocking = host.runtime.blocking();
    // These two callbacks reach the fixture's store through this. The store is declared before the
    // app, so it outlives them.
    app.set_secret_account = [this](std::optional<std::string_view> id) { store.set_account(id); };
    app.delete_secret = [this](std::string_view name) { return store.delete_secret(name); };
    app.open_world_database = own_world_database(nullptr);
  }
  // Runs the whole switch to its end on the host's runtime and returns its result, so a test can
  // look at the state right afterwards.
  std::expected<void, std::string> switch_to(std::string id, std::string email) {
    return host.runtime.block_on(switch_account(app, SessionIdentity{std::move(id), std::move(email)}, false));
  }
  std::vector<std::string> account_lines() {
    std::vector<std::string> out;
    for (const auto& line : account_log.lines()) out.push_back(line.text);
    return out;
  }
  // Adds up the calls of the keyring methods listed here. Two equal totals around a read show that
  // the read made none of these calls.
  std::uint32_t keyring_calls() {
    std::uint32_t total = 0;
    for (const char* method : {"Service.OpenSession", "Service.SearchItems", "Collection.SearchItems", "Item.GetSecret",
                               "Item.Delete", "Service.ReadAlias"}) {
      total += fake.count(method);
    }
    return total;
  }

  // The order of these members matters: the fake sits on the bus, the client connects to the bus's
  // address and the store uses the client. They are destroyed in reverse, so nothing loses what it
  // stands on.
  secrets::testing::TestBus bus;
  secrets::testing::FakeSecretService fake{bus};
  secrets::KeychainClient client{bus.address()};
  secrets::SecretStore store{client};
  ovik_kl::testing::LogCapture account_log{kAccountLogTarget};
  kl::testing::KlHost host;
  AccountApp app;
};

// The first switch has no account to close and sends one event. The second sends two, null for the
// closed account and then the new identity, so the page sees a moment with no account between A
// and B.
TEST_F(AccountSwitchTest, ASwitchClosesTheOldAccountFirstAndTellsThePageBoth) {
  ASSERT_TRUE(switch_to("A", "a@example.org").has_value());
  EXPECT_EQ(host.settled(), "Open");
  ASSERT_TRUE(switch_to("B", "b@example.org").has_value());
  EXPECT_EQ(app.account->current_account(), SessionIdentity("B", "b@example.org"));
  EXPECT_EQ(host.events->sent(), (Sent{{"account-changed", R"({"id":"A","email":"a@example.org"})"},
                                       {"account-changed", "null"},
                                       {"account-changed", R"({"id":"B","email":"b@example.org"})"}}));
  const auto lines = account_lines();
  // Both searches run over the same vector, so once neither is the end, comparing the iterators
  // compares the order in which the lines were logged.
  const auto closed = std::ranges::find(lines, "account: A is closed");
  const auto opened = std::ranges::find(lines, "account: B is open");
  ASSERT_NE(closed, lines.end());
  ASSERT_NE(opened, lines.end());
  EXPECT_LT(closed, opened);
  EXPECT_EQ(host.settled(), "Open");
  // The state database lies in the folder named by the account key, which keeps the settings of A
  // and B apart.
  EXPECT_TRUE(std::filesystem::exists(host.root.path() / "accounts" / "B" / "zelto-state.db"));
}

// The key decides whether it is another account. With A on both sides nothing closes or opens: the
// identity is replaced and the change count moves, but the page gets no event.
TEST_F(AccountSwitchTest, TheSameAccountWithANewAddressOnlyUpdatesTheWatchers) {
  ASSERT_TRUE(switch_to("A", "a@example.org").has_value());
  const auto sent_before = host.events->sent();
  // Taken after the first switch, so the difference below can come from the second switch alone.
  const std::uint64_t epoch = app.account->current_account_changes().epoch();
  ASSERT_TRUE(switch_to("A", "new@example.org").has_value());
  EXPECT_EQ(app.account->current_account(), SessionIdentity("A", "new@example.org"));
  EXPECT_NE(app.account->current_account_changes().epoch(), epoch);
  EXPECT_EQ(host.events->sent(), sent_before);
}

// The database of B is prepared with a world mark before the switch. Opening it must be refused,
// and the refusal has to leave everything as if nobody were signed in: secrets, database,
// identity, events and knowledge layer.
TEST_F(AccountSwitchTest, AMarkedSettingsFileFailsTheSwitchAndLeavesNoAccountOpen) {
  const std::filesystem::path db_path = host.root.path() / "accounts" / "B" / "zelto-state.db";
  std::filesystem::create_directories(db_path.parent_path());
  {
    // The block closes this connection before the switch tries to open the same file.
    auto db = store::open_kv_store(db_path);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(store::kv_store_set(**db, world::world_mark_key(),
                                    boost::json::parse(R"({"world":{"sim":"s","lock_sha256":"l","log_sha256":"g",)"
                                                       R"("seed":7,"seat":"east"},"as_of_iso":)"
                                                       R"("2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})"))
                    .has_value());
  }
  auto failed = switch_to("B", "b@example.org");
  ASSERT_FALSE(failed.has_value());
  // The message is built up in layers: what failed for the account, then the store's own prefix,
  // then the reason with the full path of the file.
  EXPECT_TRUE(failed.error().starts_with("the state database did not open: open store: Zelto will not open the "
                                         "settings database at " +
                                         db_path.string()))
      << failed.error();
  // Counted after the failed switch, so any calls the switch made itself are already in the number
  // and just the read below is measured.
  const std::uint32_t calls = keyring_calls();
  auto ai = store.read_secret("ai");
  ASSERT_TRUE(ai.has_value());
  // The read succeeds with no secret, which is not an error: without an account there is no place
  // to look in.
  EXPECT_EQ(*ai, std::nullopt);
  EXPECT_EQ(keyring_calls(), calls) << "nobody is signed in: no D-Bus call";
  // The error is the one for nobody signed in, so the refused database was not left behind in the
  // app's state.
  EXPECT_EQ(store::kv_store_get(*app.state_db, {"a"}).error(), store::kNobodySignedIn);
  EXPECT_EQ(app.account->current_account(), std::nullopt);
  // Not even null is sent, since no account was open before and B never became the current one.
  EXPECT_TRUE(host.events->sent().empty());
  EXPECT_EQ(kl::testing::slot_name(host.state()), "NoAccount");
}

// No account is open beforehand, so there is no close and every sleep recorded is a slice. The
// first two slices run out and log one line each; the third is cut short by the end of the run.
TEST_F(AccountSwitchTest, TheSwitchWaitsForTheLastRunInSlicesWithoutALimit) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->in_flight.store(true);
  auto clock = std::make_shared<kl::testing::VirtualClock>();
  // Sleeps are counted from 0, so 2 holds the third one.
  clock->hold_sleep(2);
  app.runner = runner;
  app.clock = clock;
  app.run_wait_slice = std::chrono::milliseconds(30000);
  std::thread ender([&] {
    // The run may end only once the third sleep has begun. Ending it earlier would give fewer
    // sleeps and fewer log lines than expected below.
    ASSERT_TRUE(clock->wait_parked());
    runner->end_run();
    // The sleep is released after the run has ended, so even if the sleep finishes first, the
    // switch finds no run in flight.
    clock->release();
  });
  ASSERT_TRUE(switch_to("A", "a@example.org").has_value());
  ender.join();
  // Three sleeps but two lines: a slice is logged when it passes with the run still going, and the
  // third does not.
  EXPECT_EQ(std::ranges::count(account_lines(), "account: waiting for the last sync of the account before to end"), 2);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(30000))));
}

// Closing A has its own limit of 30 s, after which the switch goes on without the run having
// ended. The opening of B then waits for that same run with no limit.
TEST_F(AccountSwitchTest, TheCloseGivesTheLastSyncThirtySecondsAndTheNextAccountWaitsOnInSlices) {
  ASSERT_TRUE(switch_to("A", "a@example.org").has_value());
  auto runner = std::make_shared<ScriptedRunner>();
  // The runner is put in after A is open, so the opening of A has nothing to wait for and all
  // sleeps belong to the switch to B.
  runner->in_flight.store(true);
  auto clock = std::make_shared<kl::testing::VirtualClock>();
  app.runner = runner;
  app.clock = clock;
  app.run_wait_slice = std::chrono::milliseconds(30000);
  // The close's 30 s pass, then two slices pass and the third ends with the run.
  clock->hold_sleep(3);
  std::thread ender([&] {
    ASSERT_TRUE(clock->wait_parked());
    runner->end_run();
    clock->release();
  });
  ASSERT_TRUE(switch_to("B", "b@example.org").has_value());
  ender.join();
  const std::string waiting = "account: waiting for the last sync of the account before to end";
  std::vector<std::string> waits;
  for (const auto& line : account_lines()) {
    // Keeps the line of the close and the lines of the slices in their logged order, and leaves
    // out the lines about accounts being closed and opened.
    if (line.starts_with("account: the last sync") || line == waiting) waits.push_back(line);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{
                       "account: the last sync did not end within 30 s; the next account waits for it", waiting,
                       waiting}));
  // Four sleeps of 30 s: one for the close and three slices, the last of them ended by the run.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(30000))));
  EXPECT_EQ(app.account->current_account(), SessionIdentity("B", "b@example.org"));
}

// The old place holds one connected mail address. It decides whose data this is, and the move has
// to come before the database of B is opened, or B would start with an empty one.
TEST_F(AccountSwitchTest, TheOldDataMovesIntoTheAccountItBelongsToBeforeItsDatabaseOpens) {
  const std::filesystem::path old_root = host.root.path() / "old";
  const old_data::OldDataSource old{old_root / "config" / "zelto-state.db", old_root / "data" / "kl"};
  std::filesystem::create_directories(old.state_db.parent_path());
  {
    // The block closes the old database before the switch moves its file.
    auto db = store::open_kv_store(old.state_db);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(store::kv_store_set(**db, {"sources", "gmail"}, boost::json::parse(R"({"account":" B@Example.org "})"))
                    .has_value());
    ASSERT_TRUE(store::kv_store_set(**db, {"kept"}, boost::json::value(1)).has_value());
  }
  app.account = std::make_shared<AccountState>(host.root.path() / "accounts", old);
  std::vector<std::string> ai_key_moved_for;
  // Answers that there was no key to move. The move of the data must go on all the same, and the
  // call must name the account that is opening.
  app.move_legacy_ai_secret = [&](std::string_view id) -> std::expected<bool, std::string> {
    ai_key_moved_for.emplace_back(id);
    return false;
  };
  ASSERT_TRUE(switch_to("B", "b@example.org").has_value());
  const auto lines = account_lines();
  EXPECT_NE(std::ranges::find(lines, "account: the data from before zelto#839 is now the data of B"), lines.end());
  EXPECT_EQ(ai_key_moved_for, (std::vector<std::string>{"B"}));
  // Neither the old database nor the old folder is left, so a later account cannot be given the
  // same data again.
  EXPECT_FALSE(old_data::any_path_exists(old));
  // Read through the app's database and not from a file, which shows that the connection opened
  // for B is the one with the moved content.
  auto kept = store::kv_store_get(*app.state_db, {"kept"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, std::optional<boost::json::value>(1));
}

/// A keyring that answers only once the test lets it.
class HeldSecrets final : public secrets::SecretReader {
 public:
  // A promise gives out its future once, so this reader can serve a single read of this kind; a
  // second one would throw. The session token below is answered without waiting.
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view) override {
    released.get_future().wait();
    return std::optional<secrets::StoredSecret>();
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override {
    return std::optional<std::string>();
  }
  std::promise<void> released;
};

// The opening runs before there is a window, so a keyring that hangs must not hold it up. After 2
// s it gives up with a log line and leaves the account closed.
TEST_F(AccountSwitchTest, BeforeTheWindowASlowKeyringDefersTheAccount) {
  auto held = std::make_shared<HeldSecrets>();
  app.secrets = held;
  open_account_before_window(app);
  // Lets the read that is still blocked finish. Without this it would wait on after the opening
  // has returned.
  held->released.set_value();
  EXPECT_EQ(account_lines(), (std::vector<std::string>{
                                 "account: the keychain did not answer within 2 s; the account opens after the window"}));
  EXPECT_EQ(app.account->current_account(), std::nullopt);
}

// The account opens fully here, event included, but the start of its sources is left as a debt in
// a flag. The later task finds the account open, pays the debt and opens nothing again.
TEST_F(AccountSwitchTest, BeforeTheWindowTheNamedAccountOpensAndOwesItsStartToTheTask) {
  auto memory = std::make_shared<secrets::testing::MemorySecrets>();
  memory->put("session", {{{"account", "A"}, {"email", "a@example.org"}}, boost::json::parse(R"({"kind":"bearer","token":"t"})")});
  app.secrets = memory;
  app.ai_probe_sweep_available = false;
  int starts = 0;
  // Counts the starts, which must be 0 before the task and stay at 1 after its second call.
  app.deferred_start.spawn_sources_startup = [&] { ++starts; };
  open_account_before_window(app);
  EXPECT_EQ(app.account->current_account(), SessionIdentity("A", "a@example.org"));
  EXPECT_TRUE(app.account->deferred_start_pending.load());
  EXPECT_EQ(kl::testing::slot_name(host.state()), "Open");
  EXPECT_EQ(host.events->sent(), (Sent{{"account-changed", R"({"id":"A","email":"a@example.org"})"}}));
  // The first call pays the deferred start. The second finds the flag cleared and does no more
  // than log that the account is open.
  ASSERT_TRUE(host.runtime.block_on(open_stored_account(app, {"A", "a@example.org"})).has_value());
  ASSERT_TRUE(host.runtime.block_on(open_stored_account(app, {"A", "a@example.org"})).has_value());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(account_lines().back(), "account: A is open already");
}

// Moving old data can take long, so its mere presence puts the opening off.
TEST_F(AccountSwitchTest, BeforeTheWindowOldDataThatMayMoveDefersTheAccount) {
  auto memory = std::make_shared<secrets::testing::MemorySecrets>();
  memory->put("session", {{{"account", "A"}}, boost::json::parse(R"({"kind":"bearer","token":"t"})")});
  app.secrets = memory;
  const old_data::OldDataSource old{host.root.path() / "old" / "zelto-state.db", host.root.path() / "old" / "kl"};
  // The old folder alone is enough, without an old state database.
  std::filesystem::create_directories(old.kl_folder);
  app.account = std::make_shared<AccountState>(host.root.path() / "accounts", old);
  open_account_before_window(app);
  EXPECT_EQ(account_lines(), (std::vector<std::string>{
                                 "account: the data from before zelto#839 may move; the account opens after the window"}));
  EXPECT_EQ(app.account->current_account(), std::nullopt);
  EXPECT_FALSE(app.state_db->has_connection());
  // Putting the opening off is not a failure. An error recorded here would be given back by the
  // later task in place of a real try.
  EXPECT_EQ(app.account->last_open_error(), std::nullopt);
}

// The log gets the bare reason, the record gets the full sentence for the user. The meta has no
// address, so that sentence says "your account".
TEST_F(AccountSwitchTest, BeforeTheWindowAFailedOpenIsRecordedForTheTask) {
  auto memory = std::make_shared<secrets::testing::MemorySecrets>();
  memory->put("session", {{{"account", "acc_9"}}, boost::json::parse(R"({"kind":"bearer","token":"t"})")});
  app.secrets = memory;
  app.open_world_database = [](const std::filesystem::path&) -> std::expected<std::unique_ptr<store::StateDb>, std::string> {
    return std::unexpected(std::string("open store: disk on fire"));
  };
  open_account_before_window(app);
  EXPECT_EQ(account_lines(), (std::vector<std::string>{
                                 "account: the signed-in account did not open before the window: open store: disk on fire"}));
  EXPECT_EQ(app.account->last_open_error(), "The data of your account did not open: open store: disk on fire");
  // The task returns the recorded sentence, so the user is told of the failure even though the
  // window was not there when it happened.
  EXPECT_EQ(host.runtime.block_on(open_stored_account(app, {"acc_9", ""})),
            Opened(std::unexpected("The data of your account did not open: open store: disk on fire")));
  EXPECT_EQ(kl::testing::slot_name(host.state()), "NoAccount");
}

// Token and meta are read separately, so either can fail alone. Unreadable meta still leaves a
// token without an account, but an unreadable token leaves nothing, even with good meta in the
// keyring.
TEST_F(AccountSwitchTest, TheStoredSessionIsUnchangedOnlyForTheSameBearerWithoutAnAccount) {
  auto memory = std::make_shared<secrets::testing::MemorySecrets>();
  app.secrets = memory;
  EXPECT_EQ(host.runtime.block_on(read_stored_session(app)), StoredSession{});
  memory->set_session("tok");
  memory->put("session", {{{"k", "v"}}, boost::json::parse(R"({"kind":"bearer","token":"tok"})")});
  // The meta has an entry, but none named account, so the session has a token and no identity.
  EXPECT_EQ(host.runtime.block_on(read_stored_session(app)), (StoredSession{"tok", std::nullopt}));
  EXPECT_TRUE(host.runtime.block_on(stored_session_unchanged(app, "tok")));
  EXPECT_FALSE(host.runtime.block_on(stored_session_unchanged(app, "tok2")));
  // From here the meta cannot be read while the token still can.
  memory->fail("session", "keyring_unavailable: locked");
  EXPECT_TRUE(host.runtime.block_on(stored_session_unchanged(app, "tok"))) << "an unreadable meta names no account";
  memory->fail("session", std::nullopt);
  memory->put("session", {{{"account", "acc_9"}}, boost::json::parse(R"({"kind":"bearer","token":"tok"})")});
  EXPECT_EQ(host.runtime.block_on(read_stored_session(app)), (StoredSession{"tok", SessionIdentity{"acc_9", ""}}));
  // The token is the same, but the session now names an account, and that counts as a change.
  EXPECT_FALSE(host.runtime.block_on(stored_session_unchanged(app, "tok")));
  memory->fail_session("keyring_unavailable: locked");
  EXPECT_EQ(host.runtime.block_on(read_stored_session(app)), StoredSession{});
}

// The stop of the work does not depend on an open account, while the null event does: there is
// nothing to tell the page when nothing was open.
TEST_F(AccountSwitchTest, ClosingWithNoAccountOpenStopsTheWorkAndSendsNothing) {
  int stops = 0;
  app.work.clear_telemetry_context = [&] { ++stops; };
  host.runtime.block_on(kl_close_for_account_change(app));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(host.events->sent().empty());
}


TEST_F(AccountSwitchTest, TheStoredAccountOpensOnceAndOwesItsDeferredStartOnce) {
  int starts = 0;
  app.deferred_start.spawn_sources_startup = [&] { ++starts; };
  app.ai_probe_sweep_available = false;
  // As the opening before the window leaves it: open, with the start still due.
  finish_account_open(app, {"A", "a@example.org"});
  // Set by hand, so the payment of the deferred start is tested apart from the opening that
  // normally leaves it due.
  app.account->deferred_start_pending.store(true);
  ASSERT_TRUE(host.runtime.block_on(open_stored_account(app, {"A", "a@example.org"})).has_value());
  EXPECT_EQ(starts, 1);
  ASSERT_TRUE(host.runtime.block_on(open_stored_account(app, {"A", "a@example.org"})).has_value());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(account_lines().back(), "account: A is open already");
}

// A missing state database makes the first try fail. The same question is asked again after the
// cause is gone, and the same answer shows that it comes from the record.
TEST_F(AccountSwitchTest, AFailedOpenIsRecordedAndAnsweredWithoutANewTry) {
  app.state_db.reset();
  auto failed = host.runtime.block_on(open_stored_account(app, {"acc_9", ""}));
  EXPECT_EQ(failed, Opened(std::unexpected("The data of your account did not open: the state database is not managed")));
  app.state_db = std::make_shared<store::StateDb>();
  EXPECT_EQ(host.runtime.block_on(open_stored_account(app, {"acc_9", ""})), failed);
  EXPECT_EQ(app.account->current_account(), std::nullopt);
  // With no account state there is nowhere to record or look up a failure, so a different sentence
  // is returned.
  app.account.reset();
  EXPECT_EQ(host.runtime.block_on(open_stored_account(app, {"acc_9", ""})),
            Opened(std::unexpected("This copy of Zelto keeps no account data.")));
}

}  // namespace
}  // namespace zelto::account
