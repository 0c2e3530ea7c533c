// The main window on a virtual screen: its settings, the close button that hides it into
// the tray (or, on a desktop that shows no tray, minimises it), the first show of a
// program started hidden, the taskbar entry, and the handing of URLs to the desktop's
// browser.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/src/lib/window_interface.hpp"
#include "app/src/shell/main_window.hpp"
#include "app/src/shell/shell_interfaces.hpp"
#include "app/src/shell/tests/support/shell_test_app.hpp"
#include "app/src/webshell/tests/support/window_probe.hpp"
#include "app/src/webshell/tests/support/x_screen_peer.hpp"

namespace zelto::shell {
namespace {

using testing::ShellTestApp;
using testing::ShellTestOptions;
using webshell::testing::pump_for;
using webshell::testing::pump_until;
using webshell::testing::run_test_app;
using webshell::testing::window_facts;
using webshell::testing::XScreenPeer;

constexpr std::chrono::milliseconds kSettle{300};

bool mapped(const App& app, std::string_view label) {
  auto facts = window_facts(app, label);
  return facts && facts->mapped;
}

TEST(MainWindow, IsBuiltWithItsLabelSizesAndTheTitleOfItsBuild) {
  struct Case {
    std::string identifier;
    std::string title;
  };
  for (const Case& c : {Case{"works.quenth.zelto.test", "Zelto — own data"}, Case{"works.quenth.zelto", "Zelto"}}) {
    ShellTestOptions options;
    options.identifier = c.identifier;
    ShellTestApp test(options);
    const int code = run_test_app(*test.app, [&](const App& app) {
      auto window = build_main_window(app);
      ASSERT_TRUE(window.has_value()) << window.error();
      EXPECT_EQ(window->label(), "main");
      ASSERT_TRUE(pump_until([&] { return mapped(app, "main"); }));
      auto facts = window_facts(app, "main");
      ASSERT_TRUE(facts.has_value()) << facts.error();
      EXPECT_EQ(facts->inner_size, (webshell::Size{1200, 820})) << c.identifier;
      EXPECT_EQ(facts->min_size, (webshell::Size{940, 600})) << c.identifier;
      EXPECT_EQ(facts->title, c.title);
      EXPECT_EQ(test.recorded->calls(), (std::vector<std::string>{"watch_web_content_process main"}));
      if (c.identifier == "works.quenth.zelto.test") {
        // What a person sees: the window with the stand-in page, once it has drawn.
        pump_until([&] { return window->url().value_or("").find("index.html") != std::string::npos; });
        pump_for(std::chrono::milliseconds(1500));
        auto saved = webshell::testing::save_screenshot_png("/tmp/zelto-main-window.png");
        EXPECT_TRUE(saved.has_value()) << saved.error();
      }
      app.request_exit(0);
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(MainWindow, TheCloseButtonHidesTheWindowIntoTheTrayAndTheProgramRunsOn) {
  ShellTestApp test;
  int exit_requests = 0;
  const int code = run_test_app(
      *test.app,
      [&](const App& app) {
        ASSERT_TRUE(build_main_window(app).has_value());
        ASSERT_TRUE(pump_until([&] { return mapped(app, "main"); }));
        auto window = app.get_window("main");
        ASSERT_TRUE(window.has_value());
        // What the desktop's close button does.
        gtk_window_close(GTK_WINDOW(window->native_window()));
        pump_for(kSettle);
        auto facts = window_facts(app, "main");
        ASSERT_TRUE(facts.has_value()) << facts.error();
        EXPECT_FALSE(facts->visible);
        EXPECT_TRUE(facts->skip_taskbar_hint);
        EXPECT_EQ(test.recorded->shows_and_hides(), (std::vector<std::uint32_t>{kWindowHidden}));
        EXPECT_EQ(exit_requests, 0);
        app.request_exit(0);
      },
      std::chrono::seconds(60),
      [&](const App&, const webshell::RunEvent& event) {
        if (std::holds_alternative<webshell::run_event::ExitRequested>(event)) ++exit_requests;
      });
  EXPECT_EQ(code, 0);
}

// On a desktop that shows no tray a hidden window could not be brought back: the close
// button and a start in the tray ask the desktop to minimise the window instead (what a
// window manager receives: a WM_CHANGE_STATE to the root, or a window that asks to map
// minimised), it stays mapped with its taskbar entry, and a close still counts as hidden.
TEST(MainWindow, WithNoTrayOnTheDesktopTheWindowIsMinimisedInsteadOfHidden) {
  struct Case {
    const char* name;
    bool started_hidden;
  };
  for (const Case& c : {Case{"the close button", false}, Case{"a start in the tray", true}}) {
    SCOPED_TRACE(c.name);
    ShellTestOptions options;
    if (c.started_hidden) options.args = {"Zelto", "--hidden"};
    ShellTestApp test(options);
    test.recorded->set_tray_shown(false);
    XScreenPeer screen;
    ASSERT_TRUE(screen.connected());
    const int code = run_test_app(*test.app, [&](const App& app) {
      if (c.started_hidden) {
        ASSERT_TRUE(start_main_window_in_tray(app).has_value());
      } else {
        ASSERT_TRUE(build_main_window(app).has_value());
      }
      ASSERT_TRUE(pump_until([&] { return mapped(app, "main"); }));
      std::vector<unsigned long> ours;
      ASSERT_TRUE(pump_until([&] {
        ours = screen.shown_windows_of(::getpid());
        return ours.size() == 1;
      }));
      if (c.started_hidden) {
        EXPECT_TRUE(screen.starts_minimized(ours[0]));
        EXPECT_TRUE(test.recorded->shows_and_hides().empty());
      } else {
        EXPECT_FALSE(screen.starts_minimized(ours[0]));
        gtk_window_close(GTK_WINDOW(app.get_window("main")->native_window()));
        EXPECT_TRUE(pump_until([&] { return screen.minimize_requests(ours[0]) == 1; }));
        EXPECT_EQ(test.recorded->shows_and_hides(), (std::vector<std::uint32_t>{kWindowHidden}));
      }
      pump_for(kSettle);
      auto facts = window_facts(app, "main");
      ASSERT_TRUE(facts.has_value()) << facts.error();
      EXPECT_TRUE(facts->visible);
      EXPECT_TRUE(facts->mapped);
      EXPECT_FALSE(facts->skip_taskbar_hint);
      EXPECT_TRUE(screen.viewable(ours[0]));
      app.request_exit(0);
    });
    EXPECT_EQ(code, 0);
  }
}

// With a tray on the desktop a start in the tray builds no window.
TEST(MainWindow, WithATrayAStartInTheTrayBuildsNoWindow) {
  ShellTestOptions options;
  options.args = {"Zelto", "--hidden"};
  ShellTestApp test(options);
  const int code = run_test_app(*test.app, [&](const App& app) {
    ASSERT_TRUE(start_main_window_in_tray(app).has_value());
    pump_for(kSettle);
    EXPECT_TRUE(app.windows().empty());
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST(MainWindow, TwoFirstShowsFromOtherThreadsOfAHiddenStartEndWithOneShownWindow) {
  ShellTestOptions options;
  options.args = {"Zelto", "--hidden"};
  ShellTestApp test(options);
  const int code = run_test_app(*test.app, [&](const App& app) {
    set_main_window_in_tray(app, true);
    EXPECT_TRUE(app.windows().empty());
    std::thread first([app] { show_main_window(app); });
    std::thread second([app] { show_main_window(app); });
    first.join();
    second.join();
    // Neither caller built the window itself.
    EXPECT_TRUE(app.windows().empty());
    ASSERT_TRUE(pump_until([&] {
      auto facts = window_facts(app, "main");
      return facts && facts->visible && test.recorded->shows_and_hides().size() == 2;
    }));
    pump_for(kSettle);
    EXPECT_EQ(app.windows().size(), 1u);
    auto facts = window_facts(app, "main");
    ASSERT_TRUE(facts.has_value()) << facts.error();
    EXPECT_TRUE(facts->visible);
    EXPECT_FALSE(facts->skip_taskbar_hint);
    EXPECT_EQ(test.recorded->shows_and_hides(), (std::vector<std::uint32_t>{kWindowShown, kWindowShown}));
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

// What the layers below are told of the main window follows what the person can see:
// nothing before it exists, true once shown, false once hidden into the tray.
TEST(MainWindow, ItsVisibilityIsWhatThePersonCanSee) {
  ShellTestOptions options;
  options.args = {"Zelto", "--hidden"};
  ShellTestApp test(options);
  const int code = run_test_app(*test.app, [&](const App& app) {
    set_main_window_in_tray(app, true);
    const ShellWindowVisibility visibility(app_link(app));
    EXPECT_FALSE(visibility.is_main_window_visible());
    show_main_window(app);
    ASSERT_TRUE(pump_until([&] { return visibility.is_main_window_visible(); }));
    hide_main_window(app);
    EXPECT_TRUE(pump_until([&] { return !visibility.is_main_window_visible(); }));
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST(MainWindow, AWindowStillVisibleKeepsItsTaskbarEntryWhenMarkedAsInTheTray) {
  ShellTestApp test;
  const int code = run_test_app(*test.app, [&](const App& app) {
    ASSERT_TRUE(build_main_window(app).has_value());
    ASSERT_TRUE(pump_until([&] { return mapped(app, "main"); }));
    set_main_window_in_tray(app, true);
    pump_for(kSettle);
    auto facts = window_facts(app, "main");
    ASSERT_TRUE(facts.has_value()) << facts.error();
    EXPECT_TRUE(facts->visible);
    EXPECT_FALSE(facts->skip_taskbar_hint);
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST(MainWindow, OnlyHttpsUrlsReachTheOpenerAndItsFailureIsAMessage) {
  struct Case {
    std::string url;
    std::optional<std::string> opener_failure;
    std::expected<void, context::CommandError> answer;
    std::vector<std::string> calls;
  };
  const context::CommandError refusal{std::string(lib::kOnlyHttpsUrlsRefusal)};
  const std::vector<Case> cases{
      {"http://a", std::nullopt, std::unexpected(refusal), {}},
      {"HTTPS://a", std::nullopt, std::unexpected(refusal), {}},
      {" https://a", std::nullopt, std::unexpected(refusal), {}},
      {"https://", std::nullopt, {}, {"open_url https://"}},
      {"https://a.test/x", std::string("no handler for https"),
       std::unexpected(context::CommandError{std::string("no handler for https")}), {"open_url https://a.test/x"}},
  };
  for (const Case& c : cases) {
    ShellTestApp test;
    test.recorded->set_opener_failure(c.opener_failure);
    EXPECT_EQ(open_external_url(*test.app, c.url), c.answer) << c.url;
    EXPECT_EQ(test.recorded->calls(), c.calls) << c.url;
  }

  // A context without the network refuses before it looks at the URL.
  ShellTestOptions offline;
  offline.context = world::ContextState::own();
  offline.context->available[static_cast<std::size_t>(context::OptionalPart::network)] = false;
  ShellTestApp test(offline);
  EXPECT_EQ(open_external_url(*test.app, "https://a.test"),
            std::unexpected(context::CommandError{context::not_available_error(context::OptionalPart::network, "own data")}));
  EXPECT_TRUE(test.recorded->calls().empty());
}

}  // namespace
}  // namespace zelto::shell
