// The official MCP client (npm @modelcontextprotocol/sdk, locked in mcp-client/) starts
// the bridge through its own stdio transport; the bridge relays to the real listener
// running in this process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json/parse.hpp>

#include "app/src/agent/agent_socket.hpp"
#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "app/src/agent/tools/tool_router.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace bridge_client_test {

namespace fs = std::filesystem;
namespace json = boost::json;

// The folder comes from the source tree path compiled into the test, so the check script and its
// installed packages are found from any working directory.
const fs::path kClientFolder = fs::path(ZELTO_SOURCE_DIR) / "app/src/agent/tests/mcp-client";

// Answers every call with the query it read.
class EchoQueryBodies final : public ToolBodies {
 public:
  boost::asio::awaitable<std::expected<ToolResult, ToolError>> call(ToolService&, ToolParams params,
                                                                    std::shared_ptr<const McpPeer>) override {
    json::object answer;
    // A tool other than search leaves "query" out and answers just the empty "hits". The order of
    // the two emplace calls is the order in which the members appear in the expected text.
    if (const auto* search = std::get_if<Search>(&params)) answer.emplace("query", search->query);
    answer.emplace("hits", json::array{});
    co_return tool_success_result(std::move(answer));
  }
};

// Runs the Node script through the shell and returns what it wrote to standard output; its
// standard error is not captured. When popen fails, status keeps the caller's value, so the caller
// must start with a value that is not 0.
std::string run_client(const fs::path& socket, int& status) {
  // The single quotes let the shell hand over each path as one argument even when it holds spaces.
  const std::string command = "node '" + (kClientFolder / "bridge_client_check.mjs").string() + "' '" +
                              ZELTO_BRIDGE_PROBE + "' '" + socket.string() + "'";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
  // pclose waits for the shell and gives a wait status, which is 0 only after a normal exit with
  // code 0. The output is read to its end first, because a child blocked on a full pipe would
  // never exit.
  status = ::pclose(pipe);
  return output;
}

TEST(BridgeClient, TheOfficialStdioClientReachesTheListenerThroughTheBridgeAndItsCloseEndsTheBridge) {
  if (!fs::exists(kClientFolder / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP client's packages are not installed (app/src/agent/tests/mcp-client/install.sh)";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "Node.js is not on PATH";
  // Declared before the server, so the folder with the socket in it is removed only after the
  // server object is gone.
  ovik_kl::testing::TempDir home;
  const fs::path socket = agent_socket_path(home.path() / "works.quenth.zelto");
  auto bodies = std::make_shared<EchoQueryBodies>();
  testing::RunningAgentServer server(socket, ::getuid(),
                                     [bodies](std::shared_ptr<AgentServerContext> context, StopSignal stop) {
                                       return tool_router(std::move(context), std::move(stop), bodies);
                                     });

  int status = -1;
  const std::string output = run_client(socket, status);
  // The output goes into the failure message and is parsed only after a clean exit, since
  // json::parse would throw on a script's partial or empty output.
  ASSERT_EQ(status, 0) << output;
  const json::object seen = json::parse(output).as_object();
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("serverInfo")), R"({"name":"zelto","version":"0.6.2"})");
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("tools")),
            R"(["add_note","answer_commitment","find_contact","get_project","get_source","list_commitments",)"
            R"("list_projects","record_fact","retract_fact","search","track_project","untrack_project"])");
  // The result carries the same answer twice, once as escaped JSON text and once as structured
  // content. The "x" in both shows that the query reached the tool body and came back.
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("found")),
            R"({"content":[{"type":"text","text":"{\"query\":\"x\",\"hits\":[]}"}],)"
            R"("structuredContent":{"query":"x","hits":[]},"isError":false})");
  // A null signal with code 0 means that the bridge ended by itself when the client closed, and
  // was not killed by the client.
  EXPECT_EQ(ovik_kl::js::compact_json_text(seen.at("exit")), R"({"code":0,"signal":null})");
  EXPECT_EQ(std::string(seen.at("stderr").as_string()), "zelto: connected to " + socket.string() + "\nzelto: the host closed the session\n");
}

}  // namespace bridge_client_test
}  // namespace zelto::agent
