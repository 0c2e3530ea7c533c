// The shell's main thread, its windows as the desktop sees them, its dialogs and its
// exit: real GTK on the virtual screen, one application per case.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/src/webshell/message_dialog.hpp"
#include "app/src/webshell/tests/window/window_test_support.hpp"

namespace zelto::webshell::window_tests {
namespace {

using namespace std::chrono_literals;

struct NeverRegistered {};

// Six workers queue 50 jobs each, 300 in all, and one of them also waits for an answer from the
// main thread. After the loop has ended the same calls must be refused rather than queued for
// nobody.
TEST(ShellWindow, WorkFromOtherThreadsRunsOnTheMainThreadAndStopsWithTheLoop) {
  auto app = AppBuilder().build(test_config());
  ASSERT_TRUE(app) << app.error();
  std::atomic<int> ran{0};
  std::atomic<int> off_main{0};
  std::vector<int> answers;
  // A copy of the handle, used further down to call into the application after its loop has ended.
  App kept = *app;

  const int code = testing::run_test_app(*app, [&](const App& running) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) {
          // The job only counts; off_main goes up if it ever runs on another thread.
          ASSERT_TRUE(running.run_on_main([&] {
            if (!running.on_main_thread()) ++off_main;
            ++ran;
          }));
        }
        // call_on_main blocks this worker until the main thread has run the function; 7 says it
        // ran there, -1 that it did not.
        if (w == 0) answers.push_back(*running.call_on_main([&] { return running.on_main_thread() ? 7 : -1; }));
      });
    }
    // The main thread keeps the loop turning while the workers wait on it.
    ASSERT_TRUE(testing::pump_until([&] { return ran.load() == 300 && answers.size() == 1; }));
    // Joining comes after the wait: a join before it would stop the loop that worker 0 depends on
    // for its answer.
    for (auto& worker : workers) worker.join();
    running.request_exit(0);
  });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(off_main.load(), 0);
  EXPECT_EQ(answers, std::vector<int>{7});
  // After the loop: work from another thread is refused, and a wait answers none.
  std::thread late([&] {
    EXPECT_FALSE(kept.run_on_main([] { ADD_FAILURE() << "ran after the loop ended"; }));
    // The wait has to come back without a value; if it blocked, the join below would hang the
    // test.
    EXPECT_FALSE(kept.call_on_main([] { return 1; }).has_value());
  });
  late.join();
  // Nothing has registered a state of this type, so the lookup answers an error.
  const auto missing = kept.state<NeverRegistered>();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("state not managed")) << missing.error();
}

// Follows one window through showing, a refused close, hiding from a worker, showing again and
// destruction, and compares GTK's own view with what the desktop is told.
TEST(ShellWindow, ShowHideAndTheTaskbarHintAsTheDesktopSeesThem) {
  auto app = AppBuilder().build(test_config());
  ASSERT_TRUE(app) << app.error();
  std::vector<std::string> events;

  const int code = testing::run_test_app(*app, [&](const App& running) {
    WindowConfig config = window_config("main", "Zelto — own data");
    config.inner_size = {1200, 820};
    config.min_inner_size = Size{940, 600};
    auto window = running.build_window(config);
    ASSERT_TRUE(window) << window.error();
    window->on_event([&](const Window&, const WindowEvent& event) {
      if (auto* close = std::get_if<window_event::CloseRequested>(&event)) {
        // Prevents the close, so on_delete_event answers TRUE and GTK keeps the window.
        close->api.prevent_close();
        events.push_back("close-requested");
      }
      if (std::holds_alternative<window_event::Destroyed>(event)) events.push_back("destroyed");
    });
    auto facts = [&] { return *testing::window_facts(running, "main"); };
    // Mapping takes a round trip to the X server, so the window's facts are read only after it is
    // done.
    ASSERT_TRUE(testing::pump_until([&] { return facts().mapped; }));
    auto shown = facts();
    EXPECT_EQ(shown.inner_size, (Size{1200, 820}));
    EXPECT_EQ(shown.min_size, (Size{940, 600}));
    EXPECT_EQ(shown.title, "Zelto — own data");
    EXPECT_EQ(shown.net_wm_skip_taskbar, false);
    EXPECT_EQ(*window->is_visible(), true);

    // The person's close: the handler keeps the window.
    gtk_window_close(static_cast<GtkWindow*>(window->native_window()));
    testing::pump_for(50ms);
    EXPECT_TRUE(window->exists());

    // From a worker: hide and leave the taskbar; the worker's query is queued after
    // its changes, so it sees them.
    std::atomic<bool> worker_done{false};
    std::optional<bool> visible_seen_by_worker;
    std::thread worker([&] {
      EXPECT_TRUE(window->hide());
      EXPECT_TRUE(window->set_skip_taskbar(true));
      auto visible = window->is_visible();
      if (visible) visible_seen_by_worker = *visible;
      // Set last: once the main thread reads true here, the value written above is visible to it
      // as well.
      worker_done = true;
    });
    // is_visible in the worker waits for the main thread, so the loop must turn until the worker
    // is done, and the join comes after.
    ASSERT_TRUE(testing::pump_until([&] { return worker_done.load() && !facts().mapped; }));
    worker.join();
    // The optional is compared with false, so a query that failed and left it empty does not pass.
    EXPECT_EQ(visible_seen_by_worker, false);
    auto hidden = facts();
    EXPECT_FALSE(hidden.visible);
    EXPECT_FALSE(hidden.mapped);
    EXPECT_TRUE(hidden.skip_taskbar_hint);

    ASSERT_TRUE(window->show());
    ASSERT_TRUE(window->request_user_attention(AttentionKind::critical));
    ASSERT_TRUE(testing::pump_until([&] { return facts().mapped; }));
    auto back = facts();
    EXPECT_EQ(back.net_wm_skip_taskbar, true);  // the state the window was mapped with
    EXPECT_TRUE(back.urgency_hint);

    // close destroys the window without asking: the list of events below has one
    // "close-requested", from the earlier gtk_window_close. On the main thread it is done when the
    // call returns, so exists is false at once.
    ASSERT_TRUE(window->close());
    EXPECT_FALSE(window->exists());
    EXPECT_EQ(window->show().error(), "window `main` does not exist");
  }, 30s, [&](const App&, const RunEvent& event) {
    // The last window destroyed asks to exit, without a code.
    if (const auto* asked = std::get_if<run_event::ExitRequested>(&event)) {
      events.push_back(asked->code ? "exit-requested with a code" : "exit-requested");
    }
  });
  EXPECT_EQ(code, 0);
  // The order matters too: the window reports its destruction before the application asks whether
  // to exit.
  EXPECT_EQ(events, (std::vector<std::string>{"close-requested", "destroyed", "exit-requested"}));
}

// The responder stands in for the person and answers each dialog with the next entry of a script:
// three dialogs opened from a worker, then one from the main thread.
TEST(ShellWindow, DialogsAnswerTheButtonChosenFromAnyThread) {
  std::vector<DialogPick> script;
  std::vector<std::string> shown;
  AppBuilder builder;
  std::size_t next = 0;
  builder.dialog_responder([&](const MessageDialog& dialog) -> DialogPick {
    shown.push_back(dialog.title + ": " + dialog.message);
    // at() throws if more dialogs appear than the script has entries.
    return script.at(next++);
  });
  auto app = builder.build(test_config());
  ASSERT_TRUE(app) << app.error();

  const MessageDialog question{"The first build is still running",
                               "Quit stops the build.",
                               DialogLevel::info,
                               {{"Keep working", ButtonRole::yes}, {"Quit", ButtonRole::no}, {"Cancel", ButtonRole::cancel}},
                               std::nullopt};
  std::vector<DialogAnswer> answers;
  // The responder holds script by reference, so filling it here, before the loop runs, is early
  // enough. Buttons are numbered from 0: 1 is "Quit" and 2 is "Cancel".
  script = {dialog_pick::ClickButton{1}, dialog_pick::PressEscape{}, dialog_pick::CloseWindow{},
            dialog_pick::ClickButton{2}};
  const int code = testing::run_test_app(*app, [&](const App& running) {
    std::thread worker([&] {
      for (int i = 0; i < 3; ++i) answers.push_back(show_message_dialog(running, question));
    });
    // The worker's dialogs are answered through the main thread, so it pumps until all three
    // answers are there.
    ASSERT_TRUE(testing::pump_until([&] { return answers.size() == 3; }));
    worker.join();
    answers.push_back(show_message_dialog(running, question));  // on the main thread: a nested loop
    running.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown.size(), 4u);
  // Escape and closing the dialog both give the empty answer, not the Cancel button, though the
  // dialog has one.
  EXPECT_EQ(answers, (std::vector<DialogAnswer>{{1, ButtonRole::no, "Quit"},
                                                {},
                                                {},
                                                {2, ButtonRole::cancel, "Cancel"}}));
}

// The first exit request is cancelled by the event handler and the loop goes on; the restart that
// follows is let through.
TEST(ShellWindow, AnExitRequestCanBeCancelledAndARestartRunsTheProgramAgain) {
  std::vector<std::string> seen;
  std::vector<std::string> executed;
  bool cancel_next = true;
  AppBuilder builder;
  builder.restart_exec([&](const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::string line = program.string();
    for (const auto& arg : args) line += " " + arg;
    executed.push_back(line);
    // Returning an error in place of replacing the process lets the test go on and look at what
    // would have been run.
    return std::string("exec refused in the test");
  });
  auto app = builder.build(test_config());
  ASSERT_TRUE(app) << app.error();
  auto on_event = [&](const App&, const RunEvent& event) {
    if (const auto* asked = std::get_if<run_event::ExitRequested>(&event)) {
      seen.push_back("exit-requested " + (asked->code ? std::to_string(*asked->code) : std::string("none")));
      // exchange answers true the first time and false from then on, so just the first request is
      // prevented.
      if (std::exchange(cancel_next, false)) asked->api.prevent_exit();
    } else if (const auto* exit = std::get_if<run_event::Exit>(&event)) {
      seen.push_back("exit " + std::to_string(exit->code));
    }
  };
  const int code = testing::run_test_app(*app, [&](const App& running) {
    // The thread is joined at once while the loop stands still, so request_exit may only queue its
    // request.
    std::thread([&] { running.request_exit(5); }).join();
    ASSERT_TRUE(testing::pump_until([&] { return seen.size() == 1; }));
    running.restart();
  }, 30s, on_event);

  EXPECT_EQ(code, kRestartExitCode);
  // The cancelled request with code 5 has no "exit" line of its own; the restart has both lines.
  EXPECT_EQ(seen, (std::vector<std::string>{"exit-requested 5", "exit-requested 2147483647", "exit 2147483647"}));
  // The path appears twice because the program's file comes first and the whole argument list
  // after it, including its own first entry from test_config.
  EXPECT_EQ(executed, std::vector<std::string>{"/proc/self/exe /proc/self/exe --hidden-not x"});
}

}  // namespace
}  // namespace zelto::webshell::window_tests
