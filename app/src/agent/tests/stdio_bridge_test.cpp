// The agent bridge: its configuration from the environment, and the real bridge process
// against a fake agent socket, a stub desktop program and real lock holders.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/agent/stdio_bridge.hpp"
#include "app/src/agent/tests/support/bridge_process.hpp"
#include "app/src/agent/tests/support/fake_agent_socket.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/engine/tests/support/lock_child.hpp"

namespace zelto::agent {
namespace stdio_bridge_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovik_kl::engine::testing::LockHoldingChild;
using ovik_kl::testing::TempDir;
using testing::BridgeEnv;
using testing::BridgeExit;
using testing::BridgeProcess;
using testing::FakeAgentSocket;

// Checks the bridge at two levels: the functions that turn environment values into a configuration
// are called directly, through a reader over a plain map, and the real bridge runs as a child
// process. For the child, each test sets up what it will find at the socket path, such as a
// scripted fake server, a stub program to launch or nothing, then waits for it to finish and
// compares standard output, standard error and exit code whole. Because the texts are compared
// exactly, a repeated or extra message fails a test too.
lib::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(BridgeConfig, TheWaitIsDigitsAfterAnOptionalPlusElseTheDefault) {
  // The largest 64-bit value is taken as it stands, while one more, 18446744073709551616, falls
  // back to 30000 instead of wrapping round to 0. A bare "+", a sign of "-", a leading space and a
  // trailing unit all give the default as well, so a bad value is never read in part.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases{
      {"+500", 500},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {std::nullopt, 30000},
      {"", 30000},
      {"+", 30000},
      {"-1", 30000},
      {"abc", 30000},
      {"5s", 30000},
      {" 5", 30000},
      {"18446744073709551616", 30000},
  };
  for (const auto& [text, millis] : cases) {
    EXPECT_EQ(parse_bridge_wait(text).count(), millis) << text.value_or("(unset)");
  }
}

TEST(BridgeConfig, SocketStateFolderAndLaunchSwitchComeFromTheEnvironmentThenTheDataFolder) {
  // The reader built by env_of hides only what is asked through it. These two are looked up in the
  // test's own process, and the folders expected below hold only when neither is set there.
  if (std::getenv("KL_STATE_DIR") != nullptr || std::getenv("KL_WORK_DIR") != nullptr) {
    GTEST_SKIP() << "the test run names a knowledge-layer folder";
  }
  const fs::path data = "/data/works.quenth.zelto";
  auto config = bridge_config(env_of({}), data);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->socket_path, data / "agent" / "agent.sock");
  // With no variable set, the state folder is the accounts folder under the data folder. A folder
  // named by ZELTO_AGENT_STATE_DIR is held as a different type, LedgerFolder, as the next case
  // shows.
  EXPECT_EQ(std::get<AccountsFolder>(config->state_folder).path, data / "accounts");
  EXPECT_EQ(config->wait, kDefaultBridgeWait);
  EXPECT_FALSE(config->no_launch);

  config = bridge_config(env_of({{"ZELTO_AGENT_SOCKET", "/run/s.sock"},
                                 {"ZELTO_AGENT_STATE_DIR", "/state"},
                                 {"ZELTO_AGENT_WAIT_MS", "+500"},
                                 {"ZELTO_AGENT_NO_LAUNCH", "1"}}),
                         data);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->socket_path, "/run/s.sock");
  EXPECT_EQ(std::get<LedgerFolder>(config->state_folder).path, "/state");
  EXPECT_EQ(config->wait.count(), 500u);
  EXPECT_TRUE(config->no_launch);

  // Only the exact text "1" forbids the launch; values that look like it, such as "01" or " 1",
  // leave it allowed.
  for (const char* switch_text : {"true", "yes", "01", " 1", ""}) {
    EXPECT_FALSE(bridge_config(env_of({{"ZELTO_AGENT_NO_LAUNCH", switch_text}}), data)->no_launch) << switch_text;
  }
  // Empty values count as unset; without a data folder only the socket variable helps.
  config = bridge_config(env_of({{"ZELTO_AGENT_SOCKET", "/run/s.sock"}, {"ZELTO_AGENT_STATE_DIR", ""}}), std::nullopt);
  ASSERT_TRUE(config.has_value());
  // With the state variable empty and no data folder there is nowhere to look for a ledger, yet
  // the configuration is still valid because the socket is named.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(config->state_folder));
  // An empty socket variable does not count as a path, so without a data folder there is no socket
  // to try and the result is an error.
  EXPECT_EQ(bridge_config(env_of({{"ZELTO_AGENT_SOCKET", ""}}), std::nullopt).error(),
            "this platform reports no data directory");
}

// The bridge's environment for a test: its socket, no launch unless the case says, and
// whatever the case adds.
BridgeEnv bridge_env(const fs::path& socket, BridgeEnv more = {}) {
  BridgeEnv env{{"ZELTO_AGENT_SOCKET", socket.string()}, {"ZELTO_AGENT_NO_LAUNCH", "1"}};
  // The case's values replace the defaults, so passing ZELTO_AGENT_NO_LAUNCH as "" turns the
  // launch back on.
  for (auto& [name, value] : more) env[name] = value;
  return env;
}

TEST(StdioBridge, WithoutADataFolderOrSocketTheBridgeSaysSoAndEnds) {
  // An empty environment and no data folder leave the bridge no path to try, so it ends with code
  // 1 before any connection.
  BridgeProcess bridge({});
  const BridgeExit exit = bridge.finish();
  EXPECT_EQ(exit.err, "zelto: this platform reports no data directory\n");
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.code, 1);
}

TEST(StdioBridge, ALiveSocketIsRelayedToStandardOutputByteForByte) {
  TempDir dir;
  const fs::path socket = dir.path() / "agent.sock";
  // Ends in the middle of a line on purpose: a relay that passed on only complete lines would lose
  // the last bytes.
  const std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"partial\":";
  FakeAgentSocket fake(socket, {FakeAgentSocket::Behaviour::send_and_close, reply});
  BridgeProcess bridge(bridge_env(socket));
  const BridgeExit exit = bridge.finish();
  EXPECT_EQ(exit.out, reply);
  EXPECT_EQ(exit.err, "zelto: connected to " + socket.string() + "\nzelto: Zelto closed the session\n");
  EXPECT_EQ(exit.code, 0);
}

TEST(StdioBridge, ASocketThatAppearsLaterIsFoundOnALaterTry) {
  TempDir dir;
  const fs::path socket = dir.path() / "agent.sock";
  // The socket is there only after 1.2 s, so the first try finds nothing; the 5 s wait set below
  // leaves room for later ones.
  FakeAgentSocket fake(socket, {FakeAgentSocket::Behaviour::send_and_close, "late\n", 1200ms});
  BridgeProcess bridge(bridge_env(socket, {{"ZELTO_AGENT_WAIT_MS", "5000"}}));
  const BridgeExit exit = bridge.finish();
  EXPECT_EQ(exit.out, "late\n");
  EXPECT_EQ(exit.err, "zelto: connected to " + socket.string() + "\nzelto: Zelto closed the session\n");
  EXPECT_EQ(exit.code, 0);
}

TEST(StdioBridge, AConnectFailureOtherThanNothingThereGivesUpAtOnce) {
  struct Case {
    std::string name;
    bool needs_non_root;
    std::function<fs::path(const fs::path&)> prepare;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a folder of mode 000", true,
       [](const fs::path& dir) {
         // Made first and closed second, since nothing can be looked up inside a folder of mode
         // 000. The loop gives the mode back at the end of its body, before the temporary folder
         // is destroyed.
         fs::create_directories(dir / "closed");
         ::chmod((dir / "closed").c_str(), 0);
         return dir / "closed" / "agent.sock";
       },
       "Permission denied"},
      {"a file where a folder belongs", false,
       [](const fs::path& dir) {
         // The path then runs through a regular file, which fails with another error than a socket
         // that is merely absent.
         ovik_kl::testing::write_file((dir / "file").string(), "");
         return dir / "file" / "agent.sock";
       },
       "Not a directory"},
  };
  for (const Case& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root passes any mode
    TempDir dir;
    const fs::path socket = c.prepare(dir.path());
    // A long wait: the give-up must come from the failure, not the deadline.
    BridgeProcess bridge(bridge_env(socket, {{"ZELTO_AGENT_WAIT_MS", "60000"}}));
    const BridgeExit exit = bridge.finish();
    // Both lines are expected: the failure with its path and system error, then the closing text.
    EXPECT_EQ(exit.err, "zelto: cannot connect to " + socket.string() + ": " + c.error + "\nZelto did not start\n")
        << c.name;
    EXPECT_EQ(exit.code, 1) << c.name;
    ::chmod((dir.path() / "closed").c_str(), 0700);
  }
}

struct StubRecord {
  std::map<std::string, std::string> fields;
};

// Reads lines of the form name=value. No file gives nullopt, which means the stub never started,
// while an empty file gives an empty record.
std::optional<StubRecord> read_stub_record(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  StubRecord record;
  std::string text = ovik_kl::testing::read_file(path.string());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline: end then becomes the text's size, start moves one past it
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // Splits at the first equals sign, so "a=b=c" gives "a" the value "b=c". A line without one is
    // skipped, and a repeated name keeps its last value.
    if (equals != std::string::npos) record.fields[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return record;
}

TEST(StdioBridge, NothingListeningStartsTheProgramOnlyWhenNoLedgerIsHeldAndLaunchIsAllowed) {
  struct Case {
    std::string name;
    BridgeEnv env;
    bool hold_kl_state_dir;
    bool stub_expected;
    std::string err;
    // A program that runs but holds no ledger (nobody signed in): its context lock in
    // the data folder is held.
    bool hold_context_lock = false;
  };
  // Each case decides who holds a lock and whether launching is allowed, and the closing message
  // follows from that. A held ledger means the program runs with access turned off; a held context
  // lock alone means it runs signed out, and that message wins even where launching is forbidden.
  // The stub may start only when neither is held.
  const std::vector<Case> cases{
      {"ledger held in KL_STATE_DIR", {}, true, false, "Turn on Agent access in Zelto\n"},
      {"no launch", {{"ZELTO_AGENT_NO_LAUNCH", "1"}}, false, false, "Zelto did not start\n"},
      {"launch allowed, the program never binds",
       {{"ZELTO_STUB_BIND_DELAY_MS", "60000"}},
       false,
       true,
       "zelto: Zelto is not running; starting it\nZelto did not start\n"},
      {"the program runs signed out", {}, false, false, std::string(kRunningSignedOutText) + "\n", true},
      {"the program runs signed out, no launch allowed",
       {{"ZELTO_AGENT_NO_LAUNCH", "1"}},
       false,
       false,
       std::string(kRunningSignedOutText) + "\n",
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path state = dir.path() / "kl";
    fs::create_directories(state);
    const fs::path record = dir.path() / "stub.record";
    // A wait of 0 keeps the cases short. APPIMAGE names the program the bridge launches, here the
    // stub, which writes its record to the path in ZELTO_STUB_RECORD.
    BridgeEnv env{{"ZELTO_AGENT_SOCKET", (dir.path() / "agent.sock").string()},
                  {"ZELTO_AGENT_WAIT_MS", "0"},
                  {"KL_STATE_DIR", state.string()},
                  {"APPIMAGE", ZELTO_APP_STUB},
                  {"ZELTO_STUB_RECORD", record.string()}};
    for (const auto& [name, value] : c.env) env[name] = value;
    std::optional<LockHoldingChild> holder;
    // The lock is taken by another process and before the bridge starts, so the bridge meets it as
    // it would a running program's.
    if (c.hold_kl_state_dir) holder.emplace((state / "log.jsonl.lock").string());
    const fs::path data_folder = dir.path() / "data";
    fs::create_directories(data_folder);
    std::optional<LockHoldingChild> context_holder;
    if (c.hold_context_lock) context_holder.emplace((data_folder / "context.lock").string());
    BridgeProcess bridge(env, {data_folder.string()});
    const BridgeExit exit = bridge.finish();
    EXPECT_EQ(exit.err, c.err) << c.name;
    EXPECT_EQ(exit.code, 1) << c.name;
    EXPECT_EQ(exit.out, "") << c.name;
    if (c.stub_expected) {
      // The stub outlives the bridge; stop it once it has told how it was started.
      for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
      auto started = read_stub_record(record);
      ASSERT_TRUE(started.has_value()) << c.name;
      ::kill(std::stoi(started->fields["pid"]), SIGKILL);
    } else {
      // Something that must not happen cannot be waited for, so a stub started by mistake gets 200
      // ms to write its record before the check.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(fs::exists(record)) << c.name << ": the program was started";
    }
  }
}

TEST(StdioBridge, TheProgramIsStartedOnceHiddenInItsOwnSessionAndConnectedTo) {
  TempDir dir;
  const fs::path socket = dir.path() / "agent.sock";
  const fs::path record = dir.path() / "stub.record";
  // "true" does not forbid the launch; only "1" does. The stub binds after a few tries.
  BridgeProcess bridge({{"ZELTO_AGENT_SOCKET", socket.string()},
                        {"ZELTO_AGENT_NO_LAUNCH", "true"},
                        {"ZELTO_AGENT_WAIT_MS", "20000"},
                        {"ZELTO_AGENT_STATE_DIR", (dir.path() / "kl").string()},
                        {"APPIMAGE", ZELTO_APP_STUB},
                        {"ZELTO_STUB_RECORD", record.string()},
                        {"ZELTO_STUB_BIND_DELAY_MS", "1200"}});
  const BridgeExit exit = bridge.finish();
  // The bridge tries several times during the 1.2 s before the stub binds, and a second launch
  // would print its line again and fail this comparison.
  EXPECT_EQ(exit.err, "zelto: Zelto is not running; starting it\nzelto: connected to " + socket.string() +
                          "\nzelto: Zelto closed the session\n");
  EXPECT_EQ(exit.out, "{\"stub\":true}\n");
  EXPECT_EQ(exit.code, 0);
  auto started = read_stub_record(record);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->fields["args"], "--hidden");
  // A process leads its session exactly when the session id equals its own process id.
  EXPECT_EQ(started->fields["sid"], started->fields["pid"]) << "the program leads a session of its own";
  EXPECT_NE(started->fields["sid"], std::to_string(::getsid(0)));
  // The bridge's standard output carries the protocol to the client, so a program that inherited
  // it could write into the middle of the messages.
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(started->fields[fd], "/dev/null") << fd;
}

TEST(StdioBridge, AfterTheClientsInputEndsTheProgramsLastAnswersGetThrough) {
  struct Case {
    std::string name;
    FakeAgentSocket::Script script;
    std::string out;
  };
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}\n";
  const std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"tools\":[]}}\n";
  // The first case needs the bridge to keep relaying after its input ends, since the answer comes
  // 0.5 s later. The second needs that patience to have a limit: the server never answers or
  // closes, and the bridge must still end by itself with code 0.
  const std::vector<Case> cases{
      {"answered 0.5 s after the end of input",
       {FakeAgentSocket::Behaviour::answer_after_input_ends, answer, 0ms, 500ms},
       answer},
      {"never answered nor closed", {FakeAgentSocket::Behaviour::silent, ""}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path socket = dir.path() / "agent.sock";
    FakeAgentSocket fake(socket, c.script);
    BridgeProcess bridge(bridge_env(socket));
    bridge.write_input(request);
    bridge.close_input();
    const BridgeExit exit = bridge.finish();
    EXPECT_EQ(exit.out, c.out) << c.name;
    EXPECT_EQ(exit.err, "zelto: connected to " + socket.string() + "\nzelto: the host closed the session\n") << c.name;
    EXPECT_EQ(exit.code, 0) << c.name;
    EXPECT_EQ(fake.received(), request) << c.name;
    // The end of input has to reach the server, because the first script answers only after it has
    // seen it.
    EXPECT_TRUE(fake.input_ended()) << c.name;
  }
}

TEST(StdioBridge, SigtermStopsTheRelayCleanlyButKillsABridgeStillConnecting) {
  {
    TempDir dir;
    const fs::path socket = dir.path() / "agent.sock";
    FakeAgentSocket fake(socket, {FakeAgentSocket::Behaviour::silent, ""});
    BridgeProcess bridge(bridge_env(socket));
    // Bytes through the relay show that it, and so its signal listener, runs.
    bridge.write_input("{}\n");
    // Polls for up to 10 s, since a signal sent before the relay runs would meet the behaviour
    // tested in the second block.
    for (int i = 0; i < 1000 && fake.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake.received(), "{}\n");
    bridge.signal(SIGTERM);
    const BridgeExit exit = bridge.finish();
    EXPECT_EQ(exit.err, "zelto: connected to " + socket.string() + "\nzelto: stopped\n");
    EXPECT_EQ(exit.code, 0);
  }
  {
    TempDir dir;
    // The empty switch allows a launch, and the missing program makes it fail. That failure does
    // not end the bridge, which goes on trying under its 60 s wait and so is still connecting when
    // the signal comes.
    BridgeProcess bridge(bridge_env(dir.path() / "agent.sock", {{"ZELTO_AGENT_NO_LAUNCH", ""},
                                                                 {"ZELTO_AGENT_WAIT_MS", "60000"},
                                                                 {"APPIMAGE", (dir.path() / "missing").string()}}));
    ASSERT_TRUE(bridge.wait_for_err("zelto: could not start Zelto: ")) << bridge.err_so_far();
    bridge.signal(SIGTERM);
    const BridgeExit exit = bridge.finish();
    // Here the signal itself ends the process, so there is no "stopped" line and no exit code to
    // check, unlike in the block above.
    EXPECT_EQ(exit.signal, SIGTERM);
    EXPECT_EQ(exit.err, "zelto: Zelto is not running; starting it\nzelto: could not start Zelto: No such file or directory\n");
  }
}

TEST(StdioBridge, AClosedStandardOutputEndsTheBridgeWithTheError) {
  TempDir dir;
  const fs::path socket = dir.path() / "agent.sock";
  // The server keeps sending, so the bridge is bound to write to its output after the reading end
  // has gone.
  FakeAgentSocket fake(socket, {FakeAgentSocket::Behaviour::flood, std::string(4096, 'x') + "\n"});
  BridgeProcess bridge(bridge_env(socket));
  bridge.close_output();
  const BridgeExit exit = bridge.finish();
  // The failed write comes back as an error and is reported with code 1; a bridge killed by
  // SIGPIPE would print nothing about it.
  EXPECT_EQ(exit.err, "zelto: connected to " + socket.string() + "\nzelto: Broken pipe\n");
  EXPECT_EQ(exit.code, 1);
}

}  // namespace stdio_bridge_test
}  // namespace zelto::agent
