// The embedded page in the real engine: an application built from the real context (the
// embedded assets under their policy header, the page capability's check, the global
// page scripts, the window icon) with a stand-in for the program's commands, on a
// virtual screen. The shell's own commands run as the program wires them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/main_window.hpp"
#include "app/src/shell/page_context.hpp"
#include "app/src/shell/shell_commands.hpp"
#include "app/src/webshell/app.hpp"
#include "app/src/webshell/channel.hpp"
#include "app/src/webshell/tests/support/window_probe.hpp"
#include "app/src/webui/app_context.hpp"
#include "app/src/webui/http_plugin.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/json.hpp"

namespace zelto::desktop {
using namespace zelto::shell;
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using webshell::App;
using webshell::Invocation;
using webshell::testing::page_json;
using webshell::testing::pump_until;
using webshell::testing::run_test_app;

// The context is generated once, on the first call, and shared by every test in this process. If
// generation throws, the static stays uninitialised and the next call tries again.
std::shared_ptr<const webui::AppContext> real_context() {
  static const std::shared_ptr<const webui::AppContext> context = [] {
    auto steps = default_desktop_steps();
    auto generated = steps.generate_context();
    if (!generated) throw std::runtime_error("the context was not built: " + generated.error());
    return generated->app;
  }();
  return context;
}

// The program's commands as this test answers them; every call is noted.
class StandInProgram {
 public:
  // Returns true once the call has been answered, false to leave it unanswered. The name is noted
  // before any branch is tried, so commands() also lists calls that this class does not answer.
  bool handle(Invocation& inv) {
    {
      // The lock ends with this block, so it is not held while a reply goes out. The mutex is not
      // recursive: anything that called commands() or channel() on this thread with the lock still
      // held would deadlock.
      const std::lock_guard lock(mutex_);
      commands_.push_back(inv.command);
    }
    if (inv.command == "get_app_version") {
      inv.reply.resolve(json::value{{"version", "0.6.2"}, {"build", "smoke"}});
      return true;
    }
    // Taken only when the test's own argument is present; a plain platform_fetch falls through to
    // the final false.
    if (inv.command == "platform_fetch" && inv.args.contains("smokeChannel")) {
      auto channel = webshell::Channel::from_arg(inv.window, inv.args.at("smokeChannel"));
      if (!channel) {
        inv.reply.reject(json::value(json::string(channel.error())));
        return true;
      }
      {
        // The channel is stored before the reply resolves, so a test that has awaited the answer
        // in the page can rely on channel() holding a value.
        const std::lock_guard lock(mutex_);
        channel_ = *channel;
      }
      inv.reply.resolve(nullptr);
      return true;
    }
    // smokeBytes arrives as a JSON number and is read as a double, which holds the sizes used here
    // (1000000 and 5000000) exactly.
    if (inv.command == "kl_view" && inv.args.contains("smokeBytes")) {
      inv.reply.resolve_json(json_text_of_size(static_cast<std::size_t>(inv.args.at("smokeBytes").to_number<double>())));
      return true;
    }
    return false;
  }

  std::vector<std::string> commands() const {
    const std::lock_guard lock(mutex_);
    return commands_;
  }
  std::optional<webshell::Channel> channel() const {
    const std::lock_guard lock(mutex_);
    return channel_;
  }

  /// {"rows":["ab…","ab…",…]} of exactly `size` bytes (at least 13): rows of 100 bytes,
  /// the first one longer by what is left over. JSON.stringify writes it back as it is.
  static std::string json_text_of_size(std::size_t size) {
    // The head is 9 bytes and the closing "]}" is 2. The least size, 13, leaves 2 bytes for the
    // rows: one empty string "".
    const std::string head = "{\"rows\":[";
    const std::size_t row_bytes = size - head.size() - 2;  // the rows with their commas
    // A row of 100 bytes and its comma take 101; the last row has no comma, hence the + 1. For
    // size 1000000, row_bytes is 999989 and rows is 999990 / 101 = 9900.
    const std::size_t rows = std::max<std::size_t>(1, (row_bytes + 1) / 101);
    // What the other rows and their commas do not use. For size 1000000 that is 999989 - 9899 *
    // 101 = 190 bytes, and 9 + 190 + 999799 + 2 gives the size back. Once the division yields a
    // row, this is between 100 and 200.
    const std::size_t first_row = row_bytes - (rows - 1) * 101;
    std::string text = head;
    text.reserve(size);
    for (std::size_t i = 0; i < rows; ++i) {
      if (i > 0) text += ',';
      text += '"';
      // The two quotes count towards the row's bytes, so they come off the letters: a 100-byte row
      // has 98.
      const std::size_t letters = (i == 0 ? first_row : 100) - 2;
      // Plain a to z needs no escape and takes one byte each, so the length of the page's
      // re-stringified text equals the byte count. Starting at i makes neighbouring rows differ.
      for (std::size_t j = 0; j < letters; ++j) text += static_cast<char>('a' + (i + j) % 26);
      text += '"';
    }
    text += "]}";
    return text;
  }

 private:
  // Guards commands_ and channel_; mutable so that the const readers can lock it. Both readers
  // return copies, which stay valid after the lock is released.
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  // Empty until the page has sent platform_fetch with a usable smokeChannel.
  std::optional<webshell::Channel> channel_;
};

// One application of the real context with the stand-in program, the shell's own
// commands as the program wires them, and its main window "main".
struct SmokeApp {
  // The callbacks set up here capture this, so the object must stay where it was built; its mutex
  // member already rules out copying and moving. Throws if the context or the application cannot
  // be built.
  SmokeApp() {
    auto context = real_context();
    webshell::AppBuilder builder;
    DesktopSteps steps = default_desktop_steps();
    // Replaced before steps is moved into the managed state, so the shell's commands find this
    // recorder and no real browser or mail program is opened by the tests.
    steps.open_url = [this](std::string_view url) -> std::expected<void, std::string> {
      const std::lock_guard lock(mutex);
      opened_urls.emplace_back(url);
      return {};
    };
    // Must come before the move of steps below, since it still reads check_page_command from it.
    plug_page_context(builder, context, steps.check_page_command);
    plug_page_links(builder);
    builder.manage(std::make_shared<DesktopSteps>(std::move(steps)));
    builder.manage(std::make_shared<webui::HttpPlugin>());
    builder.manage(std::make_shared<ErrorReportEnvelopes>());
    builder.invoke_handler([this, context](Invocation& inv) {
      if (app && dispatch_shell_command(app->states(), *context, inv)) return true;
      return program.handle(inv);
    });
    webshell::AppConfig config;
    config.identifier = "works.quenth.zelto.page-smoke";
    config.product_name = "Zelto";
    config.args = {"Zelto"};
    auto built = builder.build(std::move(config));
    if (!built) throw std::runtime_error("the application was not built: " + built.error());
    app.emplace(std::move(*built));
  }

  /// Main thread: the main window with the page loaded.
  std::optional<webshell::Window> open_main_window() const {
    webshell::WindowConfig config;
    config.label = "main";
    config.title = "Zelto";
    config.inner_size = {1200, 820};
    auto window = app->build_window(config);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    // A window that was not built gives nullopt after a test failure. A page that does not load in
    // time is also a failure, but the window is still returned.
    if (!window) return std::nullopt;
    // Shared with the event handler, which stays registered after this function returns; a local
    // bool would dangle if another PageLoaded event came later.
    auto loaded = std::make_shared<bool>(false);
    window->on_event([loaded](const webshell::Window&, const webshell::WindowEvent& event) {
      if (std::holds_alternative<webshell::window_event::PageLoaded>(event)) *loaded = true;
    });
    EXPECT_TRUE(pump_until([&] { return *loaded; })) << "the page did not load";
    return *window;
  }

  std::vector<std::string> opened() const {
    const std::lock_guard lock(mutex);
    return opened_urls;
  }

  StandInProgram program;
  mutable std::mutex mutex;
  /// What reached the desktop's URL opener.
  std::vector<std::string> opened_urls;
  // Declared last and so destroyed first: the members its callbacks use through this are still
  // alive while the application is torn down.
  std::optional<App> app;
};

/// The page's answer to `body`, or the failure's text after a test failure.
std::string in_page(const webshell::Window& window, std::string_view body) {
  // The answer is JSON text, so a string comes back with its quotes. The body is run as an async
  // function: it may await and must return its result.
  auto answer = page_json(window, body);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  return answer ? *answer : "failed: " + answer.error();
}

TEST(PageSmoke, ThePageIsASecureContextUnderItsPolicyAndShowsItself) {
  SmokeApp smoke;
  const int code = run_test_app(*smoke.app, [&](const App& app) {
    auto window = smoke.open_main_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(in_page(*window, "return [window.isSecureContext, typeof crypto.subtle, typeof crypto.subtle.digest];"),
              R"([true,"object","function"])");
    // A script the page did not ship: the policy refuses it and says so.
    EXPECT_EQ(in_page(*window, R"js(
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      window.injectedRan = false;
      const script = document.createElement('script');
      script.textContent = 'window.injectedRan = true;';
      document.head.appendChild(script);
      await new Promise((settled) => setTimeout(settled, 200));
      return { ran: window.injectedRan, violated: violations.length > 0 && violations.every((d) => d.startsWith('script-src')) };
    )js"),
              R"({"ran":false,"violated":true})");

    // The window carries the context's icon, pixel for pixel.
    const webui::RawIcon& icon = real_context()->window_icon;
    // GTK keeps ownership of this pixbuf; it is only borrowed here and must not be unreferenced.
    GdkPixbuf* shown = gtk_window_get_icon(static_cast<GtkWindow*>(window->native_window()));
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(shown), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(shown), 32);
    const guint8* pixels = gdk_pixbuf_read_pixels(shown);
    std::vector<std::uint8_t> rows;
    for (int row = 0; row < 32; ++row) {
      // A pixbuf row may be padded up to its rowstride, so only the 32 * 4 = 128 bytes of pixels
      // are taken from each. The result is tightly packed, 4096 bytes in all.
      rows.insert(rows.end(), pixels + row * gdk_pixbuf_get_rowstride(shown), pixels + row * gdk_pixbuf_get_rowstride(shown) + 128);
    }
    // The form with both ends also compares the lengths, so an icon of another size fails instead
    // of being read past its end.
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), icon.rgba.begin(), icon.rgba.end()));

    // What a person sees, once the page has drawn its text.
    EXPECT_EQ(in_page(*window, R"js(
      await document.fonts.ready;
      for (let i = 0; i < 40 && document.querySelector('#app') && document.querySelector('#app').children.length === 0; ++i) {
        await new Promise((later) => setTimeout(later, 50));
      }
      await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));
      return document.title;
    )js"),
              R"("Zelto")");
    // Keeps the main loop running a little longer so that the drawn page reaches the virtual
    // screen before the screenshot is taken.
    webshell::testing::pump_for(std::chrono::milliseconds(500));
    const fs::path shot = fs::temp_directory_path() / "zelto-page-smoke.png";
    auto saved = webshell::testing::save_screenshot_png(shot);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    std::cout << "screenshot of the page: " << shot.string() << "\n";
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST(PageSmoke, CallsReachTheProgramOnlyThroughTheGrantsOfTheWindow) {
  SmokeApp smoke;
  zelto::testing::FakeHttpServer server;
  server.set_default_answer({200, {{"Content-Type", "text/plain"}}, "hello from loopback"});
  const int code = run_test_app(*smoke.app, [&](const App& app) {
    auto window = smoke.open_main_window();
    ASSERT_TRUE(window);
    // settle turns a rejection into {err}, so one refused call does not end the script and all the
    // outcomes come back in a single answer.
    const std::string answers = in_page(*window, R"js(
      const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
      const z = window.__ZELTO__;
      return {
        version: await settle(z.invoke('get_app_version')),
        opener: await settle(z.invoke('plugin:opener|open_url', { url: 'https://example.test/' })),
        shouting: await settle(z.invoke('KL_VIEW')),
        notify: await settle(z.invoke('plugin:notification|notify', { title: 'x' })),
        permission: await settle(z.invoke('plugin:notification|is_permission_granted')),
        envelope: await settle(z.invoke('plugin:error-report|envelope', { envelope: 'e1' })),
        windowTitle: await settle(z.invoke('plugin:window|title')),
        outOfScope: await settle(z.http.fetch('https://localhost:8443/')),
      };
    )js");
    // Four outcomes are told apart: answered, refused by the grants, granted but answered by
    // nobody (windowTitle), and a URL outside the HTTP scope. KL_VIEW is refused although kl_view
    // is granted, so names match by case.
    EXPECT_EQ(answers,
              R"({"version":{"ok":{"version":"0.6.2","build":"smoke"}},)"
              R"("opener":{"err":"Command plugin:opener|open_url not allowed by ACL"},)"
              R"("shouting":{"err":"Command KL_VIEW not allowed by ACL"},)"
              R"("notify":{"err":"Command plugin:notification|notify not allowed by ACL"},)"
              R"("permission":{"ok":true},)"
              R"("envelope":{"ok":null},)"
              R"("windowTitle":{"err":"command plugin:window|title not found"},)"
              R"("outOfScope":{"err":"url not allowed on the configured scope: https://localhost:8443/"}})");

    // A loopback request of the page through the shell's HTTP plug-in, under its grant's
    // scope, answered as the browser's Response.
    const std::string fetched = in_page(*window, "const r = await window.__ZELTO__.http.fetch('" +
                                                     server.url("/hello") +
                                                     "'); return [r.status, await r.text()];");
    EXPECT_EQ(fetched, R"([200,"hello from loopback"])");
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  // The refused calls never reached the program, nor the ones the shell answers itself.
  const std::vector<std::string> commands = smoke.program.commands();
  const auto reached = [&](std::string_view name) {
    return std::find(commands.begin(), commands.end(), name) != commands.end();
  };
  // Shows that calls are being recorded at all; without it the absences checked next would prove
  // nothing.
  EXPECT_TRUE(reached("get_app_version"));
  for (std::string_view kept_out : {"KL_VIEW", "plugin:opener|open_url", "plugin:notification|notify",
                                    "plugin:notification|is_permission_granted", "plugin:http|fetch"}) {
    EXPECT_FALSE(reached(kept_out)) << kept_out;
  }
  auto envelopes = smoke.app->states().get<ErrorReportEnvelopes>();
  ASSERT_TRUE(envelopes);
  // With no envelope kept, value_or yields a JSON null, so the comparison fails instead of
  // throwing.
  EXPECT_EQ((*envelopes)->last().value_or(nullptr), json::value("e1"));
}

TEST(PageSmoke, EventsAndChannelMessagesFromWorkerThreadsArriveInOrder) {
  // The page script below that checks the order spells out 1000 itself; change the two together.
  constexpr int kEach = 1000;
  SmokeApp smoke;
  const int code = run_test_app(*smoke.app, [&](const App& app) {
    auto window = smoke.open_main_window();
    ASSERT_TRUE(window);
    // The listener and the channel are in place before either thread starts, so no early message
    // can be missed.
    EXPECT_EQ(in_page(*window, R"js(
      window.smoke = { events: [], messages: [] };
      window.__ZELTO__.listen('smoke-tick', (e) => window.smoke.events.push(e.payload.n));
      const channel = new window.__ZELTO__.Channel((m) => window.smoke.messages.push(m.n));
      return await window.__ZELTO__.invoke('platform_fetch', { smokeChannel: channel });
    )js"),
              "null");
    auto channel = smoke.program.channel();
    ASSERT_TRUE(channel);
    // The two threads run at the same time, so order is checked within each stream and not between
    // them.
    std::thread emitter([&] {
      for (int n = 0; n < kEach; ++n) ASSERT_TRUE(app.emit("smoke-tick", json::value{{"n", n}}));
    });
    std::thread sender([&] {
      for (int n = 0; n < kEach; ++n) ASSERT_TRUE(channel->send(json::value{{"n", n}}));
    });
    // The main thread is blocked here and its loop does not run, so emit and send must be able to
    // finish without it. Delivery to the page is awaited afterwards.
    emitter.join();
    sender.join();
    const std::string done = "return window.smoke.events.length + window.smoke.messages.length === " +
                             std::to_string(2 * kEach) + ";";
    // A probe that fails counts as not yet arrived and is tried again until the pump gives up.
    EXPECT_TRUE(pump_until([&] { return page_json(*window, done).value_or("") == "true"; }));
    EXPECT_EQ(in_page(*window, R"js(
      const inOrder = (list) => list.length === 1000 && list.every((n, i) => n === i);
      return [inOrder(window.smoke.events), inOrder(window.smoke.messages)];
    )js"),
              "[true,true]");
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST(PageSmoke, ANavigationOffTheProgramsOriginIsRefusedAndItsLinksGoToTheDesktop) {
  // Created before the application so that the refusal, logged during the run, is caught.
  ovik_kl::testing::LogCapture shell_log("app_lib::webshell");
  SmokeApp smoke;
  const int code = run_test_app(*smoke.app, [&](const App& app) {
    auto window = smoke.open_main_window();
    ASSERT_TRUE(window);
    // Setting location.href only starts the navigation, so the script still returns 1. The mark
    // lives in this document and would be lost if the page were replaced or reloaded.
    EXPECT_EQ(in_page(*window, "window.smokeMark = 'still here'; location.href = 'https://example.test/'; return 1;"),
              "1");
    const auto refused = [&] {
      for (const auto& line : shell_log.lines()) {
        if (line.text == "window main: navigation to https://example.test/ refused") return true;
      }
      return false;
    };
    EXPECT_TRUE(pump_until(refused));
    // Gives a navigation that went ahead despite the log line time to show itself before the page
    // is looked at.
    webshell::testing::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(in_page(*window, "return [window.smokeMark, location.origin];"),
              R"(["still here","zelto-app://localhost"])");

    // Links out of the window go to the desktop: an https one asking for a new window
    // through open_external, a mail link to the URL opener; the page stays.
    EXPECT_EQ(in_page(*window, R"js(
      for (const [href, target] of [['https://example.test/help', '_blank'], ['mailto:owner@example.test', '']]) {
        const a = document.createElement('a');
        a.href = href;
        a.target = target;
        document.body.appendChild(a);
        a.click();
        a.remove();
      }
      return location.origin;
    )js"),
              R"("zelto-app://localhost")");
    EXPECT_TRUE(pump_until([&] { return smoke.opened().size() == 2; }));
    EXPECT_EQ(smoke.opened(), (std::vector<std::string>{"https://example.test/help", "mailto:owner@example.test"}));
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST(PageSmoke, LargeAnswersReachThePageWhole) {
  SmokeApp smoke;
  const int code = run_test_app(*smoke.app, [&](const App& app) {
    auto window = smoke.open_main_window();
    ASSERT_TRUE(window);
    for (const std::size_t size : {std::size_t{1000000}, std::size_t{5000000}}) {
      // Only the length and the time travel back, so the large text crosses once, from the program
      // to the page.
      const std::string answer = in_page(*window, "const started = performance.now();"
                                                  "const v = await window.__ZELTO__.invoke('kl_view', { smokeBytes: " +
                                                      std::to_string(size) +
                                                      " });"
                                                      "const ms = performance.now() - started;"
                                                      "return [JSON.stringify(v).length, Math.round(ms)];");
      auto parsed = ovik_kl::js::parse_json(answer);
      ASSERT_TRUE(parsed && parsed->is_array()) << answer;
      EXPECT_EQ(parsed->as_array().at(0).to_number<double>(), static_cast<double>(size));
      const double ms = parsed->as_array().at(1).to_number<double>();
      // The time is printed and recorded but has no limit, so a slow machine does not fail the
      // test.
      std::cout << "invoke answer of " << size << " bytes: " << ms << " ms\n";
      ::testing::Test::RecordProperty("invoke_" + std::to_string(size) + "_bytes_ms", std::to_string(ms));
    }
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zelto::desktop
