// The real `Zelto` on a desktop that shows no tray (no status notifier watcher on the
// private session bus), looked at from the X screen as a window manager would see it:
// the close button and a start in the tray minimise the window rather than hide it,
// the program says once that no tray is shown, and a watcher that appears later gets
// the item (its tooltip the program's title) and brings back the hide into the tray.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/src/bin/desktop/tests/support/desktop_process.hpp"
#include "app/src/tray/tests/support/fake_watcher.hpp"
#include "app/src/webshell/tests/support/x_screen_peer.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::desktop::tray_host_process {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::DesktopEnv;
using testing::RunningDesktop;
using tray::testing::FakeWatcher;
using tray::testing::pump_context_until;
using webshell::testing::XScreenPeer;

constexpr std::string_view kNoTrayLine = "the desktop shows no tray";

struct NoTrayDesktop {
  ovik_kl::testing::TempDir folder;
  XScreenPeer screen;

  DesktopEnv env(const std::string& name) const {
    DesktopEnv env = testing::base_environment();
    env["HOME"] = folder.file("home");
    env["XDG_DATA_HOME"] = folder.file("data");
    env["XDG_CONFIG_HOME"] = folder.file("config");
    env["ZELTO_TEST_TRACE"] = folder.file(name + ".trace");
    return env;
  }

  // A start that has ended its setup and shows its main window on the screen.
  void start(std::unique_ptr<RunningDesktop>& program, const std::string& name, std::vector<std::string> args,
             unsigned long& window) {
    fs::create_directories(folder.path() / "home");
    program = std::make_unique<RunningDesktop>(folder.path(), args, env(name), name + ".out");
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(program->wait_until([&] {
      if (program->trace().find("start_account_task\n") == std::string::npos) return false;
      const auto ours = screen.shown_windows_of(program->pid());
      if (ours.size() != 1) return false;
      window = ours[0];
      return true;
    })) << program->output();
  }
};

// Waits at most 20 s, polling.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(TrayHostProcess, WithNoTrayTheCloseButtonMinimisesUntilAWatcherAppearsThenItHides) {
  NoTrayDesktop desktop;
  ASSERT_TRUE(desktop.screen.connected());
  std::unique_ptr<RunningDesktop> program;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(desktop.start(program, "shown", {}, window));
  EXPECT_FALSE(desktop.screen.starts_minimized(window));
  ASSERT_TRUE(program->wait_for_output(kNoTrayLine)) << program->output();

  desktop.screen.request_close(window);
  EXPECT_TRUE(eventually([&] { return desktop.screen.minimize_requests(window) == 1; })) << program->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(desktop.screen.viewable(window)) << "the window stays on the screen for the desktop to minimise";

  // A panel starts: the item registers with it and shows the program's title as its
  // tooltip (the sources' view names the product, here the development build's).
  FakeWatcher watcher;
  ASSERT_TRUE(pump_context_until([&] { return watcher.acquired && !watcher.registered.empty(); }))
      << program->output();
  EXPECT_EQ(tray::testing::tooltip_title(watcher, watcher.registered.front()), "Zelto Dev");
  EXPECT_TRUE(desktop.screen.title(window).starts_with("Zelto Dev")) << desktop.screen.title(window);

  // Now the close button hides the window into the tray.
  desktop.screen.request_close(window);
  EXPECT_TRUE(eventually([&] { return !desktop.screen.viewable(window); })) << program->output();
  EXPECT_EQ(desktop.screen.minimize_requests(window), 1u);
  EXPECT_EQ(count_of(program->output(), kNoTrayLine), 1u) << program->output();
}

TEST(TrayHostProcess, WithNoTrayAStartInTheTrayShowsTheWindowMinimised) {
  NoTrayDesktop desktop;
  ASSERT_TRUE(desktop.screen.connected());
  std::unique_ptr<RunningDesktop> program;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(desktop.start(program, "hidden", {"--hidden"}, window));
  EXPECT_TRUE(desktop.screen.starts_minimized(window));
  EXPECT_EQ(count_of(program->output(), kNoTrayLine), 1u) << program->output();
}

}  // namespace
}  // namespace zelto::desktop::tray_host_process
