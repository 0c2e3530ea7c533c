// The real `Zelto` executable: its three process modes and exit codes, and the order of
// its setup, seen through the trace of the preloaded hook library.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/src/bin/desktop/tests/support/desktop_process.hpp"
#include "app/src/tray/tests/support/fake_watcher.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::desktop {
namespace {

using testing::DesktopEnv;
using testing::lines_of;
using testing::DesktopExit;

// Names both the identifier in the trace and the folder under XDG_DATA_HOME where the development
// program keeps its data, so the trace and log checks depend on it together.
constexpr std::string_view kDevelopmentIdentifier = "works.quenth.zelto.dev";

// One program run in folders of its own: HOME and the XDG data and configuration homes
// in a temp folder (unless the case leaves them out), the hooks' words and the trace.
struct DesktopRun {
  ovik_kl::testing::TempDir folder;
  DesktopExit exit;
  std::vector<std::string> trace;

  // Runs the program to its end, so a test only inspects results. Without the homes, HOME and
  // XDG_DATA_HOME are left unset, but XDG_CONFIG_HOME still points into the temp folder.
  DesktopRun(const std::vector<std::string>& args, std::string hooks, bool with_homes = true) {
    DesktopEnv env = testing::base_environment();
    std::filesystem::create_directories(folder.path() / "home");
    if (with_homes) {
      env["HOME"] = folder.file("home");
      env["XDG_DATA_HOME"] = folder.file("data");
    }
    env["XDG_CONFIG_HOME"] = folder.file("config");
    env["ZELTO_TEST_HOOKS"] = std::move(hooks);
    env["ZELTO_TEST_TRACE"] = folder.file("trace");
    exit = testing::run_desktop(args, env);
    // Read only after the run, when the hooks have written their last line.
    trace = lines_of(ovik_kl::testing::read_file(folder.file("trace")));
  }

  // Holds only for the development identity and for a run with homes; the production hooks change
  // both the identifier and the product name.
  std::string log_file() const {
    return ovik_kl::testing::read_file((folder.path() / "data" / kDevelopmentIdentifier / "logs" / "Zelto Dev.log").string());
  }
};

// What the program does from its start up to the window program's plug-ins.
std::vector<std::string> window_program_start(std::string_view identifier) {
  // The plug-ins make up one trace line, with their names in the order the program's table returns
  // them. Adding or reordering a plug-in changes this string.
  return {"run_crash_monitor_if_asked", "generate_context", "bind_secret_store " + std::string(identifier),
          "plugins single-instance opener deep-link http notification updater"};
}

// The setup's steps in their order, around the main window (or its absence).
std::vector<std::string> setup_steps(bool hidden) {
  // The full trace of a development run that quits when running. Tests compare it for equality, so
  // a step that is missing, repeated or out of place fails them.
  std::vector<std::string> steps = window_program_start(kDevelopmentIdentifier);
  for (std::string step : {"telemetry_log_hook", "take_context_lock"}) steps.push_back(step);
  steps.push_back(std::string("telemetry_setup enabled=1 hidden=") + (hidden ? "1" : "0"));
  for (std::string step :
       {"kl_prepare", "open_account_before_window", "tray_setup", "sources_setup", "spawn_telemetry_task",
        "start_briefing_notice", "agent_access_setup", "updater_setup", "start_push_channel",
        "autostart_first_run_default"}) {
    steps.push_back(step);
  }
  // These two lines need a window. Kind 0 is among the show and hide events the hooks trace; focus
  // changes are left out because they depend on the screen.
  if (!hidden) {
    steps.push_back("watch_web_content_process main");
    steps.push_back("telemetry_window_event 0");
  }
  steps.push_back("deep_link_setup");
  steps.push_back("start_account_task");
  // Written by a job on the main loop, which then asks for the exit. The two stop steps therefore
  // come after it, with the knowledge layer stopped before telemetry.
  steps.push_back(hidden ? "running: no window" : "running: window main visible=1");
  steps.push_back("kl_stop_at_quit");
  steps.push_back("telemetry_stop");
  return steps;
}

// The switch counts in any position, here second and then first, and wins over --hidden. The 7
// comes from the hook and differs from the program's own failure codes 1, 2 and 101, so it shows
// that the bridge's answer is passed on. The trace ends there, with no secret store and no
// plug-ins.
TEST(DesktopProcess, TheAgentBridgeAnswersItsOwnCodeWithoutSecretStoreOrPlugIns) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"a", "--mcp-stdio"},
                                               std::vector<std::string>{"--mcp-stdio", "--hidden"}}) {
    DesktopRun run(args, "bridge-exit-7");
    EXPECT_EQ(run.exit.code, 7) << args[0] << "\n" << run.exit.err;
    EXPECT_EQ(run.trace, (std::vector<std::string>{"run_crash_monitor_if_asked", "generate_context",
                                                   "run_mcp_stdio_bridge works.quenth.zelto.dev"}));
  }
}

// The switch must match exactly: another case, an extra letter or a single dash leads to the
// window path. The failing bind ends each run early with code 2, before a window or plug-ins are
// needed.
TEST(DesktopProcess, AnArgumentThatIsNotTheBridgeSwitchTakesTheWindowPathUpToTheSecretStore) {
  for (std::string arg : {"--MCP-STDIO", "--mcp-stdiox", "-mcp-stdio"}) {
    DesktopRun run({arg}, "bind-fails");
    EXPECT_EQ(run.exit.code, 2) << arg;
    EXPECT_EQ(run.exit.err, "the secret store is already bound to someone.else\n") << arg;
    EXPECT_EQ(run.trace, (std::vector<std::string>{"run_crash_monitor_if_asked", "generate_context",
                                                   "bind_secret_store works.quenth.zelto.dev"}))
        << arg;
  }
}

// Both runs ask for the bridge and still end with 101, since the context is built before the mode
// is acted on. In the thread case the hook returns EAGAIN, whose system text ends the message, and
// generate_context is absent because the thread meant to run it never started.
TEST(DesktopProcess, AContextThatCannotBeBuiltIsAFatalStop) {
  struct Case {
    std::string hooks;
    std::string err;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases{
      {"context-fails", "the generated application context failed during its creation: the configuration did not read\n",
       {"run_crash_monitor_if_asked", "generate_context"}},
      {"thread-fails", "unable to create thread with 8MiB stack: Resource temporarily unavailable\n",
       {"run_crash_monitor_if_asked"}},
  };
  for (const Case& c : cases) {
    DesktopRun run({"--mcp-stdio"}, c.hooks);
    EXPECT_EQ(run.exit.code, 101) << c.hooks;
    EXPECT_EQ(run.exit.err, c.err) << c.hooks;
    EXPECT_EQ(run.trace, c.trace) << c.hooks;
  }
}

TEST(DesktopProcess, TheSetupRunsItsStepsInOrderAndTheQuitCleansUpOnce) {
  DesktopRun run({}, "quit-when-running");
  EXPECT_EQ(run.exit.code, 0) << run.exit.err;
  EXPECT_EQ(run.trace, setup_steps(false));
}

TEST(DesktopProcess, StartedHiddenTheProgramRunsWithoutAWindow) {
  // A panel's watcher on the bus: the desktop shows the tray the program starts in.
  tray::testing::FakeWatcher watcher;
  // The watcher must own its bus name before the program starts, or the program could find no tray
  // to start in.
  ASSERT_TRUE(tray::testing::pump_context_until([&] { return watcher.acquired; }));
  DesktopRun run({"--hidden"}, "quit-when-running");
  EXPECT_EQ(run.exit.code, 0) << run.exit.err;
  EXPECT_EQ(run.trace, setup_steps(true));
}

TEST(DesktopProcess, AKnowledgeLayerThatDoesNotOpenIsLoggedAndTheProgramRunsOn) {
  DesktopRun run({}, "kl-fails,quit-when-running");
  EXPECT_EQ(run.exit.code, 0) << run.exit.err;
  // The same trace as a good run: a failed kl_prepare skips none of the later steps, and
  // kl_stop_at_quit is still called.
  EXPECT_EQ(run.trace, setup_steps(false));
  const std::string line = " error app_lib: the knowledge layer did not open: the ledger folder is gone\n";
  // The expected line begins after the timestamp, which changes from run to run. It must reach
  // both standard output and the log file.
  EXPECT_NE(run.exit.out.find(line), std::string::npos) << run.exit.out;
  EXPECT_NE(run.log_file().find(line), std::string::npos) << run.log_file();
}

TEST(DesktopProcess, WithoutADataFolderTheProductionProgramDoesNotStart) {
  DesktopRun run({}, "production", /*with_homes=*/false);
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_EQ(run.exit.err,
            "Zelto did not start: app data dir: no data home: neither XDG_DATA_HOME nor HOME names an absolute "
            "folder\n");
  // The missing data folder is found after the log hook and before telemetry_setup. The run ends
  // with code 1, yet telemetry_stop is still called, while kl_stop_at_quit is not, as nothing was
  // prepared.
  std::vector<std::string> expected = window_program_start("works.quenth.zelto");
  expected.push_back("telemetry_log_hook");
  expected.push_back("telemetry_stop");
  EXPECT_EQ(run.trace, expected);
}

}  // namespace
}  // namespace zelto::desktop

namespace zelto::desktop {
namespace {

// The identifier is in capitals here, so an exact comparison with the lower case name would take
// this for a development run and lock.
TEST(DesktopProcess, TheInstalledProgramTakesNoContextLockWhateverTheCaseOfItsIdentifier) {
  DesktopRun run({"--hidden"}, "production-upper,quit-when-running");
  EXPECT_EQ(run.exit.code, 0) << run.exit.err;
  EXPECT_EQ(std::find(run.trace.begin(), run.trace.end(), "take_context_lock"), run.trace.end());
  bool found = false;
  std::error_code error;
  // The trace shows only that the step was not called. The search also catches a lock file made by
  // some other route.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.folder.path(), error)) {
    if (entry.path().filename() == "context.lock") found = true;
  }
  EXPECT_FALSE(found) << "a context.lock was made under " << run.folder.path();
}

}  // namespace
}  // namespace zelto::desktop
