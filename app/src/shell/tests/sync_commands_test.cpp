// The thin commands answered inside the dispatch: the telemetry screens and error
// screens, the telemetry status, the debug refusals, the context and the status records
// of parts that did not start.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "app/src/shell/telemetry_commands.hpp"
#include "app/src/shell/tests/support/dispatch_harness.hpp"
#include "app/src/telemetry/analytics.hpp"

namespace zelto::shell {
namespace {

using testing::DispatchHarness;

/// Stands in for the telemetry client's capture: keeps each event as "name key=value".
class RecordingCapture final : public telemetry::AnalyticsCapture {
 public:
  // Flattens an event to one line so a test can compare whole lists of strings: the name
  // screen_opened with the property screen set to "later" becomes "screen_opened screen=later".
  // Properties keep the order they were passed in.
  void capture_event(std::string_view name, std::vector<telemetry::EventProperty> properties) noexcept override {
    std::string line(name);
    for (const auto& property : properties) {
      line += " " + property.name + "=";
      // A value that is not a string leaves nothing after the equals sign, so a property that
      // changed its type shows up as a mismatch.
      if (const auto* text = std::get_if<std::string>(&property.value)) line += *text;
    }
    events.push_back(std::move(line));
  }
  std::vector<std::string> events;
};

/// The telemetry hooks' state, active as when the client runs.
std::shared_ptr<TelemetryState> active_state() {
  auto state = std::make_shared<TelemetryState>();
  // A default-constructed state reports itself inactive, as the status test shows, so the flag has
  // to be raised by hand.
  state->active = true;
  return state;
}

// Builds the harness's form of an error whose body is a plain string. The text goes between the
// quotes unescaped, so it must hold no quote or backslash.
std::string message(std::string_view text) { return "error \"" + std::string(text) + "\""; }

// Puts the recording capture behind a real analytics client and registers that client and the
// telemetry state with the harness. The fixture keeps its own shared pointers, so a test reads the
// same objects the commands change.
class TelemetryCommandsTest : public ::testing::Test {
 protected:
  TelemetryCommandsTest() {
    // The member initialisers below have all run before this body, so the capture exists here.
    // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(analytics_->set(capture_));
    harness_.states->manage(analytics_);
    harness_.states->manage(state_);
  }

  // Serialising the arguments instead of pasting text keeps any name valid JSON, so an odd one is
  // judged by the command and not by the parser.
  std::string screen(std::string_view name, bool shown) {
    boost::json::object args;
    args.emplace("screen", name);
    args.emplace("shown", shown);
    return harness_.answer("telemetry_screen", boost::json::serialize(args));
  }

  std::string error_shown(std::string_view code) {
    boost::json::object args;
    args.emplace("code", code);
    return harness_.answer("telemetry_error_shown", boost::json::serialize(args));
  }

  DispatchHarness harness_;
  std::shared_ptr<RecordingCapture> capture_ = std::make_shared<RecordingCapture>();
  std::shared_ptr<telemetry::AnalyticsClient> analytics_ = std::make_shared<telemetry::AnalyticsClient>();
  std::shared_ptr<TelemetryState> state_ = active_state();

  // Empty until a screen has been kept, which lets a test tell "no screen yet" from a screen name.
  std::optional<std::string> current() { return state_->context->snapshot().screen; }
};

TEST_F(TelemetryCommandsTest, AScreenNameOfThePagesAlphabetIsReportedAndKeptAnyOtherChangesNothing) {
  // Together the three names cover lower-case letters, a dot, a hyphen, an underscore and a digit.
  for (const std::string_view name : {"onboarding", "kl.view", "sign-in_2"}) {
    EXPECT_EQ(screen(name, true), "ok null") << name;
    EXPECT_EQ(current(), std::string(name));
  }
  // One character over the longest accepted name; the 64-character name further down is the other
  // side of the limit. The remaining refusals are for an empty name, a space, a colon and a
  // capital letter.
  const std::string long_name(65, 'a');
  for (const std::string_view name : {std::string_view(""), std::string_view(long_name), std::string_view("a b"),
                                      std::string_view("a:b"), std::string_view("Onboarding")}) {
    EXPECT_EQ(screen(name, true), message(kScreenNameRefusal)) << name;
  }
  // Sent as not shown, so it proves the length limit and replaces the kept screen without adding a
  // fourth event to the list below.
  EXPECT_EQ(screen(std::string(64, 'a'), false), "ok null");
  EXPECT_EQ(capture_->events, (std::vector<std::string>{"screen_opened screen=onboarding",
                                                        "screen_opened screen=kl.view",
                                                        "screen_opened screen=sign-in_2"}));
  EXPECT_EQ(current(), std::string(64, 'a'));
}

TEST_F(TelemetryCommandsTest, AScreenNotShownIsKeptButNotReportedAndTheContextKeepsTheJob) {
  // The pair is given as job first, then "reading", while the snapshot below lists "reading"
  // first. Setting a screen must leave both untouched.
  state_->context->set_job_context(std::pair<std::string, std::string>("gmail:schedule", "reading"));
  EXPECT_EQ(screen("settings", false), "ok null");
  EXPECT_EQ(state_->context->snapshot(), (telemetry::TelemetryContext::Snapshot{
                                              "reading", "gmail:schedule", "settings"}));
  EXPECT_EQ(screen("later", true), "ok null");
  EXPECT_EQ(current(), "later");
  EXPECT_EQ(capture_->events, (std::vector<std::string>{"screen_opened screen=later"}));
}

TEST_F(TelemetryCommandsTest, AnErrorScreenNeedsAKlCodeOfTheClientsAlphabet) {
  EXPECT_EQ(error_shown("kl.x"), "ok null");
  EXPECT_EQ(error_shown("kl.did-not:open_2"), "ok null");
  // The prefix's 3 characters plus 62 make 65, which is refused even though every character is
  // allowed.
  const std::string long_code = "kl." + std::string(62, 'x');
  // The other refusals are a bare prefix with nothing after it, a colon in place of the dot,
  // capitals, an empty code, and the prefix anywhere but at the start. A colon later in the code
  // is fine, unlike in a screen name.
  for (const std::string_view code : {std::string_view("kl."), std::string_view("kl:x"), std::string_view("KL.x"),
                                      std::string_view(long_code), std::string_view(""), std::string_view("x.kl.y")}) {
    EXPECT_EQ(error_shown(code), message(kErrorCodeRefusal)) << code;
  }
  EXPECT_EQ(capture_->events,
            (std::vector<std::string>{"error_shown code=kl.x", "error_shown code=kl.did-not:open_2"}));
  // Reporting an error screen must not count as moving to another screen.
  EXPECT_EQ(current(), std::nullopt);
}

TEST_F(TelemetryCommandsTest, TheStatusHasTheActiveFlagAndNeverTestHooks) {
  EXPECT_EQ(harness_.answer("telemetry_status"), R"(ok {"active":true,"testHooks":false})");
  const TelemetryState off;
  EXPECT_EQ(boost::json::serialize(telemetry_status_body(off)), R"({"active":false,"testHooks":false})");
}

TEST(SyncCommands, WithoutTheTelemetryStateTheScreenCommandsAnswerSoAndTheErrorScreenStillWorks) {
  DispatchHarness harness;
  // The expected text names the missing state by its full type name, so renaming or moving that
  // type changes this answer.
  const std::string missing = message(webshell::state_not_managed_text("zelto::telemetry::TelemetryState"));
  EXPECT_EQ(harness.answer("telemetry_status"), missing);
  EXPECT_EQ(harness.answer("telemetry_screen", R"({"screen":"a","shown":true})"), missing);
  EXPECT_EQ(harness.answer("telemetry_error_shown", R"({"code":"kl.x"})"), "ok null");
}

TEST(SyncCommands, EachDebugCommandRefusesOnEveryCall) {
  DispatchHarness harness;
  for (const std::string_view name : {"debug_flush_analytics", "debug_force_panic", "debug_force_segfault"}) {
    // The second call shows that the refusal does not wear off or depend on an earlier call.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(harness.answer(name), message(std::string(name) + " works in development builds only")) << name;
    }
  }
}

TEST(SyncCommands, TheContextIsProductionForTheProductionIdentifierInAnyCase) {
  struct Case {
    std::string_view identifier;
    std::string_view answer;
  };
  // The whole identifier is compared, ignoring case: the capitalised one is production, while the
  // same name with ".dev" added is own data, so a prefix match would fail the second case.
  const Case cases[] = {
      {"WORKS.QUENTH.ZELTO",
       R"(ok {"kind":"production","label":"production","access":null,"as_of_iso":null,"sim":null,"seat":null,)"
       R"("owner":null,"story_start_iso":null})"},
      {"works.quenth.zelto.dev",
       R"(ok {"kind":"own","label":"own data","access":null,"as_of_iso":null,"sim":null,"seat":null,)"
       R"("owner":null,"story_start_iso":null})"},
  };
  for (const Case& c : cases) {
    DispatchHarness harness;
    harness.host.identifier = c.identifier;
    EXPECT_EQ(harness.answer("context_get"), c.answer) << c.identifier;
  }
}

TEST(SyncCommands, PartsThatNeverStartedAnswerTheirStatus) {
  DispatchHarness harness;
  // The two parts differ on purpose in this test: the channel answers with an ordinary "not
  // connected" status, while the sources answer with a structured error.
  EXPECT_EQ(harness.answer("channel_status"), R"(ok {"connected":false})");
  EXPECT_EQ(harness.answer("sources_state"),
            R"(error {"kind":"not-available-in-context","what":"the connector layer","context":"",)"
            R"("message":"the connector layer did not start: see the app log."})");
}

}  // namespace
}  // namespace zelto::shell
