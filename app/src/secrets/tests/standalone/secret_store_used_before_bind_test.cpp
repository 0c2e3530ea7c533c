// Binding the process-wide store after it made its first keyring entry is refused: the
// entries keep the service name they were made with.

#include <gtest/gtest.h>

#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"

namespace zelto::secrets {
namespace {

TEST(ProcessSecretStore, BindingAfterAReadIsRefused) {
  testing::TestBus bus;
  testing::FakeSecretService fake(bus);
  ASSERT_FALSE(read_secret("session").value().has_value());
  EXPECT_EQ(bind_secret_store("works.quenth.zelto").error(),
            "the secret store was used before it was bound to works.quenth.zelto");
  EXPECT_EQ(secret_store_service_name(), "works.quenth.zelto");
}

}  // namespace
}  // namespace zelto::secrets
