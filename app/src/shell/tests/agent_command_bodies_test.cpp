// The agent commands and the log tail as the page reaches them through the dispatch:
// the refusal without agent access, the status of a set-up agent access, and the
// bundle saved into the Downloads folder named by a real user-dirs.dirs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/src/agent/agent_state.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/shell/tests/support/dispatch_harness.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::shell {
namespace {

namespace fs = std::filesystem;
using testing::DispatchHarness;

// Gives the JSON string literal of a text, quotes and escapes included, so that a temporary path
// is compared in the form it has inside an answer: /tmp/a becomes "/tmp/a" with its quotes.
std::string quoted_text(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

/// The harness's registry again, its runtime record with a real blocking pool.
void with_blocking_pool(DispatchHarness& harness, std::shared_ptr<ovik_kl::engine::BlockingPool> pool) {
  // The registry is replaced because the first state registered for a type stays, so a second
  // runtime record would not take effect. The new one is empty: call this before managing other
  // states.
  harness.states = std::make_shared<webshell::StateRegistry>();
  // The dispatch looks states up through the host, so the host must point at the new registry too.
  harness.host.states = harness.states;
  harness.states->manage(std::make_shared<ProgramRuntime>(ProgramRuntime{harness.io.get_executor(), std::move(pool)}));
}

TEST(AgentCommandBodies, WithoutAgentAccessTheSwitchAndTheStatusRefuse) {
  DispatchHarness harness;
  // No AgentApp is managed here. Switching off is refused just as switching on is, so a page
  // cannot take the call for a success.
  const std::string refusal = R"(error "Agent access is not available in this copy of Zelto")";
  EXPECT_EQ(harness.answer("agent_status"), refusal);
  EXPECT_EQ(harness.answer("agent_set_enabled", R"({"enabled":true})"), refusal);
  EXPECT_EQ(harness.answer("agent_set_enabled", R"({"enabled":false})"), refusal);
}

TEST(AgentCommandBodies, TheStatusOfSetUpAgentAccessIsItsRecord) {
  DispatchHarness harness;
  const ovik_kl::testing::TempDir data;
  auto agent = std::make_shared<agent::AgentApp>();
  agent->executor = harness.io.get_executor();
  // A fixed path keeps the answer independent of where the test program lies.
  agent->exe_path = [] { return std::string("/opt/zelto/Zelto"); };
  agent->state = std::make_shared<agent::AgentState>(data.path());
  harness.states->manage(agent);
  // The socket path is derived from the data folder given to AgentState, and it is reported
  // although nothing is running.
  const std::string socket = (data.path() / "agent" / "agent.sock").string();
  EXPECT_EQ(harness.answer("agent_status"),
            R"(ok {"enabled":false,"running":false,"signed_in":false,"exe_path":"/opt/zelto/Zelto","socket_path":)" +
                quoted_text(socket) + R"(,"clients":[]})");
}

TEST(AgentCommandBodies, TheBundleIsSavedOnlyIntoAConfiguredDownloadsFolder) {
  const ovik_kl::testing::TempDir home;
  // With HOME in a temporary folder and XDG_CONFIG_HOME unset, the lookup falls to .config under
  // that HOME. Otherwise the user-dirs.dirs of whoever runs the test would decide the result.
  zelto::testing::ScopedEnv home_env("HOME", home.path().string());
  zelto::testing::ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  zelto::testing::ScopedEnv appimage_env("APPIMAGE", "/opt/zelto/Zelto.AppImage");
  auto pool = std::make_shared<ovik_kl::engine::BlockingPool>(1);
  DispatchHarness harness;
  with_blocking_pool(harness, pool);

  // No user-dirs.dirs, then one without a Downloads entry: refused, nothing written.
  EXPECT_EQ(harness.answer("agent_save_mcpb"), R"(error "this platform reports no Downloads folder")");
  fs::create_directories(home.path() / ".config");
  ovik_kl::testing::write_file((home.path() / ".config" / "user-dirs.dirs").string(),
                               "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_EQ(harness.answer("agent_save_mcpb"), R"(error "this platform reports no Downloads folder")");
  // Neither the home folder itself nor a guessed folder serves as a substitute.
  EXPECT_FALSE(fs::exists(home.path() / "Zelto.mcpb"));
  EXPECT_FALSE(fs::exists(home.path() / "Dl"));

  // The same harness is asked again after the file changes, so the entry must be read per call.
  // $HOME/Dl expands to the temporary home, and the command has to create Dl, which the check
  // above found absent.
  ovik_kl::testing::write_file((home.path() / ".config" / "user-dirs.dirs").string(),
                               "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  const fs::path bundle = home.path() / "Dl" / "Zelto.mcpb";
  EXPECT_EQ(harness.answer("agent_save_mcpb"), "ok " + quoted_text(bundle.string()));
  EXPECT_TRUE(fs::is_regular_file(bundle));
}

TEST(AgentCommandBodies, TheCommandsThatNeedTheApplicationSayItIsMissing) {
  DispatchHarness harness;
  // The runtime record is complete, so the application is the state that the answers name.
  with_blocking_pool(harness, std::make_shared<ovik_kl::engine::BlockingPool>(1));
  const std::string missing = R"(error "state not managed: the application")";
  EXPECT_EQ(harness.answer("app_log_tail"), missing);
  EXPECT_EQ(harness.answer("agent_install_codex"), missing);
  EXPECT_EQ(harness.answer("agent_install_claude_desktop"), missing);
}

}  // namespace
}  // namespace zelto::shell
