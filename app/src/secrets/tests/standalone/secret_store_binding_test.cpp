// The process-wide store's binding, in a process of its own: a probe before the binding
// leaves the store unused, binding again with the same name succeeds and another name
// is refused; the bound store then reads and writes under its name, and a probe leaves
// its cache alone.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/src/secrets/keyring_state.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"

namespace zelto::secrets {
namespace {

TEST(ProcessSecretStore, BindsOnceAndServesUnderItsName) {
  testing::TestBus bus;
  testing::FakeSecretService fake(bus);

  // The probe uses neither the entry table nor the cache, so the store is still unused.
  EXPECT_EQ(secret_store_service_name(), "works.quenth.zelto");
  EXPECT_EQ(keyring_probe(), KeyringState::available);
  ASSERT_TRUE(bind_secret_store("works.quenth.zelto").has_value());
  ASSERT_TRUE(bind_secret_store("works.quenth.zelto").has_value());
  EXPECT_EQ(bind_secret_store("works.quenth.zelto.dev").error(),
            "the secret store is already bound to works.quenth.zelto");

  EXPECT_EQ(read_secret("AI").error(), "unknown secret name AI");
  // Nobody is signed in: no keyring traffic for the account's secrets.
  const std::uint32_t searches = fake.count("Service.SearchItems");
  EXPECT_FALSE(read_secret("ai").value().has_value());
  EXPECT_EQ(write_secret("ai", boost::json::parse(R"({"kind":"bearer","token":"k"})"), {}).error(),
            "Nobody is signed in.");
  EXPECT_EQ(fake.count("Service.SearchItems"), searches);

  ASSERT_TRUE(write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"t"})"),
                           {{"account", "a1"}})
                  .has_value());
  const auto items = fake.find_items({{"service", "works.quenth.zelto"}, {"username", "session"}});
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(read_session_secret().value().value_or("<absent>"), "t");

  set_secret_account("acc");
  EXPECT_FALSE(read_secret("ai").value().has_value());
  const std::uint32_t before_probe = fake.count("Service.SearchItems");
  EXPECT_EQ(keyring_probe(), KeyringState::available);
  const std::uint32_t after_probe = fake.count("Service.SearchItems");
  EXPECT_EQ(after_probe, before_probe + 1);
  // Both are still answered from the cache.
  EXPECT_FALSE(read_secret("ai").value().has_value());
  EXPECT_EQ(read_secret_meta("session").value().value(), (SecretMeta{{"account", "a1"}}));
  EXPECT_EQ(fake.count("Service.SearchItems"), after_probe);
  EXPECT_EQ(fake.count("Item.GetSecret"), 0U);
}

}  // namespace
}  // namespace zelto::secrets
