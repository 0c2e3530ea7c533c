/*
 * Runs the animation task on a real io_context in its own thread and checks its whole life: a
 * working view starts it, it moves the frame, and an idle view aborts it and puts the frame back
 * to 0. The poster's queue is never run, so the test reads the frame from the state and not from
 * the icon.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/src/tray/tests/support/fake_tray.hpp"
#include "app/src/tray/tray_view.hpp"

namespace zelto::tray {
namespace {

using namespace std::chrono_literals;

// Waits for `done`, giving up after a generous limit (a stuck task, not a slow one).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TrayAnimationTask, RunsWhileTheSourcesWorkAndStopsOnFrameZeroWhenIdle) {
  boost::asio::io_context context;
  // Without the guard, run() would return at once, as no task has been started yet.
  auto work = boost::asio::make_work_guard(context);
  std::thread runtime([&] { context.run(); });

  auto icon = std::make_shared<testing::FakeTray>();
  testing::FakePoster poster;
  auto state = testing::fake_tray_state(icon, poster);
  state->executor = context.get_executor();

  const TrayView building{"Zelto \u2014 building your workspace", std::string(kBuildingStatus), TrayActivity::building};
  tray_apply_view(state, building);
  tray_apply_view(state, building);  // a later working view leaves the one task running
  EXPECT_TRUE(eventually([&] { return state->frame.get() >= 2; })) << "the figure moves";
  ASSERT_TRUE(state->animation.get().has_value());
  // Copied now because the idle view empties state->animation, and the wait below still needs the
  // handle.
  auto task = *state->animation.get();

  tray_apply_view(state, {"Zelto", std::nullopt, TrayActivity::idle});
  EXPECT_FALSE(state->animation.get().has_value());
  EXPECT_EQ(task.wait(20s), ovik_kl::engine::TaskEnd::aborted);
  EXPECT_EQ(state->frame.get(), 0u);

  work.reset();
  context.stop();
  runtime.join();
}

}  // namespace
}  // namespace zelto::tray
