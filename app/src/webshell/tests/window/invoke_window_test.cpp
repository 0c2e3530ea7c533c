// A real window with its web view: the page reaches the program by command name and gets
// exactly one answer per invocation; events and channel messages reach the page.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/src/webshell/channel.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "app/src/webshell/tests/window/window_test_support.hpp"

namespace zelto::webshell::window_tests {
namespace {

namespace fs = std::filesystem;

// The page calls eight commands one after the other, each ending in a different way, and sends all
// the outcomes back in one report. The test compares that report as one string, so a missing,
// doubled or misrouted answer shows up in it.
TEST(InvokeWindow, EachInvocationOfThePageIsAnsweredExactlyOnce) {
  PageReports reports;
  // Counts second answers that were accepted; it has to stay at 0.
  std::atomic<int> second_answers_taken{0};
  std::vector<std::thread> workers;
  std::vector<std::string> checked;

  AppBuilder builder;
  builder
      .page_command_check([&](const PageCommand& command) -> std::expected<void, std::string> {
        checked.push_back(std::string(command.command) + " " + std::string(command.page_url));
        // The check comes before the handler: the handler does not know this command either, so
        // without the refusal here the page would read "command refused_here not found" instead of
        // this text.
        if (command.command == "refused_here") return std::unexpected(std::string("not on this page"));
        return {};
      })
      .invoke_handler([&](Invocation& inv) -> bool {
        // The page's final report is taken first; take answers false for other commands and leaves
        // them to the branches below.
        if (reports.take(inv)) return true;
        if (inv.command == "echo") {
          inv.reply.resolve(boost::json::value{{"args", inv.args}, {"window", inv.window.label()}});
          return true;
        }
        // An exception leaving the handler becomes the page's error, with the command's name and
        // the exception's text in it.
        if (inv.command == "boom") throw std::runtime_error("the body broke");
        if (inv.command == "twice") {
          inv.reply.resolve(boost::json::value("first"));
          // The first answer has settled the invocation, so reject must answer false and the page
          // must still see "first".
          if (inv.reply.reject(boost::json::value("second"))) ++second_answers_taken;
          return true;
        }
        if (inv.command == "later") {
          // The reply moves to a worker, so the handler returns true before there is an answer,
          // and the rejection comes from a thread other than the main one. The error is an object,
          // which the page must get as an object and not as text.
          workers.emplace_back([reply = std::move(inv.reply)]() mutable {
            reply.reject(boost::json::value{{"kind", "not-available-in-context"}, {"what", "x"}});
          });
          return true;
        }
        // Claims the command but leaves the reply untouched; when the reply goes away unanswered,
        // the page is told that the command did not answer.
        if (inv.command == "forget") return true;
        if (inv.command == "threw_in_task") {
          // The task's body throws: its reply is destroyed unanswered on the worker.
          workers.emplace_back([reply = std::move(inv.reply)]() mutable {
            try {
              // Moving the reply into a local of the try block makes the unwinding destroy it,
              // before the catch is entered.
              InvokeReply owned = std::move(reply);
              throw std::runtime_error("task failed");
            } catch (const std::runtime_error&) {
            }
          });
          return true;
        }
        // False means the command is not known here; for kv_ge this turns into "command kv_ge not
        // found".
        return false;
      });
  auto app = builder.build(test_config());
  ASSERT_TRUE(app) << app.error();

  const int code = testing::run_test_app(*app, [&](const App& running) {
    auto window = open_loaded_window(running, window_config("main", "Invoke test"));
    ASSERT_TRUE(window);
    // Each call is awaited before the next starts, so the keys of r are set in a fixed order and
    // the report can be compared as text. The helper catches rejections, so a refused command does
    // not stop the script.
    ASSERT_TRUE(window->eval(R"js((async () => {
      const r = {};
      const call = async (name, cmd, args) => {
        try { r[name] = { ok: await window.__ZELTO__.invoke(cmd, args) }; } catch (e) { r[name] = { err: e }; }
      };
      await call('echo', 'echo', { key: ['a', 'b'], n: 1.5 });
      await call('threw', 'boom');
      await call('twice', 'twice', {});
      await call('later', 'later', {});
      await call('forgot', 'forget', {});
      await call('taskThrew', 'threw_in_task', {});
      await call('unknown', 'kv_ge', {});
      await call('refused', 'refused_here', {});
      r.title = document.title;
      // Reported once the page's text is on screen, for the screenshot below.
      await document.fonts.ready;
      await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));
      await window.__ZELTO__.invoke('report', r);
    })();)js"));
    // The handler runs on this thread too, so the wait has to keep the loop turning.
    ASSERT_TRUE(testing::pump_until([&] { return reports.count() == 1; }));

    const fs::path shot = "/tmp/zelto-webshell-window.png";
    auto saved = testing::save_screenshot_png(shot);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    // A file of 1000 bytes or less would mean that the screenshot holds next to nothing.
    EXPECT_GT(fs::file_size(shot), 1000u);
    running.request_exit(0);
  });
  // Destroying a thread that is still joinable ends the process, so both workers are joined before
  // the vector goes.
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(code, 0);
  // If no report came, at(0) gives an empty string, so this fails with a readable difference
  // rather than reading past the end.
  EXPECT_EQ(reports.at(0),
            R"({"echo":{"ok":{"args":{"key":["a","b"],"n":1.5},"window":"main"}},)"
            R"("threw":{"err":"internal error: command boom failed: the body broke"},)"
            R"("twice":{"ok":"first"},)"
            R"("later":{"err":{"kind":"not-available-in-context","what":"x"}},)"
            R"("forgot":{"err":"internal error: command forget did not answer"},)"
            R"("taskThrew":{"err":"internal error: command threw_in_task did not answer"},)"
            R"("unknown":{"err":"command kv_ge not found"},)"
            R"("refused":{"err":"not on this page"},)"
            R"("title":"Zelto"})");
  EXPECT_EQ(second_answers_taken.load(), 0);
  // front() on an empty vector is undefined, hence the assertion first.
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.front(), "echo zelto-app://localhost/index.html");
}

// The page listens for "tick" events and opens a channel, then reports what it saw when an event
// marked last arrives. The second half tries to lead another window away from its page.
TEST(InvokeWindow, EventsAndChannelMessagesReachThePageInOrder) {
  ovik_kl::testing::LogCapture shell_log("app_lib::webshell");
  PageReports reports;
  std::optional<Channel> channel;
  AppBuilder builder;
  builder.invoke_handler([&](Invocation& inv) -> bool {
    if (reports.take(inv)) return true;
    if (inv.command != "subscribe") return false;
    // A missing argument is passed on as JSON null, so from_arg decides what to say about it and
    // the page gets that text as the rejection.
    const boost::json::value* arg = inv.args.if_contains("onEvent");
    auto opened = Channel::from_arg(inv.window, arg != nullptr ? *arg : boost::json::value());
    if (!opened) {
      inv.reply.reject(boost::json::value(opened.error()));
    } else {
      channel = *opened;
      inv.reply.resolve(nullptr);
    }
    return true;
  });
  auto app = builder.build(test_config());
  ASSERT_TRUE(app) << app.error();

  const int code = testing::run_test_app(*app, [&](const App& running) {
    auto window = open_loaded_window(running, window_config("events"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->eval(R"js((async () => {
      window.seen = { events: [], messages: [] };
      window.__ZELTO__.listen('tick', (e) => {
        window.seen.events.push(e.payload);
        if (e.payload.last) window.__ZELTO__.invoke('report', window.seen);
      });
      const ch = new window.__ZELTO__.Channel((m) => window.seen.messages.push(m));
      await window.__ZELTO__.invoke('subscribe', { onEvent: ch });
    })();)js"));
    // Sending may begin only once the handler has stored the channel, since the sends below
    // dereference it without a check.
    ASSERT_TRUE(testing::pump_until([&] { return channel.has_value(); }));

    // Channel messages from two threads, the main thread's between the worker's: every
    // message keeps its place in the order of the sends.
    std::thread worker([&] {
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(channel->send(boost::json::value(i)));
    });
    // The main thread blocks here without turning the loop, so a send from the worker has to queue
    // its message and not wait for the main thread; otherwise neither would go on. The join also
    // puts 0 to 39 before the 40 sent next.
    worker.join();
    ASSERT_TRUE(channel->send(boost::json::value(40)));
    std::thread emitter([&] {
      ASSERT_TRUE(running.emit("tick", boost::json::value{{"n", 1}}));
      // The mark goes on the last thing sent, so the report the page makes on seeing it should
      // hold all 41 messages and both events.
      ASSERT_TRUE(window->emit("tick", boost::json::value{{"n", 2}, {"last", true}}));
    });
    emitter.join();
    ASSERT_TRUE(testing::pump_until([&] { return reports.count() == 1; }));

    // A window keeps to its page's origin: a navigation elsewhere is refused (and said
    // so in the log) before anything is fetched.
    auto blank = open_loaded_window(running, [] {
      WindowConfig config = window_config("blank");
      config.url = "about:blank";
      return config;
    }());
    ASSERT_TRUE(blank);
    ASSERT_TRUE(blank->eval("location.href = 'https://127.0.0.1:59999/elsewhere';"));
    const auto refused = [&] {
      for (const auto& line : shell_log.lines()) {
        // This is the exact line on_decide_policy logs for a refused navigation, so a change of
        // the wording there must be made here too.
        if (line.text == "window blank: navigation to https://127.0.0.1:59999/elsewhere refused") return true;
      }
      return false;
    };
    EXPECT_TRUE(testing::pump_until(refused));
    // The refusal leaves the window on the page it had.
    EXPECT_EQ(blank->url().value_or("?"), "about:blank");
    running.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  std::string messages;
  // Builds "0,1,2" and so on up to 40, with no comma before the first number.
  for (int i = 0; i <= 40; ++i) messages += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(reports.at(0), R"({"events":[{"n":1},{"n":2,"last":true}],"messages":[)" + messages + "]}");
}

}  // namespace
}  // namespace zelto::webshell::window_tests
