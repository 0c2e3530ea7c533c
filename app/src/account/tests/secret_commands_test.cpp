// The page's keyring and secret commands over the real secret store against the fake
// Secret Service on a bus of the test's own, with a loopback server as the cloud and a
// recording event sink.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/src/account/secret_commands.hpp"
#include "app/src/account/tests/support/eventually.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::account {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Sent = std::vector<std::pair<std::string, std::string>>;
using zelto::testing::FakeHttpServer;

/// The answer as the page reads it: the compact JSON of a value, "not available: " + the
/// refusal's message, "argument: " + the argument error, or the message text.
std::string command_shown(const SecretCommandResult& result) {
  // The success value is tried first, then the two struct kinds of the error. Their prefixes let
  // an expectation tell an argument error from a plain message. What is left must be the plain
  // text: std::get throws for another kind, so an unhandled one fails the test instead of showing
  // a wrong text.
  if (result) return ovik_kl::js::compact_json_text(*result);
  if (const auto* refused = std::get_if<context::NotAvailable>(&result.error())) {
    return "not available: " + refused->what + " / " + refused->message;
  }
  if (const auto* argument = std::get_if<SecretArgumentError>(&result.error())) return "argument: " + argument->text;
  return std::get<std::string>(result.error());
}

// Tests drive the commands through run() and then look past them: stored() reads the same store
// the commands write to, events and account_log show what was announced, and work_stops and the
// request and method counters show what was or was not touched. The callbacks in app capture this
// fixture, so app must not be used after it is gone.
class SecretCommandsTest : public ::testing::Test {
 protected:
  SecretCommandsTest() {
    app.account = std::make_shared<AccountState>(folder.path() / "accounts", std::nullopt);
    app.kl.events = events;
    app.blocking = runtime.blocking();
    app.secrets = secrets::store_secret_reader(store);
    // Writing, deleting and switching the account go to the one store that the reader above was
    // built on, so a secret set through a command is found again by the next command and by
    // stored().
    app.write_secret = [this](std::string_view name, const boost::json::value& credential,
                              const secrets::SecretMeta& meta) { return store.write_secret(name, credential, meta); };
    app.delete_secret = [this](std::string_view name) { return store.delete_secret(name); };
    app.set_secret_account = [this](std::optional<std::string_view> id) { store.set_account(id); };
    app.keyring_probe = [this] { return secrets::probe_keyring(client, store.service_name()); };
    app.cloud_auth_url = [this]() -> std::optional<std::string> { return cloud.url(""); };
    // The counter is how the tests see that the account's work was stopped: one call of this hook
    // adds one.
    app.work.clear_telemetry_context = [this] { ++work_stops; };
    app.ai_probe_sweep_available = false;
  }

  // Runs the command to its end before returning. The outer optional is dereferenced unchecked, so
  // the command must be one that run_secret_command knows; "secret_list" gives an empty optional
  // and is therefore called without this helper. The arguments must be a JSON object, or as_object
  // throws.
  std::string run(std::string_view command, std::string_view args_json) {
    return command_shown(*runtime.block_on(run_secret_command(command, app, boost::json::parse(args_json).as_object())));
  }
  // Reads behind the commands' back. A failed read and an absent secret both come back as nullopt,
  // but the failed read has already marked the test as failed, so an expected nullopt cannot hide
  // it.
  std::optional<secrets::StoredSecret> stored(std::string_view name) {
    auto read = store.read_secret(name);
    EXPECT_TRUE(read.has_value()) << read.error();
    return read ? *read : std::nullopt;
  }
  std::vector<std::string> account_lines() {
    std::vector<std::string> out;
    for (const auto& line : account_log.lines()) out.push_back(line.text);
    return out;
  }

  zelto::testing::ScopedEnv cloud_env{"CLOUD_AUTH_URL", std::nullopt};
  ovik_kl::testing::LogCapture account_log{kAccountLogTarget};
  ovik_kl::testing::TempDir folder;
  FakeHttpServer cloud;
  // The order of these four matters: the fake service and the client are built on the bus, and the
  // store on the client. Members are destroyed in reverse, so the bus outlives the three that talk
  // over it.
  secrets::testing::TestBus bus;
  secrets::testing::FakeSecretService fake{bus};
  secrets::KeychainClient client{bus.address()};
  secrets::SecretStore store{client};
  std::shared_ptr<kl::testing::RecordingEvents> events = std::make_shared<kl::testing::RecordingEvents>();
  int work_stops = 0;
  kl::testing::TestRuntime runtime;
  // Declared last and so destroyed first, before the store, client, cloud and runtime that its
  // callbacks and executor refer to.
  AccountApp app;
};

TEST_F(SecretCommandsTest, WithTheKeychainSwitchedOffEveryCommandIsRefusedAndTheKeyringLeftAlone) {
  auto context = std::make_shared<world::ContextState>(world::ContextState::own());
  // Just this one part is switched off in an otherwise ordinary own context, so the refusals below
  // come from the keychain flag and nothing else.
  context->available[static_cast<std::size_t>(context::OptionalPart::keychain)] = false;
  app.context = context;
  // The account is opened directly, so that a secret_delete that slipped past the refusal would
  // have something to close and a work stop to count.
  finish_account_open(app, {"A", "a@example.org"});
  const std::string refused = "not available: the Keychain / the Keychain is not available in this context (own data).";
  EXPECT_EQ(run("keyring_status", "{}"), refused);
  EXPECT_EQ(run("secret_status", R"({"name":"session"})"), refused);
  EXPECT_EQ(run("secret_set", R"({"name":"session","credential":{"kind":"bearer","token":"t"},"meta":{}})"), refused);
  EXPECT_EQ(run("secret_delete", R"({"name":"session"})"), refused);
  // A refusal text alone would not show that the keyring stayed untouched. Zero calls at the fake
  // service for opening a session, searching, reading, deleting and creating show that the
  // commands were turned away before they reached the bus.
  for (const char* method : {"Service.OpenSession", "Service.SearchItems", "Service.ReadAlias", "Item.GetSecret",
                             "Item.Delete", "Collection.CreateItem"}) {
    EXPECT_EQ(fake.count(method), 0u) << method;
  }
  EXPECT_EQ(app.account->current_account(), SessionIdentity("A", "a@example.org"));
  EXPECT_EQ(work_stops, 0);
  EXPECT_EQ(cloud.request_count(), 0u);
}

TEST_F(SecretCommandsTest, TheStatusShowsTheMetaOfWhatIsStoredAndNeverTheCredential) {
  EXPECT_EQ(run("secret_status", R"({"name":"session"})"), R"({"configured":false})");
  // Without an account the two directions differ: asking for the status of "ai" counts as not
  // configured, while storing it a few lines on is refused with a message.
  EXPECT_EQ(run("secret_status", R"({"name":"ai"})"), R"({"configured":false})") << "nobody is signed in";
  EXPECT_EQ(run("secret_status", R"({"name":"bogus"})"), "unknown secret name bogus");
  EXPECT_EQ(run("secret_set", R"({"name":"ai","credential":"k","meta":{}})"), "Nobody is signed in.");
  store.set_account("A");
  EXPECT_EQ(run("secret_set", R"({"name":"ai","credential":{"kind":"bearer","token":"sk-1"},)"
                              R"("meta":{"provider":"openai_compatible","endpoint":"https://x.example"}})"),
            "null");
  // The token "sk-1" appears nowhere in the answer. The meta keys come back sorted, endpoint
  // before provider, although they were sent the other way round, so the expected text must keep
  // the sorted order.
  EXPECT_EQ(run("secret_status", R"({"name":"ai"})"),
            R"({"configured":true,"meta":{"endpoint":"https://x.example","provider":"openai_compatible"}})");
  EXPECT_EQ(run("secret_set", R"({"name":"ai_probe","credential":"k","meta":{}})"), "null");
  EXPECT_EQ(run("secret_status", R"({"name":"ai_probe"})"), R"({"configured":true})") << "stored without meta";
}

TEST_F(SecretCommandsTest, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string args;
    std::string expected;
  };
  // A null meta is a value of the wrong kind, while an absent one is reported as missing; the two
  // texts must stay apart. Nobody is signed in during these cases, yet no answer says so, which
  // shows that the arguments are checked before the account is.
  const std::vector<Case> cases = {
      {R"({"name":"ai_probe","credential":"k","meta":[]})",
       "argument: invalid args `meta` for command `secret_set`: expected an object of texts"},
      {R"({"name":"ai_probe","credential":"k","meta":null})",
       "argument: invalid args `meta` for command `secret_set`: expected an object of texts"},
      {R"({"name":"ai_probe","credential":"k","meta":{"n":1}})",
       "argument: invalid args `meta` for command `secret_set`: expected an object of texts"},
      {R"({"name":"ai_probe","credential":"k"})",
       "argument: invalid args `meta` for command `secret_set`: the argument is missing"},
      {R"({"name":"ai_probe","meta":{}})",
       "argument: invalid args `credential` for command `secret_set`: the argument is missing"},
      {R"({"name":7,"credential":"k","meta":{}})", "argument: invalid args `name` for command `secret_set`: expected a text"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("secret_set", c.args), c.expected) << c.args;
  EXPECT_EQ(fake.count("Collection.CreateItem"), 0u);
  // Signing in comes after the refused cases on purpose: it would otherwise blur which check
  // stopped them. With an account set, the same call with an empty meta goes through.
  store.set_account("A");
  EXPECT_EQ(run("secret_set", R"({"name":"ai_probe","credential":"k","meta":{}})"), "null") << "the empty meta";
  // A name outside this group of commands is answered with an empty optional, not with an error,
  // so the caller can tell "not mine" from "refused".
  EXPECT_FALSE(runtime.block_on(run_secret_command("secret_list", app, {})).has_value());
}

TEST_F(SecretCommandsTest, StoringTheSessionKeepsTheAccountMembersOutAndStartsTheLookup) {
  // With this default the cloud turns down the lookup, which gives the test a visible end to wait
  // for: the recorded open error.
  cloud.set_default_answer({.status = 401});
  EXPECT_EQ(run("secret_set", R"({"name":"session","credential":{"kind":"bearer","token":"t"},)"
                              R"("meta":{"account":"x","email":"y","k":"v"}})"),
            "null");
  auto session = stored("session");
  ASSERT_TRUE(session.has_value());
  // The page sent account "x" and email "y" along with k. Only k survives, so the page cannot
  // claim which account a session belongs to; that is left to the lookup.
  EXPECT_EQ(session->meta, (secrets::SecretMeta{{"k", "v"}}));
  EXPECT_EQ(ovik_kl::js::compact_json_text(session->credential), R"({"kind":"bearer","token":"t"})");
  // The lookup asks the cloud with the new session and records the refusal.
  ASSERT_TRUE(eventually([&] { return app.account->last_open_error().has_value(); }));
  // The command has already answered "null" by now. The failed lookup does not undo the storing;
  // it is kept as the account's last open error.
  EXPECT_EQ(app.account->last_open_error(),
            "Zelto could not learn which account the stored session belongs to: get-session answered 401 Unauthorized");
  ASSERT_EQ(cloud.request_count(), 1u);
  const auto headers = cloud.requests()[0].headers;
  EXPECT_NE(std::ranges::find(headers, std::pair<std::string, std::string>("authorization", "Bearer t")), headers.end());
  // The error can be visible while the lookup is still counted as running. Waiting for the count
  // to reach zero keeps the fixture from being torn down under a task that still uses it.
  ASSERT_TRUE(eventually([&] { return app.account->lookups_in_progress.load() == 0; }));
}

TEST_F(SecretCommandsTest, DeletingTheSessionClosesTheOpenAccountWithoutTellingTheCloud) {
  // Written straight to the store, because secret_set would strip the account and email and start
  // a lookup, which would spoil the request count of zero checked below.
  ASSERT_TRUE(store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"t"})"),
                                 {{"account", "A"}, {"email", "a@example.org"}})
                  .has_value());
  finish_account_open(app, {"A", "a@example.org"});
  EXPECT_EQ(run("secret_delete", R"({"name":"session"})"), "null");
  EXPECT_EQ(stored("session"), std::nullopt);
  EXPECT_EQ(app.account->current_account(), std::nullopt);
  EXPECT_EQ(work_stops, 1);
  // The first event comes from opening the account above, the second, with null, from the deletion
  // that closed it.
  EXPECT_EQ(events->sent(), (Sent{{"account-changed", R"({"id":"A","email":"a@example.org"})"},
                                  {"account-changed", "null"}}));
  EXPECT_EQ(account_lines().back(), "account: A is closed");
  EXPECT_FALSE(app.account->account_lock().locked());
  EXPECT_EQ(cloud.request_count(), 0u) << "no sign-out call";

  // With nothing stored it still answers null and still stops the account's work.
  EXPECT_EQ(run("secret_delete", R"({"name":"session"})"), "null");
  // The count goes from 1 to 2 although there was neither a stored session nor an open account, so
  // the stop does not depend on finding something to delete.
  EXPECT_EQ(work_stops, 2);
  // Without an account record, the account's work is stopped all the same.
  app.account.reset();
  EXPECT_EQ(run("secret_delete", R"({"name":"session"})"), "null");
  EXPECT_EQ(work_stops, 3);
}

TEST_F(SecretCommandsTest, DeletingAnAiSecretTouchesNeitherTheAccountNorTheSources) {
  store.set_account("A");
  finish_account_open(app, {"A", "a@example.org"});
  // Opening the account has already sent an event, so the list is remembered here and compared
  // whole at the end instead of being expected empty.
  const Sent sent = events->sent();
  for (const char* name : {"ai", "ai_probe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run("secret_set", std::string(R"({"name":")") + name + R"(","credential":"k","meta":{}})"), "null");
    EXPECT_EQ(run("secret_delete", std::string(R"({"name":")") + name + R"("})"), "null");
    EXPECT_EQ(stored(name), std::nullopt);
  }
  EXPECT_EQ(app.account->current_account(), SessionIdentity("A", "a@example.org"));
  EXPECT_EQ(work_stops, 0);
  EXPECT_EQ(events->sent(), sent);
}

TEST_F(SecretCommandsTest, TheKeyringStatusIsTheProbesState) {
  EXPECT_EQ(run("keyring_status", "{}"), R"({"state":"available"})");
  fake.set_collection_locked("default", true);
  EXPECT_EQ(run("keyring_status", "{}"), R"({"state":"locked"})");
  // A bus on which no Secret Service answers.
  secrets::testing::TestBus empty_bus;
  secrets::KeychainClient nobody{empty_bus.address()};
  // Only the client is exchanged; the service name still comes from the fixture's store. The
  // lambda refers to locals of this test, so it must not be called after the test body ends.
  app.keyring_probe = [&] { return secrets::probe_keyring(nobody, store.service_name()); };
  EXPECT_EQ(run("keyring_status", "{}"), R"({"state":"missing"})");
}

}  // namespace
}  // namespace zelto::account
