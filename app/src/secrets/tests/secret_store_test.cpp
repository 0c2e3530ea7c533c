// The secret store on a keychain client of its own, against the fake service: secret
// names and accounts, the cache, the credential rules, the written bytes and the move
// of the account-less AI key.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"

namespace zelto::secrets {
namespace {

using testing::FakeSecretService;
using testing::TestBus;
using testing::test_bytes;

// Checks what SecretStore adds on top of the keychain client: the mapping of names and accounts to
// user names, the cache, the credential rules and the legacy key move. Items are placed directly
// in the fake, behind the store's back, so a later read shows whether the store answered from its
// cache or asked the keyring. "session" has one fixed user name, while "ai" and "ai_probe" get the
// current account appended, for example "ai:a". For that reason set_account comes before any test
// step that uses them.
constexpr const char* kStoreService = "works.quenth.zelto";

// The token is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string record_of(std::string_view token) {
  return R"({"meta":{},"credential":{"kind":"bearer","token":")" + std::string(token) + R"("}})";
}

class SecretStoreTest : public ::testing::Test {
 protected:
  testing::TestAttributes address_of(const std::string& user) {
    return {{"target", "default"}, {"service", kStoreService}, {"username", user}};
  }
  // Goes straight to the fake and does not touch the store's cache. The user name doubles as the
  // item's label.
  std::string add(const std::string& user, std::string_view text) {
    return fake.add_item("default", user, address_of(user), test_bytes(text));
  }
  // Folds the three outcomes of a read into one string, so a single comparison covers error,
  // absent and present. The credential must be an object with a text token, as record_of makes it;
  // at() and as_string() throw for anything else.
  std::string token_of(std::string_view name) {
    auto secret = store.read_secret(name);
    if (!secret) return "error: " + secret.error();
    if (!*secret) return "absent";
    return std::string((*secret)->credential.at("token").as_string());
  }
  std::uint32_t keyring_calls() {
    std::uint32_t total = 0;
    // Only the methods named here are counted. A new kind of keyring call has to be added, or the
    // "touches no keyring" check will not notice it.
    for (const char* method : {"Service.OpenSession", "Service.SearchItems", "Collection.SearchItems",
                               "Service.ReadAlias", "Item.GetSecret", "Item.SetSecret", "Item.Delete",
                               "Collection.CreateItem", "Properties.Get", "Service.Unlock"}) {
      total += fake.count(method);
    }
    return total;
  }

  TestBus bus;
  FakeSecretService fake{bus};
  KeychainClient client{bus.address()};
  SecretStore store{client};
};

TEST_F(SecretStoreTest, UnknownNameIsRefused) {
  // Names are matched with their case: "ai" is known, "AI" is not. All three operations refuse it
  // with the same text.
  EXPECT_EQ(store.read_secret("AI").error(), "unknown secret name AI");
  EXPECT_EQ(store.write_secret("AI", boost::json::value(1), {}).error(), "unknown secret name AI");
  EXPECT_EQ(store.delete_secret("AI").error(), "unknown secret name AI");
}

TEST_F(SecretStoreTest, AccountSecretsWithNobodySignedInTouchNoKeyring) {
  auto read = store.read_secret("ai");
  // Reading without an account succeeds with nothing, while writing and deleting are errors: a
  // caller may ask freely but must not believe that a key was stored or removed.
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(store.read_secret_meta("ai_probe").value().has_value());
  EXPECT_EQ(store.write_secret("ai", boost::json::parse(R"({"kind":"bearer","token":"k"})"), {}).error(),
            "Nobody is signed in.");
  EXPECT_EQ(store.delete_secret("ai_probe").error(), "Nobody is signed in.");
  EXPECT_EQ(keyring_calls(), 0U);
  // "session" belongs to no account.
  add("session", record_of("s"));
  // Still no account is set, yet the session is found, because its user name has no account part.
  EXPECT_EQ(token_of("session"), "s");
}

TEST_F(SecretStoreTest, ReadsAreCachedAndAnAccountChangeForgetsOnlyAccountSecrets) {
  add("session", record_of("s"));
  add("ai:a", record_of("key-a"));
  add("ai_probe:a", record_of("probe-a"));
  store.set_account("a");
  EXPECT_EQ(token_of("session"), "s");
  EXPECT_EQ(token_of("ai"), "key-a");
  EXPECT_EQ(token_of("ai_probe"), "probe-a");
  // One fetch for each user name: "session", "ai:a" and "ai_probe:a". The repeated reads below
  // must leave this at 3.
  EXPECT_EQ(fake.count("Item.GetSecret"), 3U);
  EXPECT_EQ(token_of("session"), "s");
  EXPECT_EQ(token_of("ai"), "key-a");
  EXPECT_EQ(fake.count("Item.GetSecret"), 3U);

  store.set_account("b");
  // Counts searches from here on, because an absent item never gets as far as GetSecret.
  const std::uint32_t searches = fake.count("Service.SearchItems");
  EXPECT_EQ(token_of("ai"), "absent");
  // "ai" now means "ai:b", which was not cached, so exactly one new search goes out. The session
  // read after it adds none.
  EXPECT_EQ(fake.count("Service.SearchItems"), searches + 1);
  EXPECT_EQ(token_of("session"), "s");
  EXPECT_EQ(fake.count("Service.SearchItems"), searches + 1);

  // Absent is cached too: a secret written behind the store's back is not seen.
  add("ai:b", record_of("key-b"));
  EXPECT_EQ(token_of("ai"), "absent");
  EXPECT_EQ(fake.count("Service.SearchItems"), searches + 1);
  // Until the account is set again, even to the same one.
  store.set_account("b");
  // Setting the same account again still drops the account entries, so the item added above is now
  // seen.
  EXPECT_EQ(token_of("ai"), "key-b");
  // An empty account key gives the user name "ai:" alone, which is an account's too.
  store.set_account("");
  add("ai:", record_of("empty-account"));
  EXPECT_EQ(token_of("ai"), "empty-account");
  // From here calls to the keyring fail, so a correct answer can only have come from the cache.
  fake.fail_next("*", "org.freedesktop.DBus.Error.Failed", 100);
  EXPECT_EQ(token_of("ai"), "empty-account");
  store.set_account("");
  // Setting the account emptied the entry for "ai", and the new read runs into the injected
  // failure. "session" is still answered because account changes leave it cached.
  EXPECT_TRUE(token_of("ai").starts_with("error: keyring_unavailable: ")) << token_of("ai");
  EXPECT_EQ(token_of("session"), "s");
}

TEST_F(SecretStoreTest, NoAccountAfterSetSecretAccountNone) {
  store.set_account("a");
  add("ai:a", record_of("key-a"));
  EXPECT_EQ(token_of("ai"), "key-a");
  // Clearing the account differs from setting it to "": the empty text is an account with the user
  // name "ai:", while std::nullopt means nobody is signed in. The item "ai:a" stays in the keyring
  // but can no longer be reached through the store.
  store.set_account(std::nullopt);
  EXPECT_EQ(token_of("ai"), "absent");
  EXPECT_EQ(store.write_secret("ai", boost::json::parse(R"({"kind":"bearer","token":"k"})"), {}).error(),
            "Nobody is signed in.");
}

TEST_F(SecretStoreTest, CredentialRules) {
  const std::string empty_token_ai =
      "unsupported_credential: ai has an empty token; only an OpenAI-compatible server on this computer or the local "
      "network may have no key";
  struct Case {
    std::string name;
    std::string token;
    SecretMeta meta;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"ai", "", {{"provider", "openai_compatible"}, {"endpoint", "http://127.0.0.1:8080"}}, ""},
      {"ai", "", {{"provider", "openai_compatible"}, {"endpoint", "https://api.example.com"}}, empty_token_ai},
      {"ai", "", {{"provider", "openai_compatible"}, {"endpoint", "http://127.0.0.1@api.example.com"}}, empty_token_ai},
      {"ai_probe",
       "k",
       {{"provider", "openai_compatible"}, {"endpoint", "http://localhost:11434"}},
       "unsupported_credential: ai_probe holds a key for a server on this computer or the local network; Zelto sends "
       "no key to such a server"},
      {"ai", "k", {{"provider", "openai_compatible"}, {"endpoint", "https://api.example.com"}}, ""},
      // The rule is the OpenAI-compatible provider's alone.
      {"ai", "k", {{"provider", "anthropic"}, {"endpoint", "http://localhost:11434"}}, ""},
      {"ai", "", {{"provider", "anthropic"}, {"endpoint", "http://localhost:11434"}}, empty_token_ai},
      {"ai", "", {{"provider", "openai_compatible"}}, empty_token_ai},
      {"session",
       "",
       {},
       "unsupported_credential: session has an empty token; only an OpenAI-compatible server on this computer or the "
       "local network may have no key"},
      {"session", "", {{"provider", "openai_compatible"}, {"endpoint", "http://127.0.0.1:8080"}},
       "unsupported_credential: session has an empty token; only an OpenAI-compatible server on this computer or the "
       "local network may have no key"},
  };
  // Without an account the "ai" and "ai_probe" cases would stop at "Nobody is signed in." before
  // reaching the credential rules.
  store.set_account("acc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.token + " " + (c.meta.count("endpoint") ? c.meta.at("endpoint") : ""));
    // An accepted write is either a CreateItem or a SetSecret, depending on whether the item
    // exists. The first "ai" case creates it and later ones replace its secret, so only the sum
    // rises by one each time.
    const std::uint32_t writes = fake.count("Item.SetSecret") + fake.count("Collection.CreateItem");
    boost::json::object credential{{"kind", "bearer"}, {"token", c.token}};
    auto written = store.write_secret(c.name, credential, c.meta);
    const std::uint32_t writes_after = fake.count("Item.SetSecret") + fake.count("Collection.CreateItem");
    if (c.error.empty()) {
      EXPECT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ(writes_after, writes + 1);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), c.error);
      // A refused credential must be stopped before the keyring is changed, not written and
      // reported afterwards.
      EXPECT_EQ(writes_after, writes);
    }
  }
  // A credential of another shape holds a key.
  EXPECT_TRUE(store.write_secret("session", boost::json::value("opaque"), {}).has_value());
}

TEST_F(SecretStoreTest, WrittenBytesAndCacheAfterAWrite) {
  ASSERT_TRUE(store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"t"})"),
                                 {{"provider", "x"}})
                  .has_value());
  const auto items = fake.find_items({{"username", "session"}});
  ASSERT_EQ(items.size(), 1U);
  // The record is compact JSON with meta before credential, compared byte for byte.
  EXPECT_EQ(fake.describe_item(items[0]).secret,
            test_bytes(R"({"meta":{"provider":"x"},"credential":{"kind":"bearer","token":"t"}})"));
  // The written record is what the next read answers, without asking the keyring.
  EXPECT_EQ(token_of("session"), "t");
  EXPECT_EQ(store.read_session_secret().value().value_or("<absent>"), "t");
  EXPECT_EQ(store.read_secret_meta("session").value().value(), (SecretMeta{{"provider", "x"}}));
  // Three different reads followed the write and none fetched the item, so the write itself filled
  // the cache.
  EXPECT_EQ(fake.count("Item.GetSecret"), 0U);
}

TEST_F(SecretStoreTest, FailedWriteLeavesTheCache) {
  add("session", record_of("old"));
  EXPECT_EQ(token_of("session"), "old");
  // Hits the replacing of the existing item's secret, after the item has already been found.
  fake.fail_next("Item.SetSecret", "org.freedesktop.DBus.Error.Failed", 1);
  auto written = store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"new"})"), {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            "keyring_unavailable: Platform secure storage failure: DBus error: org.freedesktop.DBus.Error.Failed: "
            "injected failure");
  EXPECT_EQ(token_of("session"), "old");
  // The only fetch is the one from the first read. The failed write neither put "new" into the
  // cache nor dropped "old" from it.
  EXPECT_EQ(fake.count("Item.GetSecret"), 1U);
}

TEST_F(SecretStoreTest, UnreadableRecordIsNotCached) {
  add("session", R"({"meta":{},"meta":{},"credential":{"kind":"bearer","token":"t"}})");
  // Column 17 is the closing quote of the second "meta": the first field and its comma fill
  // columns 1 to 11, and the repeated name with its quotes fills 12 to 17.
  EXPECT_EQ(token_of("session"), "error: duplicate field `meta` at line 1 column 17");
  EXPECT_EQ(token_of("session"), "error: duplicate field `meta` at line 1 column 17");
  // Two fetches for two failed reads: the error was not kept, so a record repaired in the keyring
  // would be seen by the next read.
  EXPECT_EQ(fake.count("Item.GetSecret"), 2U);
  // The raw text still reads.
  EXPECT_EQ(store.read_secret_text("session").value().value_or("<absent>"),
            R"({"meta":{},"meta":{},"credential":{"kind":"bearer","token":"t"}})");
}

TEST_F(SecretStoreTest, SessionTokenIsAbsentUnlessANonEmptyText) {
  struct Case {
    std::string record;
    std::optional<std::string> token;
  };
  // An empty token, a number, a missing token and a credential that is plain text all give an
  // absent token, not an error, so a caller sees them as if there were no session.
  const Case cases[] = {
      {R"({"meta":{},"credential":{"kind":"bearer","token":"abc"}})", "abc"},
      {R"({"meta":{},"credential":{"kind":"bearer","token":""}})", std::nullopt},
      {R"({"meta":{},"credential":{"kind":"bearer","token":7}})", std::nullopt},
      {R"({"meta":{},"credential":{"kind":"bearer"}})", std::nullopt},
      {R"({"meta":{},"credential":"abc"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // Each record needs a store of its own. A shared one would answer the later cases from the
    // cache entry of the first.
    TestBus own_bus;
    FakeSecretService own_fake(own_bus);
    KeychainClient own_client(own_bus.address());
    SecretStore own_store(own_client);
    own_fake.add_item("default", "s", address_of("session"), test_bytes(c.record));
    EXPECT_EQ(own_store.read_session_secret().value(), c.token);
  }
}

TEST_F(SecretStoreTest, DeleteRemovesTheItemAndCachesAbsent) {
  add("session", record_of("s"));
  EXPECT_EQ(token_of("session"), "s");
  // The secret is cached at this point, so the delete has to replace that entry as well as remove
  // the item; otherwise the next read would still answer "s".
  ASSERT_TRUE(store.delete_secret("session").has_value());
  EXPECT_TRUE(fake.find_items({{"username", "session"}}).empty());
  EXPECT_EQ(token_of("session"), "absent");
  // Deleting what is not there succeeds.
  ASSERT_TRUE(store.delete_secret("session").has_value());
}

TEST_F(SecretStoreTest, LegacyAiKeyMovesWithoutOverwritingTheAccountsOwn) {
  // Nothing to move.
  EXPECT_EQ(store.move_legacy_ai_secret("acc").value(), false);

  // The account has its own key: the old one is dropped, the account's stays.
  const std::string old_text = record_of("old-key");
  // The plain user name "ai", without a colon and account, is the old place of the key.
  add("ai", old_text);
  add("ai:acc", record_of("own-key"));
  store.set_account("acc");
  EXPECT_EQ(token_of("ai"), "own-key");
  // True means that an old item was found and dealt with, even though nothing was copied here.
  // With no old item the result was false.
  EXPECT_EQ(store.move_legacy_ai_secret("acc").value(), true);
  EXPECT_TRUE(fake.find_items({{"username", "ai"}}).empty());
  const auto own = fake.find_items({{"username", "ai:acc"}});
  ASSERT_EQ(own.size(), 1U);
  EXPECT_EQ(fake.describe_item(own[0]).secret, test_bytes(record_of("own-key")));
  EXPECT_EQ(token_of("ai"), "own-key");

  // No key of its own: the old text moves unchanged, byte for byte.
  const std::string odd_text = "  not even JSON ";
  add("ai", odd_text);
  // The store's current account is still "acc". The target comes from the argument, so the key
  // lands under "ai:other".
  EXPECT_EQ(store.move_legacy_ai_secret("other").value(), true);
  EXPECT_TRUE(fake.find_items({{"username", "ai"}}).empty());
  const auto moved = fake.find_items({{"username", "ai:other"}});
  ASSERT_EQ(moved.size(), 1U);
  EXPECT_EQ(fake.describe_item(moved[0]).secret, test_bytes(odd_text));
}

TEST_F(SecretStoreTest, LegacyMoveForgetsTheCachedTarget) {
  store.set_account("acc");
  // Puts "absent" for "ai:acc" into the cache, which is the stale entry this test is about.
  EXPECT_EQ(token_of("ai"), "absent");
  add("ai", record_of("old-key"));
  EXPECT_EQ(store.move_legacy_ai_secret("acc").value(), true);
  // The move wrote to "ai:acc". Had the cached entry survived, this read would still say "absent"
  // until the account was set again.
  EXPECT_EQ(token_of("ai"), "old-key");
}

}  // namespace
}  // namespace zelto::secrets
