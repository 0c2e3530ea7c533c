// What the page gets and where its links go: the page scripts in their order before the
// page's own code, the window's icon, and links out of the program's origin handed to
// the desktop while the window stays on its page.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

#include "app/src/webshell/tests/window/window_test_support.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::webshell::window_tests {
namespace {

// Shows the page scripts running before the document has a body, reads the icon back from the GTK
// window, and then checks that an icon of the wrong length makes the build fail.
TEST(PageLinksWindow, ThePageScriptsRunInOrderBeforeThePageAndEveryWindowCarriesTheIcon) {
  // A 2 x 2 icon, one colour a pixel: red, green, blue, half-transparent white.
  const std::vector<std::uint8_t> icon = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  AppBuilder builder;
  builder
      .page_scripts({"window.seenByScripts = ['first, no body yet: ' + (document.body === null)];",
                     "window.seenByScripts.push('second');"})
      .window_icon(2, 2, icon);
  auto app = builder.build(test_config());
  ASSERT_TRUE(app) << app.error();

  const int code = testing::run_test_app(*app, [&](const App& running) {
    auto window = open_loaded_window(running, window_config("main"));
    ASSERT_TRUE(window);
    auto seen = testing::page_json(*window, "return [window.seenByScripts, typeof window.__ZELTO__, document.title];");
    ASSERT_TRUE(seen) << seen.error();
    // The page has no window.__ZELTO__ in this set-up, the case that emit_script guards against
    // before it calls __emit.
    EXPECT_EQ(*seen, R"([["first, no body yet: true","second"],"undefined","Zelto"])");

    auto* native = static_cast<GtkWindow*>(window->native_window());
    GdkPixbuf* shown = gtk_window_get_icon(native);
    // The reads below need a real pixbuf, so a missing icon ends the case here.
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 2);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), 2);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(shown));
    const guint8* pixels = gdk_pixbuf_read_pixels(shown);
    const int stride = gdk_pixbuf_get_rowstride(shown);
    std::vector<std::uint8_t> read;
    // A row of two pixels has 8 bytes, but the stride from row to row may be larger, so the rows
    // are copied one by one and any padding is left out.
    for (int row = 0; row < 2; ++row) read.insert(read.end(), pixels + row * stride, pixels + row * stride + 8);
    EXPECT_EQ(read, icon);
    running.request_exit(0);
  });
  EXPECT_EQ(code, 0);

  // Bytes that do not fit the size are a fault of the program's build.
  AppBuilder wrong;
  // 32 x 32 pixels of 4 bytes need 4096 bytes and the icon has 16, so build answers an error and
  // no loop is started.
  wrong.window_icon(32, 32, icon);
  auto refused = wrong.build(test_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the window icon is not 32 x 32 RGBA pixels: it has 16 bytes");
}

// Clicks five links and makes one scripted navigation. Both the scheme and whether a new window is
// asked for decide the outcome, so the cases mix the two.
TEST(PageLinksWindow, LinksOutOfTheProgramsOriginGoToTheDesktopAndTheWindowStaysOnItsPage) {
  ovik_kl::testing::LogCapture shell_log("app_lib::webshell");
  std::mutex mutex;
  std::vector<std::string> handed;
  auto recorder = [&](std::string kind) {
    // The kind is copied, because the handler is called long after recorder has returned; the
    // mutex and the list are shared by reference and must outlive the application's run.
    return [&, kind](const App& app, std::string_view url) {
      // Holds hand_link_over to its rule that link handlers run on the main thread.
      EXPECT_TRUE(app.on_main_thread());
      const std::lock_guard lock(mutex);
      handed.push_back(kind + " " + std::string(url));
    };
  };
  AppBuilder builder;
  builder.open_external(recorder("external")).open_url(recorder("url"));
  auto app = builder.build(test_config());
  ASSERT_TRUE(app) << app.error();
  const auto handed_count = [&] {
    const std::lock_guard lock(mutex);
    return handed.size();
  };
  const auto logged = [&](const std::string& text) {
    // Gives back a predicate with its own copy of the text, which pump_until can call again and
    // again. Each call fetches the lines anew, and one local copy serves both iterators.
    return [&shell_log, text] {
      const auto lines = shell_log.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.text == text; });
    };
  };

  const int code = testing::run_test_app(*app, [&](const App& running) {
    auto window = open_loaded_window(running, window_config("main"));
    ASSERT_TRUE(window);
    // In order: https in a new window goes to open_external, mailto and tel go to open_url with or
    // without a new window, plain http in a new window is dropped, and ftp in the same window is
    // refused.
    auto clicked = testing::page_json(*window, R"js(
      const click = (href, target) => {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        document.body.appendChild(a);
        a.click();
      };
      click('https://example.test/docs?q=1', '_blank');
      click('mailto:someone@example.test');
      click('tel:+4930123456', '_blank');
      click('http://example.test/plain', '_blank');
      click('ftp://example.test/file');
      return true;
    )js");
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_TRUE(testing::pump_until([&] { return handed_count() == 3; })) << handed_count();
    EXPECT_TRUE(testing::pump_until(logged("window main: link to http://example.test/plain dropped")));
    EXPECT_TRUE(testing::pump_until(logged("window main: navigation to ftp://example.test/file refused")));
    // The scheme is the same as in the first link, but this would replace the page rather than
    // open a new window, so it is refused and not handed over.
    ASSERT_TRUE(window->eval("location.href = 'https://example.test/';"));
    EXPECT_TRUE(testing::pump_until(logged("window main: navigation to https://example.test/ refused")));
    // Leaves time for a late navigation or a fourth hand-over to show before the state is checked.
    testing::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(window->url().value_or("?"), "zelto-app://localhost/index.html");
    running.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  const std::lock_guard lock(mutex);
  // The exact list also proves that the dropped and refused addresses reached neither handler, and
  // that the order of the clicks was kept.
  EXPECT_EQ(handed, (std::vector<std::string>{"external https://example.test/docs?q=1",
                                              "url mailto:someone@example.test", "url tel:+4930123456"}));
}

}  // namespace
}  // namespace zelto::webshell::window_tests
