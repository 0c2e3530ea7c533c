// The owner check's warning is written once per process, however often the bus fails
// to say who serves the Secret Service.

#include <gtest/gtest.h>

#include "app/src/secrets/secret_service.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::secrets {
namespace {

TEST(OwnerCheckWarning, IsWrittenOncePerProcess) {
  ovik_kl::testing::LogCapture capture(kSecretServiceLogTarget);
  testing::TestBus bus;
  std::optional<testing::FakeSecretService> fake;
  fake.emplace(bus);
  EXPECT_EQ(secret_service_owner().kind, ServiceOwner::Kind::owner);
  fake.reset();
  EXPECT_EQ(secret_service_owner(), ServiceOwner::no_owner());
  EXPECT_TRUE(capture.lines().empty());

  // The bus goes away: the kept connection fails, then no new one can be opened.
  bus.stop();
  EXPECT_EQ(secret_service_owner(), ServiceOwner::unknown());
  EXPECT_EQ(secret_service_owner(), ServiceOwner::unknown());
  EXPECT_TRUE(read_secret("session").error().starts_with("keyring_unavailable: Platform secure storage failure: "));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text,
            "keyring: the session bus did not say which program serves the Secret Service "
            "(org.freedesktop.DBus.Error.Disconnected); the keychain calls keep their connection");
}

}  // namespace
}  // namespace zelto::secrets
