// The reading interface over a store of its own answers what the store answers.

#include "app/src/secrets/secret_reader.hpp"

#include <gtest/gtest.h>

#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"

namespace zelto::secrets {
namespace {

using testing::FakeSecretService;
using testing::TestBus;
using testing::test_bytes;

// Fills the fake keyring with a session record and one account's AI key, then reads both through
// the reader made from a store. The reader has to follow the store's account, its session token
// rule and its error texts.
TEST(SecretReader, AStoreReaderAnswersTheStoresSecretsAndSession) {
  TestBus bus;
  FakeSecretService fake{bus};
  KeychainClient client{bus.address()};
  SecretStore store{client};
  const auto add = [&](const std::string& user, std::string_view text) {
    fake.add_item("default", user,
                  {{"target", "default"}, {"service", "works.quenth.zelto"}, {"username", user}}, test_bytes(text));
  };
  add("session", R"({"meta":{},"credential":{"kind":"bearer","token":"s3ss"}})");
  add("ai:a", R"({"meta":{"provider":"company"},"credential":{"kind":"bearer","token":"k"}})");
  // Needed before reading "ai": the account turns that name into the user name "ai:a" used above.
  store.set_account("a");

  auto reader = store_secret_reader(store);
  auto ai = reader->read_secret("ai");
  ASSERT_TRUE(ai.has_value() && ai->has_value());
  EXPECT_EQ((*ai)->meta, (SecretMeta{{"provider", "company"}}));
  EXPECT_EQ(reader->read_session_secret().value(), std::optional<std::string>("s3ss"));
  // No "ai_probe:a" item exists, so the answer is a success holding nothing, not an error.
  EXPECT_FALSE(reader->read_secret("ai_probe")->has_value());
  EXPECT_EQ(reader->read_secret("AI").error(), "unknown secret name AI");
}

}  // namespace
}  // namespace zelto::secrets
