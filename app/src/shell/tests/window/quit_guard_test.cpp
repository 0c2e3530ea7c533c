// The quit guard of the event loop: a quit during the first build of the mail is asked
// about with a real dialog (answered by a script), and the first quit that goes through
// stops the knowledge layer and then the telemetry client, once.

#include <gtest/gtest.h>

#include <chrono>

#include "app/src/shell/main_window.hpp"
#include "app/src/shell/quit_question.hpp"
#include "app/src/shell/run_events.hpp"
#include "app/src/shell/tests/support/shell_test_app.hpp"
#include "app/src/webshell/tests/support/window_probe.hpp"

namespace zelto::shell {
namespace {

using testing::ShellTestApp;
using testing::ShellTestOptions;
using webshell::testing::pump_until;
using webshell::testing::run_test_app;
using webshell::testing::window_facts;

// The order matters: the knowledge layer stops before the telemetry client. Comparing the whole
// list also catches a step that runs twice.
const std::vector<std::string> kCleanup{"kl_stop_at_quit", "telemetry_stop"};

// Counts handled events, not requested ones; see guarded for when they rise.
struct RunEvents {
  int exit_requests = 0;
  int exits = 0;
};

// The program's handler, counting the events it has handled.
webshell::RunEventHandler guarded(QuitCleanupFlag& cleaned_up, RunEvents& events) {
  // Both objects are captured by reference, so they must outlive the run; the tests declare them
  // before run_test_app.
  return [&cleaned_up, &events](const App& app, const webshell::RunEvent& event) {
    // The handler runs before the counters rise, so a test that waits for a count knows the
    // handler has returned and its effects are in place.
    on_run_event(app, event, cleaned_up);
    if (std::holds_alternative<webshell::run_event::ExitRequested>(event)) ++events.exit_requests;
    if (std::holds_alternative<webshell::run_event::Exit>(event)) ++events.exits;
  };
}

// Each case quits twice in one run: the first quit is asked about and turned down, and the second
// goes through after the latest run has changed to a scheduled one.
TEST(QuitGuard, DuringTheFirstBuildAnythingButQuitKeepsTheProgramRunningInTheTray) {
  struct Case {
    runner::Reason reason;
    webshell::DialogPick pick;
    std::string name;
  };
  // A retry is asked about just like a first build. The button numbers index the dialog's buttons,
  // so 0 is "Keep working" and 2 is "Cancel".
  const std::vector<Case> cases{
      {runner::Reason::first_build, webshell::dialog_pick::ClickButton{0}, "Keep working"},
      {runner::Reason::retry, webshell::dialog_pick::ClickButton{2}, "Cancel"},
      {runner::Reason::first_build, webshell::dialog_pick::PressEscape{}, "Escape"},
  };
  for (const Case& c : cases) {
    ShellTestOptions options;
    options.pick = [pick = c.pick](const webshell::MessageDialog&) { return pick; };
    ShellTestApp test(options);
    test.recorded->set_latest_run(c.reason);
    QuitCleanupFlag cleaned_up{false};
    RunEvents events;
    const int code = run_test_app(
        *test.app,
        [&](const App& app) {
          // The window must be on screen first, because the test is about a refused quit hiding
          // it.
          ASSERT_TRUE(build_main_window(app).has_value());
          ASSERT_TRUE(pump_until([&] {
            auto facts = window_facts(app, "main");
            return facts && facts->mapped;
          }));
          app.request_exit(0);
          ASSERT_TRUE(pump_until([&] { return events.exit_requests == 1; })) << c.name;
          auto facts = window_facts(app, "main");
          ASSERT_TRUE(facts.has_value()) << facts.error();
          EXPECT_FALSE(facts->visible) << c.name;
          EXPECT_TRUE(facts->skip_taskbar_hint) << c.name;
          // The request was handled but the loop goes on: no Exit event has come and, as the next
          // check shows, no clean-up step has run.
          EXPECT_EQ(events.exits, 0) << c.name;
          EXPECT_EQ(test.recorded->calls(), (std::vector<std::string>{"watch_web_content_process main"})) << c.name;
          // Once the build is over, the next quit goes through unasked.
          test.recorded->set_latest_run(runner::Reason::schedule);
          app.request_exit(0);
        },
        std::chrono::seconds(60), guarded(cleaned_up, events));
    EXPECT_EQ(code, 0) << c.name;
    const auto dialogs = test.recorded->dialogs();
    // One dialog for two quits proves that the second was not asked about.
    ASSERT_EQ(dialogs.size(), 1u) << c.name;
    EXPECT_EQ(dialogs[0].title, "The first build is still running");
    EXPECT_EQ(dialogs[0].message, "Quit stops the build. Close the window to let it finish in the menu bar.");
    ASSERT_EQ(dialogs[0].buttons.size(), 3u);
    EXPECT_EQ(dialogs[0].buttons[0].text, "Keep working");
    EXPECT_EQ(dialogs[0].buttons[0].role, webshell::ButtonRole::yes);
    EXPECT_EQ(dialogs[0].buttons[1].text, "Quit");
    EXPECT_EQ(dialogs[0].buttons[1].role, webshell::ButtonRole::no);
    EXPECT_EQ(dialogs[0].buttons[2].text, "Cancel");
    EXPECT_EQ(dialogs[0].buttons[2].role, webshell::ButtonRole::cancel);
    EXPECT_EQ(test.recorded->calls(), (std::vector<std::string>{"watch_web_content_process main", "kl_stop_at_quit",
                                                                "telemetry_stop"}))
        << c.name;
  }
}

TEST(QuitGuard, QuitDuringTheFirstBuildCleansUpOnceThoughBothExitEventsArrive) {
  ShellTestOptions options;
  // Button 1 is "Quit", the one answer that lets the program end during the build.
  options.pick = [](const webshell::MessageDialog&) { return webshell::dialog_pick::ClickButton{1}; };
  ShellTestApp test(options);
  test.recorded->set_latest_run(runner::Reason::first_build);
  QuitCleanupFlag cleaned_up{false};
  RunEvents events;
  const int code = run_test_app(
      *test.app, [](const App& app) { app.request_exit(3); }, std::chrono::seconds(60), guarded(cleaned_up, events));
  // The code given to request_exit comes through the question unchanged.
  EXPECT_EQ(code, 3);
  EXPECT_EQ(test.recorded->dialogs().size(), 1u);
  EXPECT_EQ(events.exit_requests, 1);
  EXPECT_EQ(events.exits, 1);
  // Both events reach the handler, and the shared flag keeps the second from repeating the
  // clean-up. No window was built, so the list holds nothing else.
  EXPECT_EQ(test.recorded->calls(), kCleanup);
}

TEST(QuitGuard, ARestartAScheduledRunOrNoRunnerQuitsWithoutAQuestion) {
  struct Case {
    std::optional<runner::Reason> reason;
    bool restart;
    int code;
    std::string name;
  };
  // The first case has the reason that would bring up the question, so only the restart can be
  // what skips it. The last case has no latest run at all.
  const std::vector<Case> cases{
      {runner::Reason::first_build, true, webshell::kRestartExitCode, "restart during the first build"},
      {runner::Reason::schedule, false, 0, "a scheduled run"},
      {std::nullopt, false, 0, "no runner"},
  };
  for (const Case& c : cases) {
    ShellTestOptions options;
    // The restart's execution fails here, so the run answers the restart code.
    options.restart_exec = [](const std::filesystem::path&, const std::vector<std::string>&) {
      // The returned text is the failure; a restart that succeeded would replace the test process.
      return std::string("not executed in a test");
    };
    ShellTestApp test(options);
    test.recorded->set_latest_run(c.reason);
    QuitCleanupFlag cleaned_up{false};
    RunEvents events;
    const int code = run_test_app(
        *test.app,
        [restart = c.restart](const App& app) {
          if (restart) {
            app.restart();
          } else {
            app.request_exit(0);
          }
        },
        std::chrono::seconds(60), guarded(cleaned_up, events));
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_TRUE(test.recorded->dialogs().empty()) << c.name;
    // Skipping the question does not skip the clean-up: a restart stops the same two parts in the
    // same order as a plain quit.
    EXPECT_EQ(test.recorded->calls(), kCleanup) << c.name;
  }
}

}  // namespace
}  // namespace zelto::shell
