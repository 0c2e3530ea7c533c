// The tray as the program sets it up: in an application of its own (on the main thread,
// where the application's main-thread crossing runs at once), over a recording icon.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/tray/tests/support/fake_tray.hpp"
#include "app/src/tray/tests/support/fake_watcher.hpp"
#include "app/src/tray/tray_app.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::tray {
namespace {

// Sets a product name of its own, so titles in the tests show that it comes from the configuration
// and not from the default.
webshell::AppConfig tray_test_config() {
  webshell::AppConfig config;
  config.identifier = "works.quenth.zelto.tray-test";
  config.product_name = "Zelto Test";
  config.args = {"/proc/self/exe"};
  return config;
}

runner::SourceState first_build_reading(std::uint64_t read, std::uint64_t listed) {
  auto source = runner::SourceState::make("gmail-1");
  source.current = runner::RunFact::make("run-1", runner::Reason::first_build, "2025-01-01T00:00:00.000Z");
  source.current->stage = runner::Stage::reading;
  source.current->counts.read = read;
  source.current->counts.listed = listed;
  return source;
}

// The callbacks set in build() capture `this`, so the object must stay in place once built. `app`
// is declared last and therefore released first, while the lists and the icon the callbacks use
// still exist.
struct TrayApp {
  // Held here as well as by the tray, so a test can read the recorded calls.
  std::shared_ptr<testing::FakeTray> icon = std::make_shared<testing::FakeTray>();
  std::vector<TrayIconSpec> specs;
  std::vector<std::string> actions;
  std::optional<webshell::App> app;

  void build() {
    webshell::AppBuilder builder;
    // No executor is given, so the figure stays on frame 0 and no picture changes mix into the
    // recorded calls.
    builder.setup([this](const webshell::App& built) {
      TraySetup setup;
      setup.actions.show_window = [this] { actions.push_back("show"); };
      setup.actions.quit = [this] { actions.push_back("quit"); };
      setup.animations_off = [] { return false; };
      setup.make_icon = [this](const TrayIconSpec& spec) -> std::expected<std::shared_ptr<TrayBackend>, std::string> {
        // The copy still views the frames through a span; their owner is the state registered with
        // the application.
        specs.push_back(spec);
        return icon;
      };
      return tray_setup(built, std::move(setup));
    });
    auto built = builder.build(tray_test_config());
    // A failed ASSERT returns only from build(), so every test checks `tray.app` before using it.
    ASSERT_TRUE(built) << built.error();
    app = *built;
  }
};

TEST(TrayApp, SetupMakesTheIconWithTheTitleAndTheIdleMenuAndTheHandlersReachTheActions) {
  TrayApp tray;
  tray.build();
  ASSERT_TRUE(tray.app);
  ASSERT_TRUE(managed_tray(*tray.app));
  ASSERT_EQ(tray.specs.size(), 1u);
  const TrayIconSpec& spec = tray.specs.front();
  EXPECT_EQ(spec.id, "zelto");
  EXPECT_EQ(spec.tooltip, tray_program_title(*tray.app));
  EXPECT_TRUE(spec.tooltip.starts_with("Zelto Test")) << spec.tooltip;
  EXPECT_EQ(spec.frame, 0u);
  ASSERT_EQ(spec.frames.size(), kTrayFrameCount);
  EXPECT_EQ(spec.frames[0].width, 44);
  EXPECT_EQ(spec.menu, tray_menu_items(std::nullopt, UpdateOffer::none));

  spec.handlers.on_menu("show");
  spec.handlers.on_menu("restart-update");  // the updater has not wired its actions
  std::vector<std::string> updater;
  // Wired after setup, yet the handlers already captured in the spec must find the new actions on
  // their next call.
  tray_set_update_actions(*tray.app, {[&] { updater.push_back("install"); }, [&] { updater.push_back("restart"); }});
  spec.handlers.on_menu("restart-update");
  spec.handlers.on_icon({TrayIconEvent::Kind::click, TrayMouseButton::right, TrayButtonState::up});
  spec.handlers.on_icon({TrayIconEvent::Kind::click, TrayMouseButton::left, TrayButtonState::up});
  spec.handlers.on_menu("quit");
  // The first "show" is the menu's and the second comes from the left click. The right click adds
  // nothing, and neither does the restart chosen before the updater was wired, as the list below
  // shows.
  EXPECT_EQ(tray.actions, (std::vector<std::string>{"show", "show", "quit"}));
  EXPECT_EQ(updater, (std::vector<std::string>{"restart"}));

  tray_set_update_offer(*tray.app, UpdateOffer::install);
  // An offer touches the menu alone: no tooltip call is recorded with it.
  EXPECT_EQ(tray.icon->take_calls(), (std::vector<std::string>{"menu [show|Show] [install-update|Install update] [quit|Quit]"}));
}

TEST(TrayApp, TheFeedsViewsCarryTheProductNameAndAShownWindowEndsTheReadyHint) {
  TrayApp tray;
  tray.build();
  ASSERT_TRUE(tray.app);
  auto sink = tray_status_sink(*tray.app);
  ASSERT_TRUE(sink);
  const std::vector<runner::SourceState> building = {first_build_reading(12, 40)};
  const std::vector<runner::SourceState> idle = {runner::SourceState::make("gmail-1")};

  // The activity passed here is not used by the sink; the view is worked out from the sources.
  sink->apply_sources(lib::TrayActivity::building, building, false);
  EXPECT_EQ(tray.icon->take_calls(),
            (std::vector<std::string>{"tooltip Zelto Test \u2014 reading 12 of 40",
                                      "menu [status|Building your workspace\u2026|off] [show|Show] [quit|Quit]"}));
  EXPECT_FALSE(tray_reveal_pending(*tray.app)) << "no state database";

  sink->apply_sources(lib::TrayActivity::idle, idle, true);
  // The status line disappears with the build, so the menu is set again along with the tooltip.
  EXPECT_EQ(tray.icon->take_calls(),
            (std::vector<std::string>{"tooltip Zelto Test \u2014 workspace ready", "menu [show|Show] [quit|Quit]"}));

  // Showing the window (no runner here) ends the hint; the feed's flag, read before,
  // no longer brings it back.
  tray_note_window_shown(*tray.app);
  EXPECT_TRUE(managed_tray(*tray.app)->window_shown_since_build.load());
  // The same sources and flag as before, but the hint is now masked and the tooltip falls back to
  // the bare name. The menu already has no status line, so no menu call follows.
  sink->apply_sources(lib::TrayActivity::idle, idle, true);
  EXPECT_EQ(tray.icon->take_calls(), (std::vector<std::string>{"tooltip Zelto Test"}));
}

// The desktop shows a tray while a watcher owns its name: one that appears after the
// start, and goes again, is followed on the main loop.
TEST(TrayApp, TheDesktopShowsTheTrayWhileAWatcherIsOnTheBus) {
  TrayApp tray;
  tray.build();
  ASSERT_TRUE(tray.app);
  EXPECT_FALSE(tray_desktop_shows_tray(*tray.app));
  {
    // The inner scope sets the watcher's lifetime: its end gives up the bus name, and the wait
    // below must see the tray disappear.
    testing::FakeWatcher watcher;
    EXPECT_TRUE(testing::pump_context_until([&] { return tray_desktop_shows_tray(*tray.app); }));
  }
  EXPECT_TRUE(testing::pump_context_until([&] { return !tray_desktop_shows_tray(*tray.app); }));
}

}  // namespace
}  // namespace zelto::tray
