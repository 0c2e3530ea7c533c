// The Secret Service client against the fake service on a bus of the test's own: one
// session for many calls, a new one after the service changed or a stale-session
// error, the search rules, item creation, unlocking and the failure texts.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/src/secrets/keychain_credential.hpp"
#include "app/src/secrets/secret_service.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"

namespace zelto::secrets {
namespace {

using testing::FakeSecretService;
using testing::TestBus;
using testing::test_bytes;

// Drives the Secret Service client, mostly through SecretStore, and checks answers together with
// the calls the fake counted, because session reuse and retries show only in the counts. A request
// opens a session if none is cached, searches for the item, unlocks it if needed and then reads or
// changes its secret. Failures are queued on the fake before the call they should hit. Tests that
// run several cases, or need a bus without a service, build their own bus and client so that no
// cached session or count leaks in.
constexpr const char* kService = "works.quenth.zelto";
// A complete stored record. Tests recognise it by the account "a1" in its meta or by the token
// "tok".
constexpr const char* kSessionRecord = R"({"meta":{"account":"a1"},"credential":{"kind":"bearer","token":"tok"}})";

class SecretServiceClientTest : public ::testing::Test {
 protected:
  KeychainCredential credential(std::string_view user) {
    // Passing no target still matches items stored with target "default", as the restart test
    // shows.
    auto made = KeychainCredentialBuilder(client).build(std::nullopt, kService, user);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }
  testing::TestAttributes address_of(const std::string& user) {
    return {{"target", "default"}, {"service", kService}, {"username", user}};
  }

  TestBus bus;
  FakeSecretService fake{bus};
  // The store and the credentials made above work on this one client, so a session opened by one
  // serves the other. The stale-session test depends on that.
  KeychainClient client{bus.address()};
  SecretStore store{client};
};

TEST_F(SecretServiceClientTest, TwoCallsShareOneSession) {
  auto session = credential("session");
  // An empty keyring is an ordinary answer, not a connection failure, so the session stays cached
  // for the second call.
  EXPECT_EQ(session.get_password().error().kind, KeyringError::Kind::no_entry);
  EXPECT_EQ(session.get_password().error().kind, KeyringError::Kind::no_entry);
  EXPECT_EQ(fake.count("Service.OpenSession"), 1U);
  EXPECT_EQ(fake.count("Service.SearchItems"), 2U);
}

TEST_F(SecretServiceClientTest, ServiceRestartedUnderANewNameGetsANewSession) {
  fake.add_item("default", "s", address_of("session"), test_bytes("first"));
  auto session = credential("session");
  ASSERT_EQ(session.get_password().value(), "first");
  const std::string before = fake.unique_name();
  // The stored items survive the restart; only the sessions and the unique bus name change. The
  // second read can therefore expect the same secret.
  fake.restart();
  ASSERT_NE(fake.unique_name(), before);
  // The old session is unknown to the new service; the owner check notices first.
  EXPECT_EQ(session.get_password().value(), "first");
  // One session from before the restart and one after it. A third would mean that the client first
  // tried the old session and failed.
  EXPECT_EQ(fake.count("Service.OpenSession"), 2U);
}

TEST_F(SecretServiceClientTest, StaleSessionIsRunOnceMoreOnANewSession) {
  fake.add_item("default", "s", address_of("session"), test_bytes(kSessionRecord));
  // Open the session first, so that the failure hits a cached one.
  ASSERT_TRUE(credential("probe").get_password().error().kind == KeyringError::Kind::no_entry);
  // Fails only the first GetSecret. The whole operation then runs again on a new session, where
  // the same call succeeds.
  fake.fail_next("Item.GetSecret", "org.freedesktop.Secret.Error.NoSession", 1);
  auto secret = store.read_secret("session");
  ASSERT_TRUE(secret.has_value()) << secret.error();
  ASSERT_TRUE(secret->has_value());
  EXPECT_EQ((*secret)->meta.at("account"), "a1");
  // One session was opened by the "probe" lookup and one by the retry. GetSecret is likewise
  // counted twice: the injected failure and the successful repeat.
  EXPECT_EQ(fake.count("Service.OpenSession"), 2U);
  EXPECT_EQ(fake.count("Item.GetSecret"), 2U);
}

TEST_F(SecretServiceClientTest, RetryHappensOnceAndOnlyForTheStaleNames) {
  struct Case {
    std::string error_name;
    std::uint32_t times;
    std::uint32_t sessions_opened;
    std::uint32_t searches;
  };
  // With two failures queued, the first search fails, a new session opens, the second search fails
  // and that error is returned: two sessions, two searches. A third attempt would find no failure
  // left and succeed, breaking the ASSERT below. With one failure queued, a single wrong retry
  // would succeed in the same way. NoSessionAtAll shows that names are compared whole, not by
  // prefix.
  const Case cases[] = {
      {"org.freedesktop.Secret.Error.NoSession", 2, 2, 2},
      {"org.freedesktop.DBus.Error.UnknownObject", 2, 2, 2},
      {"org.freedesktop.DBus.Error.ServiceUnknown", 2, 2, 2},
      {"org.freedesktop.DBus.Error.InvalidObjectPath", 2, 2, 2},
      {"org.freedesktop.DBus.Error.Disconnected", 2, 2, 2},
      // Any other error is the answer at once, on the session that stays cached.
      {"org.freedesktop.DBus.Error.Failed", 1, 1, 1},
      {"org.freedesktop.Secret.Error.NoSessionAtAll", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_name);
    // Counts and the cached session must start from nothing in each case, otherwise the expected
    // numbers would depend on the order of the table.
    TestBus own_bus;
    FakeSecretService own_fake(own_bus);
    KeychainClient own_client(own_bus.address());
    SecretStore own_store(own_client);
    own_fake.fail_next("Service.SearchItems", c.error_name, c.times);
    auto secret = own_store.read_secret("session");
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(),
              "keyring_unavailable: Platform secure storage failure: DBus error: " + c.error_name + ": injected failure");
    EXPECT_EQ(own_fake.count("Service.OpenSession"), c.sessions_opened);
    EXPECT_EQ(own_fake.count("Service.SearchItems"), c.searches);
  }
}

TEST_F(SecretServiceClientTest, FailedSessionOpenIsNeverRetried) {
  // The same error name causes a retry when a search reports it, but not when opening the session
  // does. Only one failure is queued, so a second attempt would succeed and the read would return
  // a value.
  fake.fail_next("Service.OpenSession", "org.freedesktop.Secret.Error.NoSession", 1);
  auto secret = store.read_secret("session");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(),
            "keyring_unavailable: Platform secure storage failure: DBus error: "
            "org.freedesktop.Secret.Error.NoSession: injected failure");
  EXPECT_EQ(fake.count("Service.OpenSession"), 1U);
  // Without a session the operation ends before any search.
  EXPECT_EQ(fake.count("Service.SearchItems"), 0U);
}

TEST_F(SecretServiceClientTest, NoServiceOnTheBusIsUnavailable) {
  TestBus empty_bus;
  KeychainClient lonely(empty_bus.address());
  SecretStore lonely_store(lonely);
  auto secret = lonely_store.read_secret("session");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(),
            "keyring_unavailable: Platform secure storage failure: No DBus session or Secret Service provider found");
}

TEST_F(SecretServiceClientTest, ItemWithoutTargetIsFoundInTheDefaultCollection) {
  // The item has no target attribute, so a search that asks for one passes it over. The single
  // collection search counted below is the fallback that finds it.
  fake.add_item("default", "old", {{"service", kService}, {"username", "session"}}, test_bytes(kSessionRecord));
  auto token = store.read_session_secret();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->value_or("<absent>"), "tok");
  EXPECT_EQ(fake.count("Collection.SearchItems"), 1U);
}

TEST_F(SecretServiceClientTest, TwoMatchingItemsAreAmbiguousForGetSetAndDelete) {
  const std::string first = fake.add_item("default", "one", address_of("session"), test_bytes("1"));
  // The last argument stores this item locked. Locked and unlocked matches both count towards the
  // ambiguity.
  const std::string second = fake.add_item("default", "two", address_of("session"), test_bytes("2"), true);
  const std::string prefix = "Entry is matched by 2 credentials: ";
  auto read = store.read_secret("session");
  ASSERT_FALSE(read.has_value());
  // The message names each item by path and label and lists its attributes in name order, which
  // differs from the order in address_of.
  EXPECT_EQ(read.error(), prefix + "[" + first +
                              " \"one\" {service \"works.quenth.zelto\", target \"default\", username \"session\"}; " +
                              second +
                              " \"two\" {service \"works.quenth.zelto\", target \"default\", username \"session\"}]");
  auto written = store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"t"})"), {});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with(prefix)) << written.error();
  auto deleted = store.delete_secret("session");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().starts_with(prefix)) << deleted.error();
  // The three counts are summed because each must be zero: an ambiguous address may neither
  // change, remove nor add an item.
  EXPECT_EQ(fake.count("Item.SetSecret") + fake.count("Item.Delete") + fake.count("Collection.CreateItem"), 0U);
}

TEST_F(SecretServiceClientTest, SettingAMissingSecretCreatesTheItemInTheDefaultCollection) {
  ASSERT_TRUE(store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"t"})"),
                                 {{"provider", "x"}})
                  .has_value());
  const auto items = fake.find_items({{"username", "session"}});
  ASSERT_EQ(items.size(), 1U);
  const testing::FakeItem item = fake.describe_item(items[0]);
  EXPECT_EQ(item.collection, FakeSecretService::kLogin);
  // The label is built as user, "@", service, ":", target, followed by the client's own name and
  // number.
  EXPECT_EQ(item.label, "session@works.quenth.zelto:default (zelto-secrets 1)");
  // Creation adds "application" to the three address attributes. Searches do not need it, so items
  // without it are found as well.
  EXPECT_EQ(item.attributes, (testing::TestAttributes{{"application", "zelto-secrets"},
                                                      {"service", kService},
                                                      {"target", "default"},
                                                      {"username", "session"}}));
  EXPECT_EQ(item.content_type, "text/plain");
  // Bytes are compared, not parsed JSON, so the key order and the absence of spaces are part of
  // the stored format.
  EXPECT_EQ(item.secret, test_bytes(R"({"meta":{"provider":"x"},"credential":{"kind":"bearer","token":"t"}})"));
  // Writing again replaces the secret of that item.
  ASSERT_TRUE(store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"u"})"), {}).has_value());
  // The same list of paths proves that the second write reused the item and did not add another
  // beside it.
  EXPECT_EQ(fake.find_items({{"username", "session"}}), items);
  // Meta is replaced as a whole: the earlier provider "x" is gone, not merged with the empty map.
  EXPECT_EQ(fake.describe_item(items[0]).secret, test_bytes(R"({"meta":{},"credential":{"kind":"bearer","token":"u"}})"));
}

TEST_F(SecretServiceClientTest, NewItemGoesToALockedDefaultCollectionAfterItsUnlock) {
  fake.set_collection_locked("default", true);
  ASSERT_TRUE(store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"t"})"), {}).has_value());
  // The collection itself was locked, so the one prompt came from unlocking it before the item
  // could be created.
  EXPECT_EQ(fake.count("Prompt.Prompt"), 1U);
  EXPECT_EQ(fake.find_items({{"username", "session"}}).size(), 1U);
}

TEST_F(SecretServiceClientTest, LockedItemIsUnlockedBeforeItsSecretIsRead) {
  fake.add_item("default", "s", address_of("session"), test_bytes(kSessionRecord), true);
  auto token = store.read_session_secret();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->value_or("<absent>"), "tok");
  EXPECT_EQ(fake.count("Service.Unlock"), 1U);
  // The Unlock call alone did not open the item; it led to one prompt, which had to finish before
  // the secret could be read.
  EXPECT_EQ(fake.count("Prompt.Prompt"), 1U);
}

TEST_F(SecretServiceClientTest, UnlockThatDoesNotHappenRefusesAccess) {
  struct Case {
    std::string mode;
    std::string error;
  };
  // Both modes leave the item locked but end in different texts, so a dismissed prompt can be told
  // from an item that simply stayed locked.
  const Case cases[] = {
      {"dismiss",
       "keyring_unavailable: Couldn't access platform secure storage: Secret Service: unlock prompt was dismissed"},
      {"none", "keyring_unavailable: Couldn't access platform secure storage: Secret Service: object locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TestBus own_bus;
    FakeSecretService own_fake(own_bus);
    KeychainClient own_client(own_bus.address());
    SecretStore own_store(own_client);
    own_fake.add_item("default", "s", address_of("session"), test_bytes(kSessionRecord), true);
    own_fake.set_prompt_mode(c.mode);
    auto secret = own_store.read_secret("session");
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), c.error);
    // A failed unlock must end the read before the secret is requested at all.
    EXPECT_EQ(own_fake.count("Item.GetSecret"), 0U);
  }
}

TEST_F(SecretServiceClientTest, PromptWaitEndsWhenTheServiceLeavesTheBus) {
  TestBus own_bus;
  // Held in an optional so that the service can be taken off the bus in the middle of the test
  // while the bus keeps running.
  std::optional<FakeSecretService> own_fake;
  own_fake.emplace(own_bus);
  KeychainClient own_client(own_bus.address());
  SecretStore own_store(own_client);
  own_fake->add_item("default", "s", address_of("session"), test_bytes(kSessionRecord), true);
  own_fake->set_prompt_mode("hang");
  std::optional<std::expected<std::optional<StoredSecret>, std::string>> answer;
  // The read blocks inside the prompt wait, so it needs a thread of its own. The main thread looks
  // at the answer only after join, which is why it needs no lock.
  std::thread reader([&] { answer.emplace(own_store.read_secret("session")); });
  // The read now waits for the person; the keyring daemon goes away instead.
  while (own_fake->count("Prompt.Prompt") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // By now the prompt has been counted, so the read is past its search and its unlock request.
  // Removing the service earlier would test an ordinary failed call instead of the wait.
  own_fake.reset();
  reader.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  // The wait ended as a stale connection; the one retry found no service at all.
  EXPECT_EQ(answer->error(),
            "keyring_unavailable: Platform secure storage failure: No DBus session or Secret Service provider found");
}

TEST_F(SecretServiceClientTest, SecretThatIsNotUtf8IsBadEncoding) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The error has no
  // "keyring_unavailable" prefix because the keyring did answer; only its data is unusable.
  fake.add_item("default", "s", address_of("session"), testing::TestBytes{'{', 0xC3, 0x28, '}'});
  auto secret = store.read_secret("session");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), "Data is not UTF-8 encoded");
}

TEST_F(SecretServiceClientTest, ReplyLaterThanTwoSecondsIsAFailure) {
  // 2600 ms is 600 ms past the two-second limit, a margin that keeps a slow machine from changing
  // the result.
  fake.delay_next("Item.GetSecret", 2600, 1);
  fake.add_item("default", "s", address_of("session"), test_bytes(kSessionRecord));
  auto secret = store.read_secret("session");
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(secret.error().starts_with(
      "keyring_unavailable: Platform secure storage failure: DBus error: org.freedesktop.DBus.Error.NoReply"))
      << secret.error();
}

TEST_F(SecretServiceClientTest, MissingDefaultAliasRefusesAccessWhenNothingMatches) {
  // Nothing matches the service-wide search, and without the alias there is no default collection
  // to fall back on. The result is an error here, whereas an empty default collection gives an
  // absent secret.
  fake.remove_alias("default");
  auto secret = store.read_secret("session");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), "keyring_unavailable: Couldn't access platform secure storage: Secret Service: no result found");
}

TEST_F(SecretServiceClientTest, TextThatTheBusCannotCarryIsAnInvalidAttribute) {
  KeychainCredentialBuilder builder(client);
  // The explicit length 4 covers "ai:" and the byte 0xFF, which never occurs in UTF-8.
  EXPECT_EQ(builder.build(std::nullopt, kService, std::string("ai:\xff", 4)).error().message(),
            "Attribute username is invalid: must be UTF-8 text without NUL characters");
  // An empty target is refused, while std::nullopt is accepted as "no target given"; the two must
  // not be merged.
  EXPECT_EQ(builder.build(std::string_view(), kService, "u").error().message(),
            "Attribute target is invalid: cannot be empty");
  // The store answers the same text and sends nothing.
  store.set_account(std::string_view("a\0b", 3));
  EXPECT_EQ(store.read_secret("ai").error(), "Attribute username is invalid: must be UTF-8 text without NUL characters");
  // No session was opened, so the check runs before any traffic on the bus.
  EXPECT_EQ(fake.count("Service.OpenSession"), 0U);
}

}  // namespace
}  // namespace zelto::secrets
