/*
 * Checks how the updater is wired at program start and how the person's requests are answered
 * afterwards. SetupWorld supplies replaceable inputs to updater_setup(), and its callbacks record
 * the control, the host and the engine context that come out, so no engine runs and no network is
 * used. The later tests skip the setup: control_showing() puts a control into a chosen state, and
 * the install, restart and state commands are called on it directly. The shared state is the
 * UpdaterControl and its wake, through which an accepted install request would reach the engine.
 */
#include "app/src/updater/updater_setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "app/src/context/availability.hpp"
#include "app/src/updater/update_requests.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::updater {
namespace {

using ovik_kl::testing::LogCapture;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// A host whose only real effect is the policy file; what the engine would fetch is never
// asked for here (the engine is not spawned).
class PolicyFileHost final : public UpdaterHost {
 public:
  // Takes the path and control that updater_setup() passes to make_host, so its saves land where
  // the setup decided.
  PolicyFileHost(std::filesystem::path policy_path, std::shared_ptr<UpdaterControl> control)
      : policy_path_(std::move(policy_path)), control_(std::move(control)) {}
  boost::asio::awaitable<std::expected<ManifestFacts, std::string>> fetch_manifest() override {
    co_return std::unexpected(std::string("not in this test"));
  }
  boost::asio::awaitable<InstallOutcome> download_and_install(DownloadProgressFn) override {
    co_return InstallOutcome{InstallOutcome::NothingNewer{}};
  }
  void restart_for_update() override {}
  // Stores the state in the control and does nothing else: there is no event and no tray here.
  void publish_state(const UpdateStatus& state) override { control_set_state(*control_, state); }
  void save_policy_file(const Policy& policy) override {
    ++saves;
    // save_policy() returns something that tests true when the write failed, so EXPECT_FALSE
    // demands success.
    EXPECT_FALSE(save_policy(*ovik_kl::core::fsl::posix_file_ops(), policy_path_.string(), policy));
  }
  // Lets a test tell one rewrite from several, and from none at all, which the file's content
  // alone would not show.
  int saves = 0;

 private:
  std::filesystem::path policy_path_;
  std::shared_ptr<UpdaterControl> control_;
};

// Holds the inputs and the results of one setup run. The callbacks made by setup() capture this,
// so the world must stay in place and outlive both the UpdaterSetup and whatever still holds those
// callbacks.
struct SetupWorld {
  TempDir dir;
  std::map<std::string, std::string> env;
  std::shared_ptr<UpdaterControl> kept;
  std::shared_ptr<PolicyFileHost> host;
  std::string host_endpoint;
  std::optional<UpdaterContext> spawned;

  std::string policy_path() const { return dir.file("update-policy.json"); }

  UpdaterSetup setup(std::string_view running = "1.0.0") {
    UpdaterSetup s;
    s.keep_control = [this](std::shared_ptr<UpdaterControl> control) { kept = std::move(control); };
    s.configured_endpoint = "https://updates.example/zelto/latest.json";
    s.app_data_dir = dir.path();
    // Looks in the map at the time of the call, so variables added after setup() has returned
    // still count, as long as updater_setup() has not run yet.
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    // Off unless a test turns it on, so the environment variables are ignored by default.
    s.override_switch = false;
    s.files = ovik_kl::core::fsl::posix_file_ops();
    s.clock = runner::system_clock();
    s.running = *parse_version_text(running);
    s.make_host = [this](const std::string& endpoint, const std::filesystem::path& path,
                         std::shared_ptr<UpdaterControl> control) {
      host_endpoint = endpoint;
      host = std::make_shared<PolicyFileHost>(path, std::move(control));
      return host;
    };
    // Keeps the context instead of starting an engine. An empty spawned therefore means that the
    // setup stopped before that step.
    s.spawn = [this](UpdaterContext context) { spawned.emplace(std::move(context)); };
    return s;
  }
};

std::vector<std::string> setup_log_texts(LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) lines.push_back(line.text);
  return lines;
}

TEST(MinuteLength, OnlyTheSwitchLetsPlainDigitsFrom1To60000Through) {
  using std::chrono::milliseconds;
  // With the switch off even a valid "1000" is ignored, and a missing variable gives the normal
  // minute of 60000 ms too.
  EXPECT_EQ(minute_length(false, "1000"), milliseconds(60'000));
  EXPECT_EQ(minute_length(true, std::nullopt), milliseconds(60'000));
  // Accepted are digits with at most one leading plus and a value from 1 to 60000; leading zeros
  // do not matter. Anything else falls back to the full minute and is not moved to the nearest
  // limit: "0" gives 60000, not 1. The long row of nines does not fit into 64 bits and has to fall
  // back as well.
  const std::vector<std::pair<std::string_view, std::int64_t>> cases = {
      {"1000", 1000},  {"+1000", 1000}, {"60000", 60'000}, {"1", 1},         {"0001", 1},
      {"60001", 60'000}, {"0", 60'000}, {"-5", 60'000},    {" 5", 60'000},   {"5 ", 60'000},
      {"", 60'000},    {"+", 60'000},   {"-", 60'000},     {"++5", 60'000},  {"5ms", 60'000},
      {"99999999999999999999999", 60'000}};
  for (const auto& [text, ms] : cases) EXPECT_EQ(minute_length(true, text), milliseconds(ms)) << text;
}

TEST(UpdaterSetup, TheSetupLineTellsTheMinuteAndTheSwitchDecidesWhetherTheVariableCounts) {
  for (bool switch_on : {false, true}) {
    SetupWorld world;
    world.env["ZELTO_UPDATE_MINUTE_MS"] = "1000";
    world.env["ZELTO_UPDATE_URL"] = "https://other.example/manifest.json";
    // Must exist before updater_setup() runs, because the line it checks is written during that
    // call.
    LogCapture capture("app_lib::updater");
    UpdaterSetup s = world.setup();
    s.override_switch = switch_on;
    auto control = updater_setup(std::move(s));
    ASSERT_TRUE(control);
    // The returned control and the one handed to keep_control must be the same object; otherwise
    // the commands would look at a state the engine never changes.
    EXPECT_EQ(control, world.kept);
    const std::string endpoint =
        switch_on ? "https://other.example/manifest.json" : "https://updates.example/zelto/latest.json";
    EXPECT_EQ(setup_log_texts(capture), (std::vector<std::string>{"updater: reading " + endpoint +
                                                        "; one schedule minute is " +
                                                        (switch_on ? "1000" : "60000") + " ms"}));
    EXPECT_EQ(world.host_endpoint, endpoint);
    ASSERT_TRUE(world.spawned);
    EXPECT_EQ(world.spawned->minute, std::chrono::milliseconds(switch_on ? 1000 : 60'000));
    // The person's requests reach the engine through the one wake.
    EXPECT_EQ(world.spawned->wake, control->wake());
    EXPECT_EQ(world.spawned->host, world.host);
    EXPECT_EQ(control_state(*control), UpdateStatus{});
  }
}

TEST(UpdaterSetup, WithoutAnEndpointOrADataFolderTheControlStaysIdleAndNoEngineRuns) {
  {
    SetupWorld world;
    LogCapture capture("app_lib::updater");
    UpdaterSetup s = world.setup();
    s.configured_endpoint.reset();
    // Set after setup() was called, which works because the env callback reads the map later.
    world.env["ZELTO_UPDATE_URL"] = "https://other.example/manifest.json";  // dropped: the switch is off
    auto control = updater_setup(std::move(s));
    EXPECT_EQ(control, world.kept);
    EXPECT_FALSE(world.spawned);
    EXPECT_FALSE(world.host);
    EXPECT_EQ(setup_log_texts(capture),
              (std::vector<std::string>{"updater: no update endpoint is configured; this copy does not check for updates"}));
    // The commands answer as the Part says for an updater that went no further.
    EXPECT_EQ(updater_install_command(nullptr, control).error(), context::CommandError(std::string(kNothingWaitsText)));
    EXPECT_EQ(updater_restart_command(nullptr, control, {}).error(),
              context::CommandError(std::string(kNothingInstalledText)));
    // A control that was kept but has no engine still answers the page with an ordinary idle
    // state, not with an error.
    EXPECT_EQ(boost::json::serialize(*updater_state_command(nullptr, control)), R"({"state":"idle"})");
  }
  {
    SetupWorld world;
    LogCapture capture("app_lib::updater");
    UpdaterSetup s = world.setup();
    s.app_data_dir = std::unexpected(std::string("HOME is not set"));
    updater_setup(std::move(s));
    // The control is handed out even though the setup gives up over the data folder. Without it
    // the commands would report that the updater did not start.
    EXPECT_TRUE(world.kept);
    EXPECT_FALSE(world.spawned);
    EXPECT_EQ(setup_log_texts(capture), (std::vector<std::string>{
                                  "updater: no app data dir (HOME is not set); this copy does not check for updates"}));
  }
}

// The held version equals the running one, 1.5.0, so the entry has done its job. It must leave
// both the file and the starting state: the control shows idle, not needs-you, and the check
// interval survives the rewrite.
TEST(UpdaterSetup, AtStartAHeldEntryThatAlreadyRunsIsDroppedAndTheFileRewrittenOnce) {
  SetupWorld world;
  write_file(world.policy_path(),
             R"({"check_interval_minutes":60,"held":{"version":"1.5.0","reason":"disk full"}})");
  auto control = updater_setup(world.setup("1.5.0"));
  ASSERT_TRUE(world.host);
  EXPECT_EQ(world.host->saves, 1);
  EXPECT_EQ(read_file(world.policy_path()), "{\n  \"check_interval_minutes\": 60\n}");
  // The name a rewrite might use for its intermediate file must not stay behind.
  EXPECT_FALSE(std::filesystem::exists(world.dir.file("update-policy.json.tmp")));
  EXPECT_EQ(control_state(*control), UpdateStatus{});
}

TEST(UpdaterSetup, TheControlStartsWithTheEngineInitialStateFromTheSavedPolicy) {
  {
    SetupWorld world;
    // The minimum 2.0.0 is above the running 1.0.0, and a held version is present as well. The
    // required state wins over needs-you and begins with waiting for the network.
    write_file(world.policy_path(), R"({"min_version":"2.0.0","held":{"version":"1.5.0","reason":"disk full"}})");
    auto control = updater_setup(world.setup("1.0.0"));
    EXPECT_EQ(boost::json::serialize(*updater_state_command(nullptr, control)),
              R"({"state":"required","minVersion":"2.0.0","step":{"kind":"waiting-for-network"}})");
    // 1.5.0 is not running yet, so the held entry stays and there is no reason to rewrite the
    // file.
    EXPECT_EQ(world.host->saves, 0);
  }
  {
    SetupWorld world;
    write_file(world.policy_path(), R"({"held":{"version":"1.5.0","reason":"disk full"}})");
    auto control = updater_setup(world.setup("1.0.0"));
    EXPECT_EQ(control_state(*control), (UpdateStatus{UpdateStatus::NeedsYou{"1.5.0", "disk full"}}));
    ASSERT_TRUE(world.spawned);
    // The held version also has to reach the engine, not just the displayed state.
    EXPECT_EQ(world.spawned->held, (HeldVersion{*parse_version_text("1.5.0"), "disk full"}));
  }
}

// ---- The person's requests ----

std::shared_ptr<UpdaterControl> control_showing(UpdateStatus state) {
  // Each call makes its own wake, so a request flag set in one case cannot leak into the next.
  auto control = std::make_shared<UpdaterControl>(std::make_shared<UpdateWake>());
  control_set_state(*control, std::move(state));
  return control;
}

TEST(RequestInstall, OnlyAWaitingUpdateCanBeAskedForAndOnlyOnceUntilTheEngineTakesItUp) {
  // States in which nothing waits for the person. A required update is refused too while its step
  // is one the updater carries on with by itself.
  const std::vector<UpdateStatus> refused = {
      UpdateStatus{},
      UpdateStatus{UpdateStatus::Downloading{"1.5.0", 10}},
      UpdateStatus{UpdateStatus::Ready{"1.5.0"}},
      UpdateStatus{UpdateStatus::Failed{"timed out"}},
      UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::WaitingForNetwork{}}}},
      UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::Downloading{3}}}},
  };
  for (const UpdateStatus& state : refused) {
    auto control = control_showing(state);
    EXPECT_EQ(request_install(*control).error(), kNothingWaitsText);
    // A refusal must leave no trace: neither the flag nor a signal that would wake the engine for
    // nothing.
    EXPECT_FALSE(control->wake()->install_asked());
    EXPECT_FALSE(control->wake()->has_signal());
  }

  for (const UpdateStatus& state :
       {UpdateStatus{UpdateStatus::NeedsYou{"1.5.0", "disk full"}},
        UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::InstallFailed{"disk full"}}}}}) {
    auto control = control_showing(state);
    // The nullptr inside the result is the JSON null of a successful command; the first argument
    // is a context that is not given.
    EXPECT_EQ(updater_install_command(nullptr, control), UpdaterCommandResult(nullptr));
    EXPECT_TRUE(control->wake()->install_asked());
    EXPECT_TRUE(control->wake()->has_signal());
    EXPECT_EQ(updater_install_command(nullptr, control).error(),
              context::CommandError(std::string("the install step is already asked for")));
    // The engine clears the flag at the end of the asked cycle; a new request is taken.
    control->wake()->clear_install_asked();
    // The displayed state has not changed since the refusal, so it was the flag alone that blocked
    // the second request.
    EXPECT_TRUE(request_install(*control));
  }
}

// Checking the flag and setting it must be one step; otherwise both threads could find it clear
// and both succeed. A single round may not make the threads overlap, hence the twenty.
TEST(RequestInstall, TwoRequestsAtOnceGiveOneSuccess) {
  for (int round = 0; round < 20; ++round) {
    auto control = control_showing(UpdateStatus{UpdateStatus::NeedsYou{"1.5.0", "disk full"}});
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        auto answer = request_install(*control);
        if (answer) {
          ++accepted;
        } else if (answer.error() == kAlreadyAskedText) {
          // Counted only for the already-asked text, so a refusal for another reason leaves the
          // sum short and fails the test.
          ++refused;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
}

TEST(RequestInstall, TheTrayLogsARefusal) {
  LogCapture capture("app_lib::updater");
  // Without a control the call must return quietly: the one expected line below belongs to the
  // second call.
  install_update_from_tray(nullptr);
  auto control = control_showing(UpdateStatus{UpdateStatus::Ready{"1.5.0"}});
  install_update_from_tray(control.get());
  EXPECT_EQ(setup_log_texts(capture),
            (std::vector<std::string>{"updater: Install update was refused: no update waits for you"}));
}

// Plays the running build and the person's answer, and counts what the command does with them. The
// seams capture this, so the probe must outlive them.
struct RestartProbe {
  std::optional<runner::Reason> reason;
  bool quit_answer = false;
  int questions = 0;
  int restarts = 0;
  RestartSeams seams() {
    return RestartSeams{[this] { return reason; },
                        [this] {
                          ++questions;
                          return quit_answer;
                        },
                        [this] { ++restarts; }};
  }
};

TEST(RestartIntoUpdate, AFirstBuildIsAskedAboutAndOtherRunsAreNot) {
  struct Case {
    std::optional<runner::Reason> reason;
    bool quit_answer;
    int questions;
    int restarts;
  };
  // The columns are the running reason, the person's answer, the expected questions and the
  // expected restarts. A first build or a retry leads to one question, and the restart follows
  // only on a yes. Without a run, or with a scheduled or pushed one, the restart comes without
  // asking.
  const std::vector<Case> cases = {
      {std::nullopt, false, 0, 1},          {runner::Reason::schedule, false, 0, 1},
      {runner::Reason::push, false, 0, 1},  {runner::Reason::first_build, false, 1, 0},
      {runner::Reason::retry, false, 1, 0}, {runner::Reason::first_build, true, 1, 1},
  };
  for (const Case& c : cases) {
    RestartProbe probe{c.reason, c.quit_answer};
    auto control = control_showing(UpdateStatus{UpdateStatus::Ready{"1.5.0"}});
    // The command answers success either way: keeping the build is the person's choice.
    EXPECT_EQ(updater_restart_command(nullptr, control, probe.seams()), UpdaterCommandResult(nullptr));
    EXPECT_EQ(probe.questions, c.questions);
    EXPECT_EQ(probe.restarts, c.restarts);
  }

  RestartProbe probe;
  auto downloading = control_showing(UpdateStatus{UpdateStatus::Downloading{"1.5.0", 50}});
  EXPECT_EQ(updater_restart_command(nullptr, downloading, probe.seams()).error(),
            context::CommandError(std::string("no update is installed yet")));
  // A refused restart must not reach the restart callback.
  EXPECT_EQ(probe.restarts, 0);
}

TEST(UpdaterCommands, TheContextAndTheMissingControlAreCheckedFirst) {
  world::ContextState off = world::ContextState::own();
  // Turns off just the updater in an otherwise ordinary context, so the refusal can be traced to
  // this one part.
  off.available[static_cast<std::size_t>(context::OptionalPart::updater)] = false;
  auto control = control_showing(UpdateStatus{UpdateStatus::NeedsYou{"1.5.0", "disk full"}});
  const context::CommandError refusal(context::not_available_error(context::OptionalPart::updater, "own data"));
  RestartProbe probe;
  EXPECT_EQ(updater_state_command(&off, control).error(), refusal);
  EXPECT_EQ(updater_install_command(&off, control).error(), refusal);
  EXPECT_EQ(updater_restart_command(&off, control, probe.seams()).error(), refusal);
  // The control shows needs-you, a state in which the request would be accepted. The clear flag
  // proves that the context was checked before the request was made.
  EXPECT_FALSE(control->wake()->install_asked());

  const context::CommandError missing(context::DidNotStart{context::OptionalPart::updater});
  EXPECT_EQ(updater_state_command(nullptr, nullptr).error(), missing);
  EXPECT_EQ(updater_install_command(nullptr, nullptr).error(), missing);
  EXPECT_EQ(updater_restart_command(nullptr, nullptr, probe.seams()).error(), missing);
  EXPECT_EQ(context::command_error_text(missing),
            R"({"kind":"not-available-in-context","what":"the updater","context":"","message":"the updater did not start: see the app log."})");

  // With no context given and a control present the command goes through, and the refused calls
  // above have left the state as it was.
  EXPECT_EQ(boost::json::serialize(*updater_state_command(nullptr, control)),
            R"({"state":"needs-you","version":"1.5.0","reason":"disk full"})");
}

}  // namespace
}  // namespace zelto::updater
