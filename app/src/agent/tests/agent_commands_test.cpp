// The page's switch and status commands over the real lifecycle: the real keyless
// engine, a real temp state database and a real socket in the host's data folder.

#include "app/src/agent/agent_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/src/agent/tests/support/agent_host.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto::agent::commands_test {
namespace {

using testing::AgentHost;

/// The stored switch as its JSON text, "" when no row.
std::string stored_switch(AgentHost& host) {
  // Two layers: the outer value says whether the read worked, the inner one whether a row exists.
  // EXPECT does not leave the function, so the return checks the outer layer again.
  auto stored = store::kv_store_get_text(*host.state_db, agent_enabled_key());
  EXPECT_TRUE(stored.has_value());
  return stored && stored->has_value() ? **stored : std::string();
}

// Works on a copy of the host's agent without its state. Switching off is tried as well as on, so
// "off" must not pass as a harmless no-op when there is nothing to switch.
TEST(AgentCommands, WithoutAgentAccessSetUpBothCommandsRefuse) {
  AgentHost host;
  AgentApp never_set_up = host.agent;
  never_set_up.state = nullptr;
  for (bool enabled : {true, false}) {
    auto switched = host.kl.runtime.block_on(agent_set_enabled(never_set_up, enabled));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "Agent access is not available in this copy of Zelto");
  }
  auto status = host.kl.runtime.block_on(agent_status(never_set_up));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Agent access is not available in this copy of Zelto");
}

TEST(AgentCommands, SwitchingOnTwiceKeepsOneListenerAndOffRemovesTheSocket) {
  AgentHost host;
  host.open_account();
  host.open_state_db();
  // Set by hand, as no sign-in runs in this test.
  host.state().signed_in->store(true);

  auto before = host.kl.runtime.block_on(agent_status(host.agent));
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->running);
  EXPECT_TRUE(before->clients.empty());

  auto on = host.kl.runtime.block_on(agent_set_enabled(host.agent, true));
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(on->running);
  EXPECT_TRUE(on->clients.empty());
  EXPECT_EQ(stored_switch(host), "true");
  const std::string path = host.socket_path().string();
  // `lstat` looks at the entry under the path itself and would not follow a link placed there.
  struct stat first {};
  ASSERT_EQ(::lstat(path.c_str(), &first), 0);

  auto again = host.kl.runtime.block_on(agent_set_enabled(host.agent, true));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->running);
  struct stat second {};
  ASSERT_EQ(::lstat(path.c_str(), &second), 0);
  // The same inode shows that the socket file was not replaced. The single log line backs this up,
  // since a file system may give a freed inode number to a new file.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(host.logged("agent: listening on " + path), 1u);

  auto off = host.kl.runtime.block_on(agent_set_enabled(host.agent, false));
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->running);
  // `symlink_status` does not follow links, so even a dangling link left at the path would fail
  // the check.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(stored_switch(host), "false");
}

TEST(AgentCommands, AFailedStartStoresTheSwitchOffAndTellsThePage) {
  AgentHost host;
  host.open_state_db();
  host.state().signed_in->store(true);

  // An engine opened read-only because another process holds the ledger's lock.
  ovik_kl::testing::TempDir ledger;
  ovik_kl::core::BootOptions options;
  options.empty_start = true;
  options.attach_surface = ovik_kl::d2::surface_attach();
  // The first boot only creates the ledger in the empty folder, and its runtime is dropped at
  // once. The second, made while `other` holds the lock, opens the same folder with the last
  // argument true.
  ASSERT_TRUE(ovik_kl::core::boot(ledger.path().string(), options, false).has_value());
  const std::string lock_path = ledger.file("log.jsonl.lock");
  zelto::testing::FlockHolder other(lock_path);
  ASSERT_TRUE(other.locked());
  auto runtime = ovik_kl::core::boot(ledger.path().string(), options, true);
  ASSERT_TRUE(runtime.has_value());
  // The engine gets no lock, only the lock's path, which matches a ledger that someone else holds.
  auto engine = ovik_kl::engine::Engine::create(std::move(*runtime), std::nullopt, lock_path, nullptr);
  ASSERT_TRUE(kl::kl_replace_slot(host.kl.state(), kl::KlSlot::open(engine)).has_value());

  auto on = host.kl.runtime.block_on(agent_set_enabled(host.agent, true));
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "the ledger is open in another Zelto; Agent access stays off");
  // The command asked for on, yet the stored value is "false": a failed start must not leave a
  // switch that claims otherwise.
  EXPECT_EQ(stored_switch(host), "false");
  EXPECT_FALSE(host.state().enabled.load());
  // Exactly one event, so the page hears of the failure once and sees both flags off.
  ASSERT_EQ(host.agent_events().size(), 1u);
  const json::object event = boost::json::parse(host.agent_events()[0]).as_object();
  EXPECT_EQ(event.at("enabled"), json::value(false));
  EXPECT_EQ(event.at("running"), json::value(false));

  auto status = host.kl.runtime.block_on(agent_status(host.agent));
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->enabled);
  EXPECT_FALSE(status->running);
  // The status names the path where the socket would be even though no file exists there.
  EXPECT_EQ(status->socket_path, (host.data.path() / "agent" / "agent.sock").string());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host.socket_path())));
  // Locals are destroyed in reverse order, so `ledger` goes before `host`; emptying the slot here
  // keeps the host from holding an engine over a ledger that is gone.
  ASSERT_TRUE(kl::kl_replace_slot(host.kl.state(), kl::KlSlot::no_account()).has_value());
}

// A missing holder and a holder without a database are different failures, each with its own text.
TEST(AgentCommands, AFailedStoreEndsTheCommandWithItsText) {
  struct Case {
    bool holder;
    const char* text;
  };
  for (const Case& c : {Case{false, "the store is not open"}, Case{true, "Nobody is signed in."}}) {
    AgentHost host;  // no state database installed in the holder
    if (!c.holder) host.agent.state_db = nullptr;
    host.state().signed_in->store(true);
    auto on = host.kl.runtime.block_on(agent_set_enabled(host.agent, true));
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), c.text);
    // Here the switch could not be stored, so the flag stays off and no event goes out, unlike a
    // failed start, which sends one.
    EXPECT_FALSE(host.state().enabled.load());
    EXPECT_TRUE(host.agent_events().empty());
  }
}

}  // namespace
}  // namespace zelto::agent::commands_test
