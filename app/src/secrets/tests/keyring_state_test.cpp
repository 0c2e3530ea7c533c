// The keyring probe against the fake service: the state for each kind of keyring, the
// one warning line of a locked or missing keyring, and what it leaves alone.

#include <gtest/gtest.h>

#include "app/src/secrets/keyring_state.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::secrets {
namespace {

using testing::FakeSecretService;
using testing::TestBus;
using testing::test_bytes;

// Probes a fake Secret Service on a private bus and compares the returned state, the warning text
// and the calls the fake counted. The fixture builds a new bus, fake and client for each test, so
// counters and queued failures do not carry over. A test shapes the fake first, then probes, then
// reads the captured lines. The state alone would not show which step decided it; the reason in
// the warning does.
constexpr const char* kProbeService = "works.quenth.zelto";

// Uses EXPECT so that a line of the wrong level fails the test but still reaches the returned
// list. Comparing that list with a one-element vector therefore also proves that no second line
// was logged.
std::vector<std::string> probe_lines(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, spdlog::level::warn);
    lines.push_back(line.text);
  }
  return lines;
}

class KeyringProbeTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the client goes before the fake and the bus it talks
  // to, and the capture outlives them all. Keep the bus above its two users, which take it or its
  // address when they are built.
  ovik_kl::testing::LogCapture capture{kKeyringStateLogTarget};
  TestBus bus;
  FakeSecretService fake{bus};
  KeychainClient client{bus.address()};
};

TEST_F(KeyringProbeTest, OpenKeyringIsAvailableAndSaysNothing) {
  EXPECT_EQ(probe_keyring(client, kProbeService), KeyringState::available);
  EXPECT_TRUE(probe_lines(capture).empty());
  EXPECT_EQ(keyring_status_json(KeyringState::available), R"({"state":"available"})");
}

TEST_F(KeyringProbeTest, NoDefaultAliasIsLocked) {
  // Only the alias goes; the service still answers. That is why the result is locked and not
  // missing.
  fake.remove_alias("default");
  EXPECT_EQ(probe_keyring(client, kProbeService), KeyringState::locked);
  EXPECT_EQ(probe_lines(capture), std::vector<std::string>{"keyring: Locked (no collection has the default alias)"});
}

TEST_F(KeyringProbeTest, LockedDefaultCollectionIsLockedWithoutARead) {
  fake.set_collection_locked("default", true);
  EXPECT_EQ(probe_keyring(client, kProbeService), KeyringState::locked);
  EXPECT_EQ(probe_lines(capture), std::vector<std::string>{"keyring: Locked (the default collection is locked)"});
  // Neither kind of search ran, so the lock alone decided the state and the probe ended before
  // trying a read.
  EXPECT_EQ(fake.count("Service.SearchItems"), 0U);
  EXPECT_EQ(fake.count("Collection.SearchItems"), 0U);
  EXPECT_EQ(keyring_status_json(KeyringState::locked), R"({"state":"locked"})");
}

TEST_F(KeyringProbeTest, SeveralProbeItemsStillMeanAvailable) {
  // Both items carry this same address, which makes a read ambiguous. An ambiguous answer still
  // comes from an open keyring, so the probe counts it as available and logs nothing.
  const testing::TestAttributes address = {{"target", "default"}, {"service", kProbeService}, {"username", "keyring-probe"}};
  fake.add_item("default", "a", address, test_bytes("x"));
  fake.add_item("default", "b", address, test_bytes("y"));
  EXPECT_EQ(probe_keyring(client, kProbeService), KeyringState::available);
  EXPECT_TRUE(probe_lines(capture).empty());
}

TEST_F(KeyringProbeTest, ReadFailuresAreJudgedByTheirKind) {
  struct Case {
    std::string method;
    std::string error_name;
    KeyringState state;
    std::string line;
  };
  // The error kind picks the state: the same search gives missing for Failed and locked for
  // IsLocked. The failing step picks the wording: Failed on the search says "the read ended",
  // while Failed on ReadAlias says the service "did not answer".
  const Case cases[] = {
      {"Service.SearchItems", "org.freedesktop.DBus.Error.Failed", KeyringState::missing,
       "keyring: Missing (the read ended: Platform secure storage failure: DBus error: "
       "org.freedesktop.DBus.Error.Failed: injected failure)"},
      {"Service.SearchItems", "org.freedesktop.Secret.Error.IsLocked", KeyringState::locked,
       "keyring: Locked (the read ended: Couldn't access platform secure storage: Secret Service: object locked)"},
      {"Service.ReadAlias", "org.freedesktop.DBus.Error.Failed", KeyringState::missing,
       "keyring: Missing (the Secret Service did not answer: Platform secure storage failure: DBus error: "
       "org.freedesktop.DBus.Error.Failed: injected failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.error_name);
    // Each case gets a capture that starts empty, so lines from earlier cases cannot upset the
    // one-line comparison.
    ovik_kl::testing::LogCapture own_capture(kKeyringStateLogTarget);
    // The count of 1 lets the probe use up the failure, leaving nothing queued for the next case.
    fake.fail_next(c.method, c.error_name, 1);
    EXPECT_EQ(probe_keyring(client, kProbeService), c.state);
    EXPECT_EQ(probe_lines(own_capture), std::vector<std::string>{c.line});
  }
}

TEST_F(KeyringProbeTest, NoSecretServiceIsMissing) {
  // This bus runs but has no fake on it, so the failure comes from the absent service and not from
  // an unreachable bus.
  TestBus empty_bus;
  KeychainClient lonely(empty_bus.address());
  ovik_kl::testing::LogCapture own_capture(kKeyringStateLogTarget);
  EXPECT_EQ(probe_keyring(lonely, kProbeService), KeyringState::missing);
  EXPECT_EQ(probe_lines(own_capture),
            std::vector<std::string>{"keyring: Missing (the Secret Service did not answer: Platform secure storage "
                                     "failure: No DBus session or Secret Service provider found)"});
  EXPECT_EQ(keyring_status_json(KeyringState::missing), R"({"state":"missing"})");
}

TEST_F(KeyringProbeTest, ProbeLeavesTheStoresCacheAlone) {
  SecretStore store(client);
  ASSERT_FALSE(store.read_secret("session").value().has_value());
  // The baseline is taken after the first read, which has already searched once and left "absent"
  // in the store's cache.
  const std::uint32_t searches = fake.count("Service.SearchItems");
  EXPECT_EQ(probe_keyring(client, store.service_name()), KeyringState::available);
  const std::uint32_t after_probe = fake.count("Service.SearchItems");
  EXPECT_EQ(after_probe, searches + 1);
  // The probe wrote nothing and the store still answers from its cache.
  EXPECT_TRUE(fake.find_items({{"username", "keyring-probe"}}).empty());
  ASSERT_FALSE(store.read_secret("session").value().has_value());
  // An unchanged count means the second read never reached the keyring. Had the probe cleared the
  // cache, there would be one more search.
  EXPECT_EQ(fake.count("Service.SearchItems"), after_probe);
}

}  // namespace
}  // namespace zelto::secrets
