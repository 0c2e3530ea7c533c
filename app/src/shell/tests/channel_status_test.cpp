// The page's channel_status reads the push channel's connected flag.

#include <gtest/gtest.h>

#include <memory>

#include "app/src/channel/push_channel_state.hpp"
#include "app/src/shell/tests/support/dispatch_harness.hpp"

namespace zelto::shell {
namespace {

// The test keeps a pointer to the managed state, so each store changes the very object the command
// reads; going back to false shows that no earlier answer is kept.
TEST(ChannelStatus, AnswersTheManagedChannelsConnectedFlag) {
  DispatchHarness harness;
  auto state = std::make_shared<channel::PushChannelState>();
  harness.states->manage(state);
  EXPECT_EQ(harness.answer("channel_status"), R"(ok {"connected":false})");
  state->connected.store(true);
  EXPECT_EQ(harness.answer("channel_status"), R"(ok {"connected":true})");
  state->connected.store(false);
  EXPECT_EQ(harness.answer("channel_status"), R"(ok {"connected":false})");
}

}  // namespace
}  // namespace zelto::shell
