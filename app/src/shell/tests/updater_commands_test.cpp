// The page's three updater commands through the dispatch, over the managed control.

#include <gtest/gtest.h>

#include <memory>

#include "app/src/shell/tests/support/dispatch_harness.hpp"
#include "app/src/updater/update_engine.hpp"

namespace zelto::shell {
namespace {

using testing::DispatchHarness;

TEST(UpdaterCommandDispatch, AnswersFromTheManagedControl) {
  DispatchHarness harness;
  const std::string did_not_start =
      R"(error {"kind":"not-available-in-context","what":"the updater","context":"",)"
      R"("message":"the updater did not start: see the app log."})";
  // Asked before any control is managed, all three commands give the same structured error.
  EXPECT_EQ(harness.answer("updater_state"), did_not_start);
  EXPECT_EQ(harness.answer("updater_install"), did_not_start);
  EXPECT_EQ(harness.answer("updater_restart"), did_not_start);

  auto control = std::make_shared<updater::UpdaterControl>(std::make_shared<updater::UpdateWake>());
  // Managed on the harness that has already refused, so the commands must look the control up
  // again on each call.
  harness.states->manage(control);
  EXPECT_EQ(harness.answer("updater_state"), R"(ok {"state":"idle"})");
  EXPECT_EQ(harness.answer("updater_install"), R"(error "no update waits for you")");
  EXPECT_EQ(harness.answer("updater_restart"), R"(error "no update is installed yet")");

  // An install is accepted only once an update waits for the person; in the idle state above it
  // was refused.
  updater::control_set_state(*control, updater::UpdateStatus{updater::UpdateStatus::NeedsYou{"1.5.0", "disk full"}});
  EXPECT_EQ(harness.answer("updater_state"), R"(ok {"state":"needs-you","version":"1.5.0","reason":"disk full"})");
  EXPECT_EQ(harness.answer("updater_install"), "ok null");
  // The first request is still pending, since nothing here carries it out, so a second one is
  // refused instead of being queued.
  EXPECT_EQ(harness.answer("updater_install"), R"(error "the install step is already asked for")");
  // Nothing in this test takes the signal, so it can still be seen here.
  EXPECT_TRUE(control->wake()->has_signal());
}

}  // namespace
}  // namespace zelto::shell
