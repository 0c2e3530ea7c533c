/*
 * Drives agent access through its whole life on an AgentHost: the stored switch, start, stop,
 * sign-out, restart and quit. A start needs the signed-in and enabled flags and an open knowledge
 * layer; it records the owner's grant in the ledger and listens on the socket. Outcomes are read
 * from the status, the emitted events, the log, the socket file and the ledger. The flags in
 * memory and the switch in the database are separate, and several tests check where they may
 * differ. Coroutines are run to their end with block_on, except where a test needs a start that is
 * still waiting.
 */
#include "app/src/agent/agent_state.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>

#include "app/src/agent/tests/support/agent_host.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto::agent::state_test {
namespace {

using testing::AgentHost;

// A file that cannot be opened reads as an empty string, so comparing a file before and after an
// action means something only if the file exists.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Delegation rows of the ledger file from the owner to the agent (the ledger's own
// genesis grant to the owner is not one).
std::size_t agent_delegation_rows(const std::filesystem::path& ledger) {
  std::size_t rows = 0;
  std::ifstream in(ledger);
  for (std::string line; std::getline(in, line);) {
    // This is a plain text match: it counts a row only if grantor and grantee stand next to each
    // other in that order and without spaces. A change in how the ledger writes its rows would
    // make the count drop to 0.
    if (line.find(R"("_schema":"delegation")") != std::string::npos &&
        line.find(R"("grantor":"owner","grantee":"agent")") != std::string::npos) {
      ++rows;
    }
  }
  return rows;
}

std::vector<ovik_kl::core::ProvenanceDelegation> agent_delegations(ovik_kl::engine::Engine& engine) {
  std::vector<ovik_kl::core::ProvenanceDelegation> found;
  auto audit = engine.provenance();
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed audit is
  // recorded as a test failure and then yields an empty list.
  EXPECT_TRUE(audit.has_value());
  if (!audit) return found;
  for (const auto& delegation : audit->delegations) {
    if (delegation.grantee == "agent") found.push_back(delegation);
  }
  return found;
}

json::object parsed(const std::string& text) { return boost::json::parse(text).as_object(); }

// Each case removes one more obstacle, from no database holder up to a stored JSON true. The text
// "true" and the number 1 must both read as off, so a loose conversion to bool would fail here.
TEST(AgentSetting, OnlyAStoredJsonTrueSwitchesAgentAccessOn) {
  struct Case {
    const char* name;
    bool holder;
    bool connection;
    std::optional<json::value> stored;
    bool on;
  };
  const std::vector<Case> cases = {
      {"no holder", false, false, std::nullopt, false},
      {"no account database", true, false, std::nullopt, false},
      {"no row", true, true, std::nullopt, false},
      {"the text true", true, true, json::value("true"), false},
      {"the number 1", true, true, json::value(1), false},
      {"false", true, true, json::value(false), false},
      {"true", true, true, json::value(true), true},
  };
  for (const Case& c : cases) {
    AgentHost host;
    if (c.connection) host.open_state_db();
    if (c.stored) {
      ASSERT_TRUE(store::kv_store_set(*host.state_db, agent_enabled_key(), *c.stored).has_value());
    }
    // Done last because the steps above write through the host's database; only the agent's own
    // handle is dropped.
    if (!c.holder) host.agent.state_db.reset();
    EXPECT_EQ(host.kl.runtime.block_on(agent_enabled_setting(host.agent)), c.on) << c.name;
  }
}

TEST(AgentSetting, TheStoreKeepsTheFlagUntilTheDatabaseTookTheValue) {
  AgentHost host;
  // The flag starts as true while both failing calls try to store false, so an early change of the
  // flag would show in the check after them.
  host.state().enabled.store(true);
  // Resetting the handle in this copy leaves host.agent able to reach the database for the calls
  // that follow.
  AgentApp no_holder = host.agent;
  no_holder.state_db.reset();
  EXPECT_EQ(host.kl.runtime.block_on(store_agent_enabled(no_holder, false)).error(), "the store is not open");
  EXPECT_EQ(host.kl.runtime.block_on(store_agent_enabled(host.agent, false)).error(), "Nobody is signed in.");
  EXPECT_TRUE(host.state().enabled.load());

  host.open_state_db();
  ASSERT_TRUE(host.kl.runtime.block_on(store_agent_enabled(host.agent, false)).has_value());
  EXPECT_FALSE(host.state().enabled.load());
  ASSERT_TRUE(host.kl.runtime.block_on(store_agent_enabled(host.agent, true)).has_value());
  EXPECT_TRUE(host.state().enabled.load());
  // Reads the raw text of the row: the JSON literal true, the one stored form that
  // agent_enabled_setting accepts as on.
  auto stored = store::kv_store_get_text(*host.state_db, agent_enabled_key());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, "true");
  // Storing starts nothing.
  EXPECT_FALSE(host.status().running);
  EXPECT_TRUE(host.agent_events().empty());
}

// Follows the events by count: 0 after a start that does nothing, 1 after the real start, still 1
// after a repeated start, 2 after the stop and 3 after a stop with nothing running.
TEST(AgentLifecycle, AStartListensOnceAndAStopEndsItWithOneEventEach) {
  AgentHost host;
  host.open_account();
  host.open_state_db();

  kl::AgentStatus off = host.status();
  EXPECT_FALSE(off.running);
  EXPECT_TRUE(off.clients.empty());
  EXPECT_EQ(off.socket_path, host.socket_path().string());
  EXPECT_EQ(off.exe_path, "/opt/zelto/Zelto");

  // Signed out or switched off: the start does nothing.
  ASSERT_TRUE(host.start().has_value());
  EXPECT_FALSE(host.status().running);
  EXPECT_TRUE(host.agent_events().empty());

  host.switch_on();
  ASSERT_TRUE(host.start().has_value());
  const std::string path = host.socket_path().string();
  EXPECT_EQ(host.logged("agent: listening on " + path), 1u);
  // lstat is used so that a link at the path could not pass for the socket.
  struct stat file {};
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  ASSERT_EQ(host.agent_events().size(), 1u);
  const json::object event = parsed(host.agent_events()[0]);
  EXPECT_EQ(event.at("running"), json::value(true));
  EXPECT_EQ(event.at("enabled"), json::value(true));
  EXPECT_EQ(event.at("signed_in"), json::value(true));
  EXPECT_EQ(event.at("socket_path").as_string(), path);
  EXPECT_EQ(event.at("clients"), json::value(json::array{}));

  // A second start keeps the listener and says nothing.
  std::shared_ptr<AgentServerContext> server;
  host.kl.runtime.block_on([&]() -> boost::asio::awaitable<void> {
    // The listener belongs to the agent state's lock, so the test takes that lock before reading
    // it, as it must for any look at the listener.
    auto guard = co_await host.state().lock.lock();
    server = host.state().listener->server;
  }());
  ASSERT_TRUE(host.start().has_value());
  EXPECT_EQ(host.agent_events().size(), 1u);
  host.kl.runtime.block_on([&]() -> boost::asio::awaitable<void> {
    auto guard = co_await host.state().lock.lock();
    EXPECT_TRUE(host.state().listener.has_value() && host.state().listener->server == server);
  }());

  host.stop();
  EXPECT_EQ(host.logged("agent: stopped"), 1u);
  // symlink_status examines the name itself; plain exists would also report false for a dangling
  // link left at the path.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  ASSERT_EQ(host.agent_events().size(), 2u);
  EXPECT_EQ(parsed(host.agent_events()[1]).at("running"), json::value(false));

  // A stop while nothing runs: an event, no line.
  host.stop();
  EXPECT_EQ(host.logged("agent: stopped"), 1u);
  EXPECT_EQ(host.agent_events().size(), 3u);
}

TEST(AgentLifecycle, TheQuitStopsTheListenerAndTakesItsSocketFileAway) {
  AgentHost host;
  host.open_account();
  host.open_state_db();
  host.switch_on();
  ASSERT_TRUE(host.start().has_value());
  const std::filesystem::path path = host.socket_path();
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  // Called as a plain function, not through block_on. The socket file must be gone by the time it
  // returns, because at quit nothing later would wait for the removal.
  agent_stop_at_quit(host.agent);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(host.logged("agent: stopped"), 1u);
  EXPECT_FALSE(host.status().running);
}

// In each table case one of the two flags ends up false, so the check must set both flags and
// start nothing. The case with both true follows separately, since it needs an open account.
TEST(AgentLifecycle, TheStartUpCheckReadsTheSessionAndTheStoredSwitch) {
  struct Case {
    const char* name;
    bool session;
    std::optional<std::string> session_failure;
    bool stored_on;
    bool signed_in;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"signed in, nothing stored", true, std::nullopt, false, true, false},
      {"signed out, switched on", false, std::nullopt, true, false, true},
      {"keyring unavailable", true, "keyring_unavailable", true, false, true},
  };
  for (const Case& c : cases) {
    AgentHost host;
    host.open_state_db();
    if (c.session) host.kl.secrets->put(std::string(secrets::kSessionSecret), secrets::StoredSecret{});
    // The session is stored as well in this case, so the result shows that a secret which cannot
    // be read counts as signed out, while the switch is still read from the database.
    if (c.session_failure) host.kl.secrets->fail(std::string(secrets::kSessionSecret), *c.session_failure);
    if (c.stored_on) {
      ASSERT_TRUE(store::kv_store_set(*host.state_db, agent_enabled_key(), json::value(true)).has_value());
    }
    host.kl.runtime.block_on(agent_init_task(host.agent));
    EXPECT_EQ(host.state().signed_in->load(), c.signed_in) << c.name;
    EXPECT_EQ(host.state().enabled.load(), c.enabled) << c.name;
    EXPECT_FALSE(host.status().running) << c.name;
  }

  // Signed in and switched on: the check starts agent access by itself.
  AgentHost host;
  host.open_account();
  host.open_state_db();
  host.kl.secrets->put(std::string(secrets::kSessionSecret), secrets::StoredSecret{});
  ASSERT_TRUE(store::kv_store_set(*host.state_db, agent_enabled_key(), json::value(true)).has_value());
  host.kl.runtime.block_on(agent_init_task(host.agent));
  // The start runs apart from the awaited check, so its event may come after block_on has
  // returned. The loop waits up to 6000 times 10 ms, which is 60 s, and ends at the first event.
  for (int i = 0; i < 6000 && host.agent_events().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(host.status().running);
  EXPECT_EQ(host.agent_events().size(), 1u);
}

TEST(AgentLifecycle, SignOutStopsAndClearsTheFlagsButKeepsTheStoredSwitch) {
  AgentHost host;
  host.open_account();
  host.open_state_db();
  host.switch_on();
  ASSERT_TRUE(host.start().has_value());

  // Sign-out clears both flags in memory and stops the listener but leaves the database row, so
  // the setting read below is still true while the status says disabled.
  host.kl.runtime.block_on(agent_signed_out(host.agent));
  kl::AgentStatus status = host.status();
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.signed_in);
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(host.kl.runtime.block_on(agent_enabled_setting(host.agent)));

  // The next sign-in restores the switch from the store and starts again.
  host.state().signed_in->store(true);
  // Only signed_in was set by hand; enabled is false at this point. A restart that relied on the
  // flag in memory without reading the stored switch would not start.
  host.kl.runtime.block_on(agent_restart_task(host.agent));
  EXPECT_TRUE(host.status().running);
  host.kl.runtime.block_on(agent_signed_out(host.agent));

  // An account whose stored switch is absent stays off.
  ASSERT_TRUE(store::kv_store_delete(*host.state_db, agent_enabled_key()).has_value());
  host.state().signed_in->store(true);
  host.kl.runtime.block_on(agent_restart_task(host.agent));
  status = host.status();
  EXPECT_TRUE(status.signed_in);
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.running);
}

TEST(AgentLifecycle, AStartWaitsForTheKnowledgeLayerWithoutHoldingTheLock) {
  AgentHost host;
  host.open_state_db();
  host.switch_on();
  // An opening slot is neither usable nor failed, so the start has to keep polling.
  ASSERT_TRUE(kl::kl_replace_slot(host.kl.state(), kl::KlSlot::opening()).has_value());
  // 50 polls of 200 ms bring the wait to 10 s, then 110 of 1 s to 120 s: the sleep
  // after the 120 s line is the 161st.
  host.kl.clock->hold_sleep(160);
  std::promise<std::expected<void, std::string>> outcome;
  // Spawned instead of run with block_on, because the test has to act while the start is waiting.
  // If the coroutine threw, the handler would get a default result, which counts as success and
  // fails the assertion on the outcome.
  boost::asio::co_spawn(host.kl.runtime.executor(), agent_start(host.agent),
                        [&outcome](std::exception_ptr, std::expected<void, std::string> result) {
                          outcome.set_value(std::move(result));
                        });
  ASSERT_TRUE(host.kl.clock->wait_parked());
  const std::vector<std::string> waits = host.kl.lines(spdlog::level::info);
  EXPECT_EQ(waits, (std::vector<std::string>{"sources: still waiting for the knowledge layer (60 s)",
                                             "sources: still waiting for the knowledge layer (120 s)"}));

  // The waiting start holds nothing of agent access.
  host.stop();
  EXPECT_FALSE(host.status().running);

  // The slot changes before the clock is released, so the first poll after waking finds the
  // failure and its text becomes the result of the start.
  ASSERT_TRUE(kl::kl_replace_slot(host.kl.state(), kl::KlSlot::failed("the open gave up")).has_value());
  host.kl.clock->release();
  auto result = outcome.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the open gave up");
  EXPECT_FALSE(host.status().running);
}

TEST(AgentLifecycle, StartsFailWithTheTextOfWhatIsMissing) {
  AgentHost host;
  host.open_state_db();
  host.switch_on();
  AgentApp no_holder = host.agent;
  no_holder.kl.state.reset();
  EXPECT_EQ(host.kl.runtime.block_on(agent_start(no_holder)).error(),
            "Zelto could not find the folder for your knowledge layer. See the app log.");

  // Something other than a socket at the socket's path: refused, left in place.
  host.open_account();
  // The account is open by now, so the start gets past the knowledge layer and fails at the bind.
  // Its error puts "bind" and the path in front of the socket code's own text.
  std::filesystem::create_directories(host.socket_path().parent_path());
  { std::ofstream(host.socket_path()) << "x"; }
  const std::string path = host.socket_path().string();
  EXPECT_EQ(host.start().error(), "bind " + path + ": " + path + " exists and is not a socket");
  EXPECT_EQ(slurp(host.socket_path()), "x");
  EXPECT_FALSE(host.status().running);
  EXPECT_TRUE(host.agent_events().empty());
}

TEST(AgentGrant, TwoStartsRecordTheOwnersGrantOnce) {
  AgentHost host;
  host.open_account();
  host.open_state_db();
  host.switch_on();
  ASSERT_TRUE(host.start().has_value());
  host.stop();
  ASSERT_TRUE(host.start().has_value());

  // The grant is counted twice, once in the engine's audit and once as rows in the file, so a
  // duplicate row that the audit merged would still be noticed.
  const auto delegations = agent_delegations(*host.engine());
  ASSERT_EQ(delegations.size(), 1u);
  EXPECT_EQ(delegations[0].grantor, "owner");
  EXPECT_EQ(delegations[0].operations, (std::vector<std::string>{"author-override", "create-object"}));
  EXPECT_FALSE(delegations[0].scope.has_value());
  EXPECT_EQ(agent_delegation_rows(host.kl.ledger_folder("a") / "log.jsonl"), 1u);
}

TEST(AgentGrant, AnEngineOpenReadOnlyFailsTheStartWithNothingBoundOrWritten) {
  AgentHost host;
  host.open_state_db();
  host.switch_on();

  ovik_kl::testing::TempDir ledger;
  ovik_kl::core::BootOptions options;
  options.empty_start = true;
  options.attach_surface = ovik_kl::d2::surface_attach();
  // This first boot creates the ledger while nobody holds its lock. Its result is dropped at the
  // end of the statement, before the lock is taken.
  ASSERT_TRUE(ovik_kl::core::boot(ledger.path().string(), options, false).has_value());
  const std::string lock_path = ledger.file("log.jsonl.lock");
  zelto::testing::FlockHolder other(lock_path);
  ASSERT_TRUE(other.locked());
  // Confirms that the other holder really blocks the lock; otherwise the engine below would not be
  // in the state this test is about.
  ASSERT_FALSE(ovik_kl::core::fsl::acquire_ledger_lock(lock_path).has_value());
  auto runtime = ovik_kl::core::boot(ledger.path().string(), options, true);
  ASSERT_TRUE(runtime.has_value());
  auto engine = ovik_kl::engine::Engine::create(std::move(*runtime), std::nullopt, lock_path, nullptr);
  ASSERT_TRUE(kl::kl_replace_slot(host.kl.state(), kl::KlSlot::open(engine)).has_value());
  // Taken after both boots, so any difference later can come only from the attempted start.
  const std::string before = slurp(ledger.path() / "log.jsonl");

  EXPECT_EQ(host.start().error(), "the ledger is open in another Zelto; Agent access stays off");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host.socket_path())));
  EXPECT_EQ(slurp(ledger.path() / "log.jsonl"), before);
  EXPECT_TRUE(agent_delegations(*engine).empty());
  EXPECT_FALSE(host.status().running);
  EXPECT_TRUE(host.agent_events().empty());
  // The ledger folder and the lock holder were declared after the host and are destroyed before
  // it. Emptying the slot keeps the host from holding an engine whose folder is already gone.
  ASSERT_TRUE(kl::kl_replace_slot(host.kl.state(), kl::KlSlot::no_account()).has_value());
}

TEST(AgentExePath, TheAppImageFirstThenTheExecutableElseNothing) {
  ovik_kl::testing::TempDir dir;
  // The target need not exist: the link is read, not followed. That makes the result the same on a
  // machine without the app, while the "missing" name gives an empty string.
  std::filesystem::create_symlink("/opt/bin/zelto", dir.path() / "exe");
  EXPECT_EQ(agent_exe_path("/home/u/Zelto.AppImage", dir.path() / "exe"), "/home/u/Zelto.AppImage");
  EXPECT_EQ(agent_exe_path("", dir.path() / "exe"), "/opt/bin/zelto");
  EXPECT_EQ(agent_exe_path(nullptr, dir.path() / "exe"), "/opt/bin/zelto");
  EXPECT_EQ(agent_exe_path(nullptr, dir.path() / "missing"), "");
}

}  // namespace
}  // namespace zelto::agent::state_test
