// The real `Zelto` started twice on one session bus: the second process hands its
// command line to the first and ends before any setup; the first decides whether that
// launch wants the window, and a link of the program's scheme brings the window forward.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/bin/desktop/tests/support/desktop_process.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::desktop::single_instance_process {
namespace {

namespace fs = std::filesystem;
using testing::DesktopEnv;
using testing::count_of;
using testing::lines_of;
using testing::RunningDesktop;

constexpr std::string_view kHiddenLaunch = "a second launch of Zelto with --hidden ended; this one keeps running";
constexpr std::string_view kWindowLaunch = "a second launch of Zelto asked for the window";
constexpr std::string_view kDeepLinkShow = "deep link: showing the window";

// Both programs share the desktop (HOME, the XDG homes, the bus); each has its own trace.
struct SharedDesktop {
  ovik_kl::testing::TempDir folder;

  DesktopEnv env(std::string_view trace_name, std::string hooks = "") const {
    DesktopEnv env = testing::base_environment();
    env["HOME"] = folder.file("home");
    env["XDG_DATA_HOME"] = folder.file("data");
    env["XDG_CONFIG_HOME"] = folder.file("config");
    env["ZELTO_TEST_HOOKS"] = std::move(hooks);
    env["ZELTO_TEST_TRACE"] = folder.file(trace_name);
    return env;
  }

  std::vector<std::string> trace(std::string_view name) const {
    return lines_of(ovik_kl::testing::read_file(folder.file(name)));
  }
};

const std::vector<std::string> kEndsBeforeSetup = {
    "run_crash_monitor_if_asked", "generate_context", "bind_secret_store works.quenth.zelto.dev",
    "plugins single-instance opener deep-link http notification updater"};

TEST(SingleInstanceProcess, ASecondLaunchHandsItsCommandLineToTheFirstAndNeverRunsSetup) {
  SharedDesktop desktop;
  std::filesystem::create_directories(desktop.folder.path() / "home");
  RunningDesktop first(desktop.folder.path(), {"--hidden"}, desktop.env("first.trace"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_until([&] { return first.trace().find("start_account_task\n") != std::string::npos; }))
      << first.output();
  EXPECT_EQ(count_of(first.trace(), "telemetry_window_event 0"), 0u);

  // --hidden (a login or bridge start): logged, nothing shown.
  auto hidden = testing::run_desktop({"--hidden"}, desktop.env("hidden.trace"));
  EXPECT_EQ(hidden.code, 0) << hidden.err;
  EXPECT_EQ(desktop.trace("hidden.trace"), kEndsBeforeSetup);
  ASSERT_TRUE(first.wait_for_output(kHiddenLaunch)) << first.output();

  // Without it the first program shows its window, building it since it started hidden.
  auto plain = testing::run_desktop({}, desktop.env("plain.trace"));
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(desktop.trace("plain.trace"), kEndsBeforeSetup);
  ASSERT_TRUE(first.wait_for_output(kWindowLaunch)) << first.output();
  ASSERT_TRUE(first.wait_until([&] { return count_of(first.trace(), "telemetry_window_event 0") >= 1; }))
      << first.trace();
  // The hidden launch showed nothing: the only show is the one after the plain launch.
  EXPECT_EQ(count_of(first.trace(), "watch_web_content_process main"), 1u) << first.trace();

  // A link of the program's scheme brings the window forward as a deep link.
  auto link = testing::run_desktop({"zelto://x?y=1"}, desktop.env("link.trace"));
  EXPECT_EQ(link.code, 0) << link.err;
  EXPECT_EQ(desktop.trace("link.trace"), kEndsBeforeSetup);
  ASSERT_TRUE(first.wait_for_output(kDeepLinkShow)) << first.output();
  EXPECT_EQ(count_of(first.output(), kHiddenLaunch), 1u);

  // The agent bridge never meets the check: it runs as its own mode.
  auto bridge = testing::run_desktop({"--mcp-stdio"}, desktop.env("bridge.trace", "bridge-exit-7"));
  EXPECT_EQ(bridge.code, 7) << bridge.err;
  EXPECT_EQ(desktop.trace("bridge.trace"), (std::vector<std::string>{"run_crash_monitor_if_asked", "generate_context",
                                                                      "run_mcp_stdio_bridge works.quenth.zelto.dev"}));

  // Outside an AppImage no scheme registration is attempted, and nothing is said of it.
  const std::string said = first.output();
  EXPECT_EQ(said.find("deep link: the AppImage"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(desktop.folder.path() / "data" / "applications"));
  EXPECT_FALSE(fs::exists(desktop.folder.path() / "config" / "mimeapps.list"));
}

TEST(SingleInstanceProcess, InsideAnAppImageTheSchemeIsRegisteredForThatImage) {
  SharedDesktop desktop;
  std::filesystem::create_directories(desktop.folder.path() / "home");
  DesktopEnv env = desktop.env("first.trace");
  const std::string image = desktop.folder.file("my apps/Zelto.AppImage");
  env["APPIMAGE"] = image;
  RunningDesktop first(desktop.folder.path(), {"--hidden"}, env);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_for_output("deep link: the AppImage ")) << first.output();
  EXPECT_NE(first.output().find("deep link: the AppImage registered its URL scheme"), std::string::npos)
      << first.output();
  const std::string entry = ovik_kl::testing::read_file(
      (desktop.folder.path() / "data" / "applications" / "works.quenth.zelto.dev-handler.desktop").string());
  EXPECT_NE(entry.find("\nExec=\"" + image + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/zelto;\n"), std::string::npos) << entry;
  const std::string list = ovik_kl::testing::read_file(desktop.folder.file("config/mimeapps.list"));
  EXPECT_NE(list.find("x-scheme-handler/zelto=works.quenth.zelto.dev-handler.desktop"), std::string::npos) << list;

  // The first run in this data folder turned start-at-login on for the same image.
  const std::string login = ovik_kl::testing::read_file(desktop.folder.file("config/autostart/Zelto Dev.desktop"));
  EXPECT_NE(login.find("\nExec=\"" + image + "\" --hidden\n"), std::string::npos) << login;
  EXPECT_TRUE(fs::exists(desktop.folder.path() / "data" / "works.quenth.zelto.dev" / "autostart-defaulted"));
}

}  // namespace
}  // namespace zelto::desktop::single_instance_process
