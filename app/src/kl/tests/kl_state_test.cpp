// The holder's slot, its poisoning, the holder lookups of commands and agents, setup, and
// where an open finds its AI key.

#include "app/src/kl/kl_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/src/kl/ai_key.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/secrets/tests/support/memory_secrets.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::kl {
namespace {

using secrets::testing::MemorySecrets;
using zelto::testing::ScopedEnv;

std::string json_of(const KlError& error) { return ovik_kl::js::compact_json_text(kl_error_json(error)); }

std::string slot_command_answer(const KlApp& app) {
  auto engine = kl_engine_for_command(app);
  return engine ? "engine" : json_of(engine.error());
}

// A holder with no relay settings and an in-memory secret store. No account is opened, so the
// tests can move the slot by hand.
std::shared_ptr<KlState> bare_state() {
  KlSeams seams;
  seams.secrets = std::make_shared<MemorySecrets>();
  return std::make_shared<KlState>(std::nullopt, std::move(seams));
}

secrets::StoredSecret ai_secret(boost::json::value credential, secrets::SecretMeta meta = {}) {
  return secrets::StoredSecret{std::move(meta), std::move(credential)};
}

// Walks one holder through no account, opening, failed, open and back. After each change it checks
// what commands and agents are told, since both read the same slot.
TEST(KlSlot, EachStateAnswersItsRecordAndReplacingAnOpenSlotHandsTheEngineBack) {
  KlApp app{bare_state(), nullptr, nullptr};
  KlState& state = *app.state;
  EXPECT_EQ(slot_command_answer(app), R"({"kind":"did-not-open","message":"Nobody is signed in."})");
  ASSERT_TRUE(kl_set_slot(state, KlSlot::opening()).has_value());
  EXPECT_EQ(slot_command_answer(app), R"({"kind":"starting","message":"the knowledge layer is still opening"})");
  // The flag is true only for Opening in this walk; a failed slot gives false, because asking
  // again would not help an agent there.
  EXPECT_EQ(kl_engine_for_agent(app).error(), (KlAgentUnavailable{true, "the knowledge layer is still opening"}));
  ASSERT_TRUE(kl_replace_slot(state, KlSlot::failed("the disk is gone")).has_value());
  EXPECT_EQ(slot_command_answer(app), R"({"kind":"did-not-open","message":"the disk is gone"})");
  EXPECT_EQ(kl_engine_for_agent(app).error(), (KlAgentUnavailable{false, "the disk is gone"}));
  EXPECT_EQ(kl_unavailable_text(kl_engine(state).error()), "the disk is gone");

  ovik_kl::engine::testing::TestEngine opened;
  // Setting a slot returns the engine that the previous slot held. Success with a null pointer is
  // the normal answer when there was none, so callers must check the pointer as well as the
  // result.
  auto failed_text = kl_set_slot(state, KlSlot::open(opened.engine));
  ASSERT_TRUE(failed_text.has_value());
  EXPECT_EQ(*failed_text, nullptr) << "a Failed slot holds no engine";
  EXPECT_EQ(kl_engine(state).value(), opened.engine);
  EXPECT_EQ(kl_engine_for_agent(app).value(), opened.engine);
  EXPECT_EQ(slot_command_answer(app), "engine");
  // The engine comes back to the caller instead of being dropped inside the slot, so whoever
  // closes the layer can still stop it.
  auto taken = kl_set_slot(state, KlSlot::no_account());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, opened.engine);
  EXPECT_EQ(kl_unavailable_text(kl_engine(state).error()), "Nobody is signed in.");
}

TEST(KlSlot, APoisonedSlotTurnsEveryLaterUseIntoTheLostHoldText) {
  KlApp app{bare_state(), nullptr, nullptr};
  KlState& state = *app.state;
  // The writer changes the slot and then throws, which leaves a half-finished "opening" behind.
  // The exception still reaches the caller, but from then on the slot may not be read as if that
  // value were good.
  EXPECT_THROW((void)state.write_slot([](KlSlot& slot) {
    slot = KlSlot::opening();
    throw std::runtime_error("a writer died half-way");
  }),
               std::runtime_error);
  const std::string lost =
      R"({"kind":"did-not-open","message":"Zelto lost its hold on your knowledge layer. Quit Zelto and open it again."})";
  // Asked twice, because reading must not clear the poisoning.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(slot_command_answer(app), lost);
  // Writers are refused as well, so a new state cannot cover up the broken one. The last check of
  // this test confirms that neither call repaired the slot.
  EXPECT_EQ(kl_set_slot(state, KlSlot::no_account()).error(), std::string(kKlHolderLostMessage));
  EXPECT_EQ(kl_replace_slot(state, KlSlot::failed("x")).error(), std::string(kKlHolderLostMessage));
  EXPECT_EQ(kl_engine_for_agent(app).error(), (KlAgentUnavailable{false, std::string(kKlHolderLostMessage)}));
  EXPECT_EQ(slot_command_answer(app), lost);
}

// An app without a holder differs from a holder without an account: the text speaks of a folder
// that could not be found, not of signing in.
TEST(KlSlot, WithoutAHolderEveryLookupAnswersTheCouldNotFindText) {
  const KlApp app{};
  EXPECT_EQ(
      slot_command_answer(app),
      R"({"kind":"did-not-open","message":"Zelto could not find the folder for your knowledge layer. See the app log."})");
  // -32603 is the JSON-RPC code for an internal error, so a tool client does not take this for a
  // mistake in its own request.
  EXPECT_EQ(kl_error_mcp_code(kl_engine_for_command(app).error().kind()), -32603);
  EXPECT_EQ(kl_engine_for_agent(app).error(), (KlAgentUnavailable{false, std::string(kKlNoHolderMessage)}));
  EXPECT_EQ(kl_state_handle(app).error(), std::string(kKlNoHolderMessage));
}

TEST(KlPrepare, BuildsAnEmptyHolderWithRelaySettingsOnlyWhenACloudAddressIsKnown) {
  ovik_kl::testing::LogCapture log(kKlLogTarget);
  KlSeams seams;
  seams.secrets = std::make_shared<MemorySecrets>();
  {
    ScopedEnv cloud("CLOUD_AUTH_URL", "");
    KlApp app;
    kl_prepare(app, std::nullopt, seams);
    ASSERT_TRUE(app.state);
    EXPECT_FALSE(app.state->relay_settings().has_value());
    EXPECT_EQ(app.state->generation(), 0u);
    EXPECT_EQ(slot_command_answer(app), R"({"kind":"did-not-open","message":"Nobody is signed in."})");
    // Preparing the same app again takes effect: the address given now shows up in the relay
    // settings, which had been absent.
    kl_prepare(app, "https://gate.quenth.works", seams);
    ASSERT_TRUE(app.state->relay_settings().has_value());
    EXPECT_EQ(app.state->relay_settings()->cloud_address, "https://gate.quenth.works");
  }
  {
    // With both a variable and an argument present, the variable wins, so a local server can stand
    // in for the given address.
    ScopedEnv cloud("CLOUD_AUTH_URL", "http://127.0.0.1:9");
    KlApp app;
    kl_prepare(app, "https://gate.quenth.works", seams);
    EXPECT_EQ(app.state->relay_settings()->cloud_address, "http://127.0.0.1:9");
  }
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().text, "knowledge layer: no account is open; the ledger opens at sign-in");
}

TEST(AiKey, TheKeyAndTheProviderComeOnlyFromTheSecretAi) {
  MemorySecrets secrets;
  // No credential name is a valid request for a keyless open. The read count of 0 proves that the
  // secret store, and with it a possible keyring prompt, is not touched.
  EXPECT_EQ(read_ai_key(secrets, std::nullopt).value(), std::optional<std::string>());
  EXPECT_EQ(secrets.reads(), 0u);
  EXPECT_EQ(read_ai_key(secrets, "x").error(),
            R"(unsupported_credential: the model key may only come from "ai", not "x")");
  // The name is quoted as JSON in the message, so a quote inside it is escaped: a"b is shown as
  // "a\"b".
  EXPECT_EQ(stored_ai_provider(secrets, "a\"b").error(),
            R"(unsupported_credential: the model service may only come from "ai", not "a\"b")");
  EXPECT_EQ(read_ai_key(secrets, "ai").value(), std::optional<std::string>());

  // A token that is not a string counts as no key, the same as a missing secret; neither is an
  // error.
  secrets.put("ai", ai_secret(boost::json::object{{"kind", "bearer"}, {"token", 7}}));
  EXPECT_EQ(read_ai_key(secrets, "ai").value(), std::optional<std::string>());
  secrets.put("ai", ai_secret(boost::json::object{{"kind", "bearer"}, {"token", "sk-1"}}));
  EXPECT_EQ(read_ai_key(secrets, "ai").value(), std::optional<std::string>("sk-1"));
  // A key without a stored provider record opens keyless.
  EXPECT_EQ(stored_ai_provider(secrets, "ai").value(), std::optional<StoredAiProvider>());
  EXPECT_EQ(kl_model_for_open(secrets, "ai", std::nullopt).value(), nullptr);

  // The endpoint has no scheme and the credential has no "kind", yet a model is built.
  // "openai_compatible" names the stored provider, while the model reports itself as "openai".
  secrets.put("ai", ai_secret(boost::json::object{{"token", "sk-1"}},
                              {{"provider", "openai_compatible"}, {"endpoint", "localhost:1"}, {"model", "m"}}));
  auto model = kl_model_for_open(secrets, "ai", std::nullopt);
  // Both parts are needed: a null model inside a good result means keyless, and dereferencing it
  // below would crash.
  ASSERT_TRUE(model.has_value() && *model);
  EXPECT_EQ((*model)->name(), "openai");

  // The store's raw text passes through unchanged. keyring_error_text later turns it into advice
  // for the user, and leaves a text without the keyring code as it is.
  secrets.fail("ai", "keyring_unavailable: no Secret Service");
  EXPECT_EQ(kl_model_for_open(secrets, "ai", std::nullopt).error(), "keyring_unavailable: no Secret Service");
  EXPECT_EQ(keyring_error_text("keyring_unavailable: no Secret Service"),
            "Zelto could not read your AI key, because your keyring is not available. Install or unlock a keyring, "
            "then open Zelto again.");
  EXPECT_EQ(keyring_error_text("Nobody is signed in."), "Nobody is signed in.");
}

}  // namespace
}  // namespace zelto::kl
