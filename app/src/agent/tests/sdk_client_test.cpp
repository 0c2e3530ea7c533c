// The official MCP client (npm @modelcontextprotocol/sdk, locked in mcp-client/) against
// the real socket: the server runs in this process, the client in a Node child.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/agent/mcp_identity.hpp"
#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "app/src/agent/tools/tool_router.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace sdk_client_test {

namespace fs = std::filesystem;

// Runs the server in this process on a socket in a temporary folder, with a Node script as its
// client, then checks the JSON report the script prints. The router's tool bodies are a recorder,
// so the test sees both ends: what the client got back, and which arguments and client identity
// reached a tool. The script's exit status is checked before its output is parsed.
const fs::path kClientFolder = fs::path(ZELTO_SOURCE_DIR) / "app/src/agent/tests/mcp-client";

// Answers every call that reaches it with the search record it read.
class RecordingBodies final : public ToolBodies {
 public:
  boost::asio::awaitable<std::expected<ToolResult, ToolError>> call(ToolService&, ToolParams params,
                                                                    std::shared_ptr<const McpPeer> peer) override {
    const ClientIdentity client = client_identity(*peer);
    // Nothing is awaited between this lock and the co_return, so the coroutine never suspends
    // while it holds the mutex.
    std::lock_guard lock(mutex_);
    calls_.push_back(params);
    clients_.push_back(client);
    json::object answer;
    // The query goes in before the hits because the test compares the answer as text, and the
    // object keeps its insertion order.
    if (const auto* search = std::get_if<Search>(&params)) answer.emplace("query", search->query);
    answer.emplace("hits", json::array{});
    co_return tool_success_result(std::move(answer));
  }
  std::vector<ToolParams> calls() const {
    // Copies out under the lock, because the test reads while the server is still running.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<ClientIdentity> clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ToolParams> calls_;
  std::vector<ClientIdentity> clients_;
};

struct ChildRun {
  // Stays -1 when the pipe cannot be opened, so the caller's check for 0 fails before it parses
  // empty output.
  int status = -1;
  std::string output;
};

ChildRun run_client(const fs::path& socket) {
  // The quotes keep a path with spaces as one shell word; neither path may itself hold a single
  // quote.
  const std::string command = "node '" + (kClientFolder / "sdk_client_check.mjs").string() + "' '" + socket.string() + "'";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) run.output.append(chunk, got);
  // This is a wait status, not an exit code: 0 means a normal exit with 0, while an exit code of 1
  // reads as 256.
  run.status = ::pclose(pipe);
  return run;
}

TEST(SdkClient, TheOfficialClientConnectsListsAndCallsOverTheSocket) {
  if (!fs::exists(kClientFolder / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP client's packages are not installed (app/src/agent/tests/mcp-client/install.sh)";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "Node.js is not on PATH";

  ovik_kl::testing::TempDir home;
  const fs::path socket = agent_socket_path(home.path() / "works.quenth.zelto");
  auto bodies = std::make_shared<RecordingBodies>();
  // Declared after the temporary folder, so it is destroyed first and the socket's folder outlives
  // it.
  testing::RunningAgentServer server(socket, ::getuid(),
                                     [bodies](std::shared_ptr<AgentServerContext> context, StopSignal stop) {
                                       return tool_router(std::move(context), std::move(stop), bodies);
                                     });

  const ChildRun run = run_client(socket);
  ASSERT_EQ(run.status, 0) << run.output;
  const json::object seen = boost::json::parse(run.output).as_object();

  EXPECT_EQ(seen.at("protocolVersion"), "2025-11-25");
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("serverInfo")), R"({"name":"zelto","version":"0.6.2"})");
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("capabilities")), R"({"tools":{}})");
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("tools")),
            R"(["add_note","answer_commitment","find_contact","get_project","get_source","list_commitments",)"
            R"("list_projects","record_fact","retract_fact","search","track_project","untrack_project"])");
  EXPECT_EQ(seen.at("schemaFailures"), json::array{});
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("searchSchemaAccepts")), R"({"query":true,"extra":false})");

  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("found")),
            R"({"content":[{"type":"text","text":"{\"query\":\"x\",\"hits\":[]}"}],)"
            R"("structuredContent":{"query":"x","hits":[]},"isError":false})");
  // Arguments that do not read come back as a result marked as an error, whose text names the
  // unknown field and the accepted ones.
  const json::object& refused = seen.at("refused").as_object();
  EXPECT_EQ(refused.at("isError"), true);
  EXPECT_EQ(ovik_kl::js::compact_json_text(refused.at("content")),
            R"([{"type":"text","text":"failed to deserialize parameters: unknown field `extra`, expected `query` or `limit`"}])");

  // Only the call whose arguments read reached the tool, with the client's own identity.
  ASSERT_EQ(bodies->calls().size(), 1u);
  // The limit left out of the arguments arrives as nullopt, not as a filled-in default.
  EXPECT_EQ(bodies->calls()[0], ToolParams(Search{"x", std::nullopt}));
  EXPECT_EQ(bodies->clients()[0], (ClientIdentity{"sdk-client-check", "1.0.0"}));
}

}  // namespace sdk_client_test
}  // namespace zelto::agent
