#include "app/src/account/agent_access.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "app/src/account/account_work.hpp"
#include "app/src/agent/tests/support/agent_host.hpp"

namespace zelto::account::agent_access_test {
namespace {

using agent::testing::AgentHost;

TEST(AgentAccessAdapter, TheAccountStopClearsBothFlagsStopsTheServerAndSendsOneEvent) {
  AgentHost host;
  host.open_account();
  host.open_state_db();
  host.switch_on();
  ASSERT_TRUE(host.start().has_value());
  ASSERT_EQ(host.agent_events().size(), 1u);

  AccountWork work;
  work.agent = agent_access(std::make_shared<const agent::AgentApp>(host.agent));
  EXPECT_EQ(&work.agent->enabled_flag(), &host.state().enabled);
  EXPECT_EQ(&work.agent->signed_in_flag(), host.state().signed_in.get());
  host.kl.runtime.block_on(stop_account_work(work));

  const kl::AgentStatus status = host.status();
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.signed_in);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(host.logged("agent: stopped"), 1u);
  EXPECT_EQ(host.agent_events().size(), 2u);
  // The stored switch is the account's, and stays.
  EXPECT_TRUE(host.kl.runtime.block_on(agent::agent_enabled_setting(host.agent)));
}

TEST(AgentAccessAdapter, BeforeAgentAccessIsSetUpNothingIsReachedAndAfterwardsItIs) {
  AgentHost host;
  host.open_state_db();
  std::shared_ptr<const agent::AgentApp> found;
  AgentAppFinder find = [&found] { return found; };
  auto access = agent_access(find);
  std::function<void()> restart = deferred_agent_restart(find);

  // Not set up: the stand-in flags take the stores, the stop and the restart do nothing.
  AccountWork work;
  work.agent = access;
  host.kl.runtime.block_on(stop_account_work(work));
  restart();
  EXPECT_FALSE(host.state().signed_in->load());
  EXPECT_TRUE(host.agent_events().empty());

  // Set up: the same adapter and restart reach the state.
  found = std::make_shared<const agent::AgentApp>(host.agent);
  EXPECT_EQ(&access->enabled_flag(), &host.state().enabled);
  host.state().enabled.store(true);
  restart();
  EXPECT_TRUE(host.state().signed_in->load());
  // The restart re-reads the switch (absent here: off) on its own task.
  for (int i = 0; i < 6000 && host.state().enabled.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(host.state().enabled.load());
  EXPECT_FALSE(host.status().running);
}

}  // namespace
}  // namespace zelto::account::agent_access_test
