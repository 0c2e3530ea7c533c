// The telemetry client's view of the main window on a virtual screen: the state read of
// the window check (visible, minimised) and the window events on the state that the
// setup registers.

#include <gtest/gtest.h>

#include "app/src/shell/telemetry_tasks.hpp"
#include "app/src/shell/tests/support/shell_test_app.hpp"
#include "app/src/telemetry/telemetry_state.hpp"
#include "app/src/webshell/tests/support/window_probe.hpp"

namespace zelto::shell::telemetry_window_test {
namespace {

using webshell::testing::pump_until;
using webshell::testing::run_test_app;

TEST(TelemetryWindow, TheStateReadFollowsTheMainWindowAndTheEventsReachTheState) {
  testing::ShellTestApp test;
  const int code = run_test_app(*test.app, [&](const App& app) {
    EXPECT_FALSE(read_main_window_state(app).has_value());  // no main window yet
    // Telemetry off: the state is registered all the same and tracks the window.
    telemetry_setup(app, false, true);
    auto state = app.states().try_get<telemetry::TelemetryState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->started_hidden);
    EXPECT_FALSE(state->active);

    webshell::WindowConfig config;
    config.label = "main";
    auto window = app.build_window(config);
    ASSERT_TRUE(window.has_value()) << window.error();
    ASSERT_TRUE(pump_until([&] {
      const auto read = read_main_window_state(app);
      return read && read->visible == true;
    }));
    const auto shown = read_main_window_state(app);
    EXPECT_EQ(shown->minimised, false);
    telemetry_window_event(app, telemetry::window_state_event(*shown));
    EXPECT_TRUE(state->window_open);

    ASSERT_TRUE(window->hide().has_value());
    ASSERT_TRUE(pump_until([&] {
      const auto read = read_main_window_state(app);
      return read && read->visible == false;
    }));
    telemetry_window_event(app, telemetry::window_state_event(*read_main_window_state(app)));
    EXPECT_FALSE(state->window_open);
    EXPECT_FALSE(state->window_seen);
    telemetry_window_event(app, 0);
    EXPECT_TRUE(state->window_seen);
    telemetry_stop();  // no client: nothing to shut down
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zelto::shell::telemetry_window_test
