// The desktop program's telemetry hooks without a running client: the configuration
// decisions of the setup, the upload token against a loopback cloud, the context texts
// and the window tracking.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/telemetry/cloud_token_provider.hpp"
#include "app/src/telemetry/error_reports.hpp"
#include "app/src/telemetry/run_telemetry.hpp"
#include "app/src/telemetry/telemetry_state.hpp"
#include "app/src/telemetry/window_events.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "app/src/telemetry/webview_reload.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/analytics_batcher.hpp"
#include "tellvane/client/src/event_scrub.hpp"
#include "app/src/telemetry/tests/support/named_thread.hpp"
#include "tellvane/client/src/thread_names.hpp"
#include "tellvane/events/event_client.hpp"

namespace zelto::telemetry::hooks_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelto::telemetry::testing::on_named_thread;
using ovik_kl::testing::TempDir;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScopedEnv;

// 32 lowercase hexadecimal digits, the form the setup asks for. The cases below cut or lengthen it
// to get keys that just miss that form.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// ----- Setup decisions ---------------------------------------------------------------

struct SetupRun {
  // Set even when telemetry is off, so callers have a state to ask in either case.
  std::shared_ptr<TelemetryState> state;
  std::vector<ovik_kl::testing::LoggedLine> lines;
  // Empty as long as the setup has not called start_client, which is how a test sees that no
  // client was started.
  std::optional<tellvane::TelemetryOptions> started;
};

struct SetupCase {
  std::string name;
  std::string config;  // gate.config.json
  // No value means the variable is not set, while an empty text means it is set to nothing; the
  // "no cloud URL" case uses the latter and must still count as having none.
  std::optional<std::string> cloud_env;
  bool data_folder = true;
  std::string expected_line;
  spdlog::level::level_enum expected_level = spdlog::level::warn;
};

// Runs telemetry_setup with its outside effects replaced: the configuration is a file in a
// temporary folder, the environment and the plug-in are lambdas, and starting the client just
// keeps the options. The folder is gone when this returns, so results must not depend on the file.
SetupRun run_setup(const std::string& config, std::optional<std::string> cloud_env, bool data_folder,
                   bool holds_client = true,
                   std::optional<std::string> plugin_refusal = std::nullopt) {
  TempDir resources;
  std::ofstream(resources.path() / "gate.config.json") << config;
  SetupRun run;
  TelemetrySetupInputs inputs;
  inputs.resource_folder = resources.path();
  inputs.env = [cloud_env](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "CLOUD_AUTH_URL") return cloud_env;
    return std::nullopt;
  };
  if (data_folder) {
    // The path is merely compared later; the replaced start_client creates nothing there.
    inputs.data_folder = fs::path("/data/zelto");
  } else {
    inputs.data_folder = std::unexpected(std::string("no home folder"));
  }
  // Holds a reference to a local variable, so it may be called during telemetry_setup but not
  // after run_setup has returned.
  inputs.start_client = [&run](tellvane::TelemetryOptions options) {
    run.started = std::move(options);
    return tellvane::TelemetryHandle{};
  };
  // Asked to find out whether the page's reports can be taken; it is separate from starting the
  // client, so a test can have one succeed and the other fail.
  inputs.library_holds_client = [holds_client] { return holds_client; };
  inputs.register_report_plugin = [plugin_refusal]() -> std::expected<void, std::string> {
    if (plugin_refusal) return std::unexpected(*plugin_refusal);
    return {};
  };
  // The capture starts right before the setup and is read right after it, so the lines are those
  // of the setup.
  ovik_kl::testing::LogCapture log(kTelemetryLogTarget);
  run.state = telemetry_setup(std::move(inputs));
  run.lines = log.lines();
  return run;
}

// Pastes the values into the JSON text as they are, so they must not contain quotes or
// backslashes. With cloud set to false the member is left out altogether, not written empty.
std::string config_of(std::string_view url, std::string_view key, bool cloud = true) {
  std::string text = "{";
  if (cloud) text += R"("CLOUD_AUTH_URL":"http://127.0.0.1:1",)";
  text += R"("TELLVANE_URL":")" + std::string(url) + R"(","TELLVANE_PROJECT_KEY":")" + std::string(key) + R"("})";
  return text;
}

// A build without an intake is an ordinary state and is logged as info; the other causes are
// warnings. The case with neither URL nor a good key shows the order: the missing URL is found
// before the form of the key is judged.
TEST(TelemetrySetup, EachConfigurationThatTurnsTelemetryOffSaysWhy) {
  const std::vector<SetupCase> cases = {
      {"refused host", config_of("https://example.org/", kKey), std::nullopt, true,
       "crash reports are off: url_not_allowed: https://example.org/"},
      {"no cloud URL", config_of("http://127.0.0.1:9/", kKey, false), "", true,
       "crash reports are off: this build names no cloud auth URL"},
      {"no data folder", config_of("http://127.0.0.1:9/", kKey), std::nullopt, false,
       "crash reports are off: this run has no app data folder (no home folder)"},
      {"no URL, bad key", config_of("", "NOT-A-KEY"), std::nullopt, true,
       "crash reports are off: this build names no Tellvane intake", spdlog::level::info},
      {"URL not a text", R"({"TELLVANE_URL":null,"TELLVANE_PROJECT_KEY":"0123456789abcdef0123456789abcdef"})",
       std::nullopt, true, "crash reports are off: this build names no Tellvane intake", spdlog::level::info},
      {"empty key", config_of("http://127.0.0.1:9/", ""), std::nullopt, true,
       "crash reports are off: this build names no Tellvane intake", spdlog::level::info},
      {"31 digits", config_of("http://127.0.0.1:9/", kKey.substr(1)), std::nullopt, true,
       "crash reports are off: TELLVANE_PROJECT_KEY is not 32 lowercase hex characters"},
      {"33 digits", config_of("http://127.0.0.1:9/", std::string(kKey) + "0"), std::nullopt, true,
       "crash reports are off: TELLVANE_PROJECT_KEY is not 32 lowercase hex characters"},
      {"upper-case digit", config_of("http://127.0.0.1:9/", "0123456789ABCDEF0123456789abcdef"), std::nullopt,
       true, "crash reports are off: TELLVANE_PROJECT_KEY is not 32 lowercase hex characters"},
  };
  for (const SetupCase& c : cases) {
    const SetupRun run = run_setup(c.config, c.cloud_env, c.data_folder);
    // Stops here when the count is wrong, since the next checks read the first line.
    ASSERT_EQ(run.lines.size(), 1u) << c.name;
    EXPECT_EQ(run.lines[0].text, c.expected_line) << c.name;
    EXPECT_EQ(run.lines[0].level, c.expected_level) << c.name;
    EXPECT_FALSE(run.started) << c.name;
    // Being off still gives a state, with nothing inside it started.
    ASSERT_TRUE(run.state) << c.name;
    EXPECT_FALSE(run.state->active) << c.name;
    EXPECT_FALSE(run.state->token_provider) << c.name;
    EXPECT_FALSE(run.state->handle) << c.name;
  }
}

TEST(TelemetrySetup, TheIntakeComesFromTheConfigurationNeverTheEnvironment) {
  // These are set in the process itself. The env function of run_setup does not answer for them,
  // so they could only be seen by code that reads the environment directly.
  const ScopedEnv url("TELLVANE_URL", "http://127.0.0.1:9/");
  const ScopedEnv key("TELLVANE_PROJECT_KEY", std::string(kKey));
  const SetupRun run = run_setup(config_of("", ""), std::nullopt, true);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].text, "crash reports are off: this build names no Tellvane intake");
  EXPECT_FALSE(run.started);
}

TEST(TelemetrySetup, ALoopbackIntakeStartsTheClientInTheDataFoldersTellvaneFolder) {
  // The environment's cloud wins over the file's.
  const SetupRun run = run_setup(config_of("http://127.0.0.1:9/", kKey), "http://localhost:4000", true);
  // The options are looked at before the state, because without a started client there is nothing
  // to compare.
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(run.lines.empty());
  const tellvane::TelemetryOptions& options = *run.started;
  EXPECT_EQ(options.data_folder, fs::path("/data/zelto/tellvane"));
  EXPECT_EQ(options.intake_url.href(), "http://127.0.0.1:9/");
  EXPECT_EQ(options.project_key, kKey);
  EXPECT_EQ(options.release, "zelto@0.6.2");
  EXPECT_EQ(options.environment, "production");
  EXPECT_EQ(options.session_grace, 120s);
  EXPECT_EQ(options.project_number, 1u);
  EXPECT_EQ(options.in_app_prefixes, (std::vector<std::string>{"app_lib::", "app::", "zelto::", "connectors::",
                                                               "ovik_kl::", "tellvane_client::"}));
  EXPECT_TRUE(options.before_send);
  // The same object and not a copy: a job or screen set on the state later is what the client
  // reads when it reports.
  EXPECT_EQ(options.context_provider.get(), run.state->context.get());
  ASSERT_TRUE(run.state->token_provider);
  // Shared for the same reason, so that a reset through the state also acts on the token the
  // client uses for its uploads.
  EXPECT_EQ(options.token_provider.get(), run.state->token_provider.get());
  EXPECT_EQ(run.state->token_provider->cloud_url(), "http://localhost:4000");
  EXPECT_TRUE(run.state->active);
  EXPECT_TRUE(run.state->handle);
  telemetry_shutdown(*run.state);
  EXPECT_FALSE(run.state->handle);
  // The handle is already gone, and a second shutdown must do nothing.
  telemetry_shutdown(*run.state);
}

TEST(TelemetrySetup, WithoutALibraryClientOrWithARefusedPlugInThePageReportsAreOff) {
  const SetupRun no_client = run_setup(config_of("http://127.0.0.1:9/", kKey), std::nullopt, true, false);
  // The client was started all the same: active speaks of the page's reports, and these need both
  // a client in the library and an accepted plug-in.
  EXPECT_TRUE(no_client.started);
  EXPECT_FALSE(no_client.state->active);
  ASSERT_EQ(no_client.lines.size(), 1u);
  EXPECT_EQ(no_client.lines[0].text, "webview crash reports are off: the Sentry hub holds no client");

  // The text of the refusal is passed through as the end of the logged line.
  const SetupRun refused =
      run_setup(config_of("http://127.0.0.1:9/", kKey), std::nullopt, true, true, "the shell is closing");
  EXPECT_FALSE(refused.state->active);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0].text, "webview crash reports are off: the shell is closing");
}

// ----- Upload token ----------------------------------------------------------------------

class MemorySecrets final : public secrets::SecretReader {
 public:
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view) override {
    return std::nullopt;
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override {
    // The token can be asked for on another thread, as in the reset test, so the read takes the
    // lock.
    const std::lock_guard lock(mutex);
    return session;
  }
  std::mutex mutex;
  std::optional<std::string> session = "s3ss";
};

// Encodes in the URL form of base64 without padding, as the parts of a JWT need it. For "a", which
// is 97, the first six bits are 97 >> 2 = 24, giving Y; the two left over, moved up by four, are
// 16, giving Q, so the result is "YQ".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    // Bits already written stay in the upper part and are masked off by the 63 later. The cast
    // keeps a byte above 127 from being widened as a negative number, which would set those upper
    // bits.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 63]);
    }
  }
  // At the end 0, 2 or 4 bits are left over; they are filled up with zeros on the right to make a
  // last character.
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
  return out;
}

// The last part is a fixed text and not a signature over the other two, so what the tests decide
// on is the payload.
std::string jwt_with(std::string_view payload) {
  return base64url(R"({"alg":"ES256"})") + "." + base64url(payload) + ".c2ln";
}

std::string token_answer(std::string_view jwt) { return R"({"token":")" + std::string(jwt) + R"("})"; }

// A fixed time in seconds, so that an expiry can be written as a distance from it.
constexpr std::uint64_t kNow = 1'800'000'000;

// The server is declared first because the environment and the provider take its address when they
// are built. The provider's clock holds a pointer to this struct, so it must stay where it was
// made.
struct FakeCloud {
  FakeHttpServer server;
  ScopedEnv env{"CLOUD_AUTH_URL", "http://127.0.0.1:" + std::to_string(server.port())};
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::atomic<std::uint64_t> now{kNow};
  CloudTokenProvider provider{server.url(""), CloudTokenSeams{secrets, {}, [this] { return now.load(); }}};
};

TEST(CloudToken, AsksWithTheSessionAndKeepsATokenWhileMoreThanAMinuteIsLeft) {
  FakeCloud cloud;
  // The two tokens sit on either side of the limit: with 61 s left a token is kept, with exactly
  // 60 s it is not.
  const std::string first = jwt_with(R"({"exp":)" + std::to_string(kNow + 61) + "}");
  const std::string second = jwt_with(R"({"exp":)" + std::to_string(kNow + 60) + "}");
  cloud.server.push_answer({.body = token_answer(first)});
  cloud.server.push_answer({.body = token_answer(second)});
  cloud.server.push_answer({.body = token_answer(second)});
  // Four calls make three requests: the second call reuses the first token, and the two after the
  // invalidation both have to ask.
  EXPECT_EQ(cloud.provider.token(), first);
  EXPECT_EQ(cloud.provider.token(), first);  // 61 s left: reused
  EXPECT_EQ(cloud.server.requests().size(), 1u);
  // Drops the kept token but leaves the generation at 0, as checked below; a reset, in contrast,
  // raises it.
  cloud.provider.invalidate();
  // A token with too little time left to be kept is still given to the caller who asked for it.
  EXPECT_EQ(cloud.provider.token(), second);
  EXPECT_EQ(cloud.provider.token(), second);  // 60 s left: fetched again
  EXPECT_EQ(cloud.provider.generation(), 0u);
  const auto requests = cloud.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/auth/token");
    bool bearer = false;
    for (const auto& [name, value] : request.headers) {
      // Header names do not depend on case in HTTP, so both common spellings are accepted.
      if ((name == "authorization" || name == "Authorization") && value == "Bearer s3ss") bearer = true;
    }
    EXPECT_TRUE(bearer);
  }
}

TEST(CloudToken, ATokenWithoutAnUnsignedIntegerExpOrWithoutASessionGivesNothing) {
  FakeCloud cloud;
  // A text, a negative number, a fraction and a missing member: in none of them is there an expiry
  // to go by, so the token is refused although the server answered.
  for (const std::string payload : {R"({"exp":"123"})", R"({"exp":-1})", R"({"exp":1.5})", R"({"sub":"a"})"}) {
    cloud.server.push_answer({.body = token_answer(jwt_with(payload))});
    EXPECT_EQ(cloud.provider.token(), std::nullopt) << payload;
  }
  cloud.server.push_answer({.body = token_answer("not-a-jwt")});
  EXPECT_EQ(cloud.provider.token(), std::nullopt);
  const std::size_t asked = cloud.server.requests().size();
  // Four payloads and the text without JWT parts cost one request each, so a refused token is not
  // kept.
  EXPECT_EQ(asked, 5u);
  cloud.secrets->session.reset();
  EXPECT_EQ(cloud.provider.token(), std::nullopt);
  // The count has not moved: without a session the provider gives up before it asks the server.
  EXPECT_EQ(cloud.server.requests().size(), asked);
}

TEST(CloudToken, AResetDuringTheRequestVoidsItsToken) {
  FakeCloud cloud;
  const std::string jwt = jwt_with(R"({"exp":)" + std::to_string(kNow + 3600) + "}");
  // The delay keeps the answer back long enough for the reset to fall between request and answer.
  cloud.server.push_answer({.body = token_answer(jwt), .delay = 300ms});
  // Starts with a value of its own, so an empty result after the join must have come from the call
  // and not from a thread that wrote nothing.
  std::optional<std::string> answered = "unset";
  std::thread sender([&] { answered = cloud.provider.token(); });
  while (cloud.server.requests().empty()) std::this_thread::sleep_for(1ms);
  // Comes after the server has seen the request. Any earlier, the request could start under the
  // new generation and its token would rightly be kept.
  cloud.provider.reset();
  // The answer is written by the thread, so it may be read only after the join.
  sender.join();
  EXPECT_EQ(answered, std::nullopt);
  EXPECT_EQ(cloud.provider.generation(), 1u);
  // Nothing was kept: the next call asks again and keeps its token.
  cloud.server.push_answer({.body = token_answer(jwt)});
  EXPECT_EQ(cloud.provider.token(), jwt);
  EXPECT_EQ(cloud.server.requests().size(), 2u);
}

TEST(CloudToken, ARefusalWhoseBodyNeverEndsGivesNothingWithoutReadingIt) {
  FakeCloud cloud;
  // The header promises 100000 bytes and a handful follow, so a provider that read the body would
  // be left waiting; the status has to be enough.
  cloud.server.push_answer({.raw = std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100000\r\n\r\n{\"tok")});
  EXPECT_EQ(cloud.provider.token(), std::nullopt);
}

// ----- Context ---------------------------------------------------------------------------

TEST(TelemetryContextTexts, TheJobAndScreenReachTheEventAndABusyLockGivesNone) {
  auto context = std::make_shared<TelemetryContext>();
  context->set_job_context(std::pair<std::string, std::string>("gmail:schedule", "reading"));
  context->set_screen("settings");
  tellvane::ScrubContext scrub;
  // The scrubber gets the context as a provider, the way the client does, so the texts are checked
  // where they end up in the event.
  scrub.install_id = "00000000-0000-4000-8000-000000000000";
  scrub.context_provider = context;
  boost::json::object event{{"event_id", "0123456789abcdef0123456789abcdef"}, {"level", "error"}};
  const auto scrubbed = tellvane::scrub_event(scrub, event);
  ASSERT_TRUE(scrubbed);
  const auto& own = scrubbed->at("contexts").as_object().at("tellvane").as_object();
  EXPECT_EQ(own.at("running_job"), "gmail:schedule");
  EXPECT_EQ(own.at("engine_stage"), "reading");
  EXPECT_EQ(own.at("screen"), "settings");

  // Two flags for two directions: held tells the test that the lock is taken, and release tells
  // the thread to let it go.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    const std::lock_guard lock(context->lock_for_test());
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  // The lock is still held at this point and is released by the next line, so a snapshot that
  // waited for it would hang here. It must come back empty at once instead.
  EXPECT_EQ(context->snapshot(), (TelemetryContext::Snapshot{}));
  release = true;
  holder.join();
  context->set_job_context(std::nullopt);
  // The screen set at the start is still there: the empty snapshot came from the busy lock and did
  // not clear anything.
  EXPECT_EQ(context->snapshot(), (TelemetryContext::Snapshot{std::nullopt, std::nullopt, "settings"}));
}

// ----- Window events ---------------------------------------------------------------------

struct WindowRecord {
  std::vector<std::string> calls;
  // The three functions hold a pointer to this record and write into one list, so the order
  // between events, shows and hides can be checked. The record must outlive the sinks.
  WindowEventSinks sinks() {
    return {[this](AppEvent event) {
              // The name is copied before the event is given away for its properties.
              std::string line(app_event_name(event));
              for (const auto& property : app_event_properties(std::move(event))) {
                // Takes the value as a text and throws for a number, which suits app_opened, the
                // one event expected here.
                line += " " + property.name + "=" + std::get<std::string>(property.value);
              }
              calls.push_back(line);
            },
            [this] { calls.push_back("shown"); }, [this] { calls.push_back("hidden"); }};
  }
};

// Puts together a state read: 3 marks the kind, the next byte is the visibility and the one after
// it the minimised state, with 0 for no, 1 for yes and 2 for unknown. state_read(2, 1) is 3 + 512
// + 65536 = 66051.
constexpr std::uint32_t state_read(std::uint32_t visible, std::uint32_t minimised) {
  return 3 + 256 * visible + 65536 * minimised;
}

TEST(WindowEvents, ShowsHidesFocusAndStateReadsFollowTheTable) {
  {
    TelemetryState state;
    // A start in the background is what makes the source login_item; the second block leaves it
    // unset and gets user.
    state.started_hidden = true;
    WindowRecord record;
    // Show, hide, show. A hide closes the app for this count, so the second show opens it again
    // and gives app_opened once more.
    for (const std::uint32_t event : {0u, 1u, 0u}) telemetry_window_event(state, event, record.sinks());
    EXPECT_EQ(record.calls, (std::vector<std::string>{"app_opened source=login_item", "shown", "hidden",
                                                      "app_opened source=login_item", "shown"}));
  }
  {
    TelemetryState state;
    WindowRecord record;
    telemetry_window_event(state, 2, record.sinks());  // focus lost before any show
    EXPECT_TRUE(record.calls.empty());
    telemetry_window_event(state, 0, record.sinks());
    // State reads report an opening or a hiding but no "shown"; the two of those in the expected
    // list come from the show at the start and the focus at the end.
    telemetry_window_event(state, state_read(1, 0), record.sinks());  // no second app_opened
    telemetry_window_event(state, state_read(2, 0), record.sinks());  // nothing
    telemetry_window_event(state, state_read(2, 1), record.sinks());  // hidden
    telemetry_window_event(state, state_read(1, 2), record.sinks());  // nothing
    // Not visible, with the minimised state unknown, is not enough to count as closed, so the next
    // visible read does not open the app again. Not visible and surely not minimised, two lines
    // on, is.
    telemetry_window_event(state, state_read(0, 2), record.sinks());  // hidden, still open
    telemetry_window_event(state, state_read(1, 0), record.sinks());  // still open: no app_opened
    telemetry_window_event(state, state_read(0, 0), record.sinks());  // hidden, closed
    telemetry_window_event(state, state_read(1, 0), record.sinks());  // opened again
    // Event 2 is a change of focus and the next byte says which way: 256 for gained, while the
    // plain 2 at the top was focus lost.
    telemetry_window_event(state, 2 + 256, record.sinks());           // focused: shown
    EXPECT_EQ(record.calls,
              (std::vector<std::string>{"app_opened source=user", "shown", "hidden", "hidden", "hidden",
                                        "app_opened source=user", "shown"}));
  }
}

// ----- Finished runs ---------------------------------------------------------------------

TEST(FinishedRunRecord, AOneAndAHalfSecondRunIsWrittenAsOnePointFive) {
  runner::SourceState source = runner::SourceState::make("s1");
  source.kind = "gmail";
  FinishedRunMemory memory;
  // The first sight has to come before the run is set, or the run would be taken for an old one
  // and not reported.
  EXPECT_TRUE(finished_run_events({source}, memory).empty());
  runner::RunFact run = runner::RunFact::make("r1", runner::Reason::push, "2025-03-31T05:00:00.000Z");
  run.ended_at = "2025-03-31T05:00:01.500Z";
  run.outcome = runner::Outcome::cancelled;
  source.last = run;
  std::vector<AppEvent> events = finished_run_events({source}, memory);
  // A push run that was cancelled gives sync_finished and no first_build_finished.
  ASSERT_EQ(events.size(), 1u);
  tellvane::AnalyticsEvent record;
  record.name = std::string(app_event_name(events[0]));
  for (auto& property : app_event_properties(std::move(events[0]))) {
    // The record has its own property type, so name and value are moved over one by one.
    record.properties.push_back({std::move(property.name), std::move(property.value)});
  }
  const std::string text = tellvane::analytics_event_record(record, tellvane::BatcherConfig{});
  // Searches for a part of the text, since the record has other members too. It fixes the order of
  // the properties and that the number is written as 1.5.
  EXPECT_NE(text.find(R"("source":"gmail","result":"cancelled","duration_s":1.5)"), std::string::npos) << text;
}

// ----- Event filter ----------------------------------------------------------------------

TEST(EventFilter, EventsOfTheClientsOwnThreadsAreDropped) {
  for (const std::string name : {"tellvane-writer", "tellvane-crashes", "tellvane-sessions"}) {
    // Starts as true, the opposite of what is expected, so a body that did not run would fail the
    // check; the batcher case below starts as false for the same reason.
    bool kept = true;
    on_named_thread(name, [&] { kept = telemetry_event_filter(boost::json::object{{"level", "error"}}).has_value(); });
    EXPECT_FALSE(kept) << name;
  }
  bool kept = false;
  // The batcher's thread is one of the client's names too, but its events pass.
  on_named_thread("tellvane-batcher", [&] { kept = telemetry_event_filter(boost::json::object{}).has_value(); });
  EXPECT_TRUE(kept);
}

TEST(EventFilter, ASecondFatalErrorOfTheSameThreadIsDroppedOnlyThere) {
  const boost::json::object first = tellvane::events::fatal_error_event("std::runtime_error", "boom");
  const boost::json::object second =
      tellvane::events::fatal_error_event("std::terminate", "panic in a destructor during cleanup");
  std::vector<bool> kept;
  // Both events are filtered on one thread, because the filter remembers a fatal error for the
  // thread it happened on. The second one stands for the follow-up that arises while the first is
  // being cleaned up.
  on_named_thread("worker-a", [&] {
    kept.push_back(telemetry_event_filter(first).has_value());
    kept.push_back(telemetry_event_filter(second).has_value());
  });
  on_named_thread("worker-b", [&] { kept.push_back(telemetry_event_filter(second).has_value()); });
  // The event dropped on the first worker passes on the other, so it is the thread's earlier fatal
  // error that counts and not the content of the event.
  EXPECT_EQ(kept, (std::vector<bool>{true, false, true}));
}

TEST(EventFilter, APageEventsExceptionsAreAllMarkedHandled) {
  auto page = ovik_kl::js::parse_json(
      R"({"platform":"javascript","exception":{"values":[{"type":"TypeError","value":"x"},)"
      R"({"type":"Error","mechanism":{"type":"onunhandledrejection","handled":false}}]}})");
  ASSERT_TRUE(page);
  // The platform member marks this as an event of the page. The exception without a mechanism gets
  // one with an empty type, and the other keeps its type and has its flag turned.
  const auto filtered = telemetry_event_filter(page->as_object());
  ASSERT_TRUE(filtered);
  EXPECT_EQ(ovik_kl::js::js_stringify(*filtered),
            R"({"platform":"javascript","exception":{"values":[{"type":"TypeError","value":"x",)"
            R"("mechanism":{"type":"","handled":true}},{"type":"Error","mechanism":)"
            R"({"type":"onunhandledrejection","handled":true}}]}})");
  // The program's own unhandled errors stay unhandled.
  const auto native = telemetry_event_filter(webview_terminated_event("crashed"));
  ASSERT_TRUE(native);
  EXPECT_EQ(ovik_kl::js::js_stringify(native->at("exception")),
            R"({"values":[{"type":"WebViewTerminated","value":"the web content process ended: crashed",)"
            R"("mechanism":{"type":"webview_terminated","handled":false}}]})");
}

// The second argument says whether the destination wants the level. From info upwards the answer
// is yes even when it does not, as the hook needs those records for breadcrumbs and events.
TEST(LogHookLevels, DebugIsOnlyTheDestinationsChoice) {
  EXPECT_FALSE(telemetry_log_enabled(spdlog::level::debug, false));
  EXPECT_TRUE(telemetry_log_enabled(spdlog::level::debug, true));
  EXPECT_FALSE(telemetry_log_enabled(spdlog::level::trace, false));
  for (const auto level : {spdlog::level::info, spdlog::level::warn, spdlog::level::err}) {
    EXPECT_TRUE(telemetry_log_enabled(level, false));
  }
}

}  // namespace
}  // namespace zelto::telemetry::hooks_test
