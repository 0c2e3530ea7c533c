// The error and result JSON the page receives through the dispatch, byte for byte.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/src/account/account_switch.hpp"
#include "app/src/context/availability.hpp"
#include "app/src/context/command_error.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/shell/command_bodies.hpp"
#include "app/src/shell/tests/support/dispatch_harness.hpp"

namespace zelto::shell {
namespace {

using testing::DispatchHarness;

/// A store that holds one secret, "ai", stored without metadata.
class OneSecretReader final : public secrets::SecretReader {
 public:
  // An unknown name gives an empty optional, which is a successful read that found nothing; the
  // unexpected branch is for a store that fails, and this one never does.
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view name) override {
    if (name != "ai") return std::optional<secrets::StoredSecret>();
    return secrets::StoredSecret{{}, boost::json::value("sk-test")};
  }
  // No session secret, again as a successful read and not as an error.
  std::expected<std::optional<std::string>, std::string> read_session_secret() override { return std::nullopt; }
};

TEST(CommandErrors, ThePartsRefusalsAndAMessageReachThePageInTheirShapes) {
  DispatchHarness harness;
  LaterCommandBodies bodies = later_command_bodies();
  // Replaces one body and leaves the rest as later_command_bodies() made them, so the other
  // answers below come from the program's own bodies. "own data" must turn up twice in the answer:
  // as the context field and inside the message.
  bodies.updater_state = [](const CommandHost&) -> CommandResult {
    return std::unexpected(context::CommandError(context::not_available_error(context::OptionalPart::updater, "own data")));
  };
  harness.states->manage(std::make_shared<LaterCommandBodies>(std::move(bodies)));

  EXPECT_EQ(harness.answer("updater_state"),
            R"(error {"kind":"not-available-in-context","what":"the updater","context":"own data",)"
            R"("message":"the updater is not available in this context (own data)."})");
  // The connector layer was never set up: its stand-in answers that it did not start.
  EXPECT_EQ(harness.answer("sources_state"),
            R"(error {"kind":"not-available-in-context","what":"the connector layer","context":"",)"
            R"("message":"the connector layer did not start: see the app log."})");
  EXPECT_EQ(harness.answer("debug_force_panic"), R"(error "debug_force_panic works in development builds only")");
  // The harness's invocation carries no window, and that is refused in the same form as a bad
  // argument.
  EXPECT_EQ(harness.answer("debug_kill_webview"),
            R"(error "invalid args `window` for command `debug_kill_webview`: the invocation has no calling window")");
  // No push channel is managed here, yet the page gets a plain false and not an error.
  EXPECT_EQ(harness.answer("channel_status"), R"(ok {"connected":false})");
}

TEST(CommandErrors, TheAccountCommandsAnswerTheirRecords) {
  DispatchHarness harness;
  auto account = std::make_shared<account::AccountApp>();
  account->secrets = std::make_shared<OneSecretReader>();
  harness.states->manage(account);

  // The answer says only whether a secret exists; the stored value "sk-test" does not appear in
  // it.
  EXPECT_EQ(harness.answer("secret_status", R"({"name":"ai"})"), R"(ok {"configured":true})");
  EXPECT_EQ(harness.answer("secret_status", R"({"name":"session"})"), R"(ok {"configured":false})");
  // A number is refused while the arguments are taken; it is not turned into the name "7".
  EXPECT_EQ(harness.answer("secret_status", R"({"name":7})"),
            R"(error "invalid args `name` for command `secret_status`: expected a text")");
  // No account record: nobody is known, and the answer is null rather than an object.
  EXPECT_EQ(harness.answer("account_ready"), "ok null");
  EXPECT_EQ(harness.answer("account_data_exists"), "ok false");
}

TEST(CommandErrors, TheContextAndTheBuildsRecords) {
  DispatchHarness harness;
  EXPECT_EQ(harness.answer("context_get"),
            R"(ok {"kind":"own","label":"own data","access":null,"as_of_iso":null,"sim":null,"seat":null,)"
            R"("owner":null,"story_start_iso":null})");
  // Only the identifier changes, on the same harness, and the kind goes from own to production:
  // the context is worked out from the host at each call.
  harness.host.identifier = "Works.Quenth.ZELTO";
  EXPECT_EQ(harness.answer("context_get"),
            R"(ok {"kind":"production","label":"production","access":null,"as_of_iso":null,"sim":null,)"
            R"("seat":null,"owner":null,"story_start_iso":null})");
  // The build is a text, "19" in quotes, and not a number; a page that compares it must expect
  // that.
  EXPECT_EQ(harness.answer("get_app_version"), R"(ok {"version":"0.6.2","build":"19"})");
  // No resource file and no environment: no address, no topic, the built-in look-back.
  EXPECT_EQ(harness.answer("get_app_config"), R"(ok {"cloudAuthUrl":null,"pushTopic":null,"ingestLookbackDays":7})");
}

TEST(CommandErrors, WithoutAContextRecordEveryPartIsAvailable) {
  // The loop casts 0 up to kOptionalPartCount - 1 to the enum, so it covers the parts only while
  // their values run from 0 without gaps. The part's number is printed when one fails.
  for (std::size_t part = 0; part < world::kOptionalPartCount; ++part) {
    EXPECT_TRUE(context::check_available(nullptr, static_cast<context::OptionalPart>(part)).has_value()) << part;
  }
}

}  // namespace
}  // namespace zelto::shell
