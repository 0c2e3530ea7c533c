// What the real `Zelto` leaves in the user's runtime folder when a signal ends it: the
// tray's fallback icon is drawn from frame files in a folder of the process's own. A
// SIGTERM or a Ctrl-C takes the folder away before the signal ends the program; a kill
// leaves it, and the next start removes it while keeping a running program's.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/src/bin/desktop/tests/support/desktop_process.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::desktop::tray_folder_process {
namespace {

namespace fs = std::filesystem;
using testing::DesktopEnv;
using testing::RunningDesktop;

constexpr std::size_t kFrameCount = 8;

// One desktop for every start of the case: its homes and its runtime folder.
struct TrayDesktop {
  ovik_kl::testing::TempDir folder;
  fs::path runtime = folder.path() / "runtime";

  TrayDesktop() {
    fs::create_directories(folder.path() / "home");
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
  }

  DesktopEnv env(const std::string& trace_name, std::string hooks = "") const {
    DesktopEnv env = testing::base_environment();
    env["HOME"] = folder.file("home");
    env["XDG_DATA_HOME"] = folder.file("data");
    env["XDG_CONFIG_HOME"] = folder.file("config");
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["ZELTO_TEST_HOOKS"] = std::move(hooks);
    env["ZELTO_TEST_TRACE"] = folder.file(trace_name);
    return env;
  }

  fs::path frames_of(pid_t pid) const { return runtime / ("zelto-tray-" + std::to_string(pid)); }

  std::size_t frame_files(pid_t pid) const {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(frames_of(pid), error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".png") ++count;
    }
    return count;
  }

  // A start in the tray, running once its setup has ended. The bus refuses the tray's
  // own item, so the icon is the appindicator library's, drawn from frame files.
  void start(std::unique_ptr<RunningDesktop>& program, const std::string& name, std::string hooks = "") const {
    hooks = hooks.empty() ? "item-name-taken" : "item-name-taken," + hooks;
    program = std::make_unique<RunningDesktop>(folder.path(), std::vector<std::string>{"--hidden"},
                                               env(name + ".trace", std::move(hooks)), name + ".out");
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(program->wait_until([&] { return program->trace().find("start_account_task\n") != std::string::npos; }))
        << program->output();
  }
};

TEST(TrayFolderProcess, ASignalTakesTheFramesAwayAndTheNextStartRemovesWhatAKillLeft) {
  TrayDesktop desktop;

  // A kill runs nothing on its way out: its frames stay behind.
  std::unique_ptr<RunningDesktop> killed;
  ASSERT_NO_FATAL_FAILURE(desktop.start(killed, "killed"));
  const pid_t killed_pid = killed->pid();
  ASSERT_EQ(desktop.frame_files(killed_pid), kFrameCount) << killed->output();
  EXPECT_EQ(killed->signal_and_wait(SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(desktop.frame_files(killed_pid), kFrameCount);

  // The folder of a program that still runs (this test) is not the next start's to take.
  const fs::path running = desktop.frames_of(::getpid());
  fs::create_directories(running);
  ovik_kl::testing::write_file((running / "zelto-frame-0.png").string(), "png");

  // Each signal with the program's own disposition, and with a handler set before the
  // watch (the telemetry client's, which marks the run as ended by a signal).
  struct Case {
    int signal_number;
    std::string name;
    std::string hooks;
  };
  const std::vector<Case> cases = {{SIGTERM, "terminated", ""},
                                   {SIGINT, "interrupted", ""},
                                   {SIGTERM, "terminated-marked", "termination-marker"},
                                   {SIGINT, "interrupted-marked", "termination-marker"}};
  for (const auto& [signal_number, name, hooks] : cases) {
    SCOPED_TRACE(name);
    std::unique_ptr<RunningDesktop> program;
    ASSERT_NO_FATAL_FAILURE(desktop.start(program, name, hooks));
    EXPECT_FALSE(fs::exists(desktop.frames_of(killed_pid))) << "the killed program's frames are still there";
    EXPECT_TRUE(fs::exists(running / "zelto-frame-0.png"));
    ASSERT_EQ(desktop.frame_files(program->pid()), kFrameCount) << program->output();

    // The signal still ends the program as it always did.
    EXPECT_EQ(program->signal_and_wait(signal_number), 128 + signal_number) << program->output();
    EXPECT_FALSE(fs::exists(desktop.frames_of(program->pid()))) << program->output();
    EXPECT_EQ(fs::exists(desktop.folder.path() / (name + ".trace.terminated")), !hooks.empty());
    EXPECT_TRUE(fs::exists(running / "zelto-frame-0.png"));
  }
}

}  // namespace
}  // namespace zelto::desktop::tray_folder_process
