// Answers past the line limit through the official MCP client over the real socket: a
// served view whose whole commitment list, project and mail each pass 4 MiB on the line.
// Each call answers its leading items in view order with "truncated", the client's session
// goes on, and the call after them answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/src/agent/bounded_lines.hpp"
#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "app/src/agent/tools/agent_tools.hpp"
#include "app/src/agent/tools/bounded_answer.hpp"
#include "app/src/agent/tools/tests/support/tool_call_harness.hpp"
#include "app/src/agent/tools/tool_router.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace sdk_bounded_test {

namespace fs = std::filesystem;
namespace d2 = ovik_kl::d2;

const fs::path kClientFolder = fs::path(ZELTO_SOURCE_DIR) / "app/src/agent/tests/mcp-client";

std::string run_client(const fs::path& socket, const fs::path& calls, int& status) {
  const std::string command = "node '" + (kClientFolder / "sdk_tools_check.mjs").string() + "' '" + socket.string() +
                              "' '" + calls.string() + "'";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[65536];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
  status = ::pclose(pipe);
  return output;
}

constexpr std::size_t kCommitments = 3000;
constexpr std::size_t kSources = 200'000;

/// A served view whose unfiltered commitment list is about 6.6 MB on the line, and a
/// project "big" holding every commitment and 200,000 sources.
std::shared_ptr<testing::FixtureEngine> large_fixture() {
  auto fixture = std::make_shared<testing::FixtureEngine>();
  const std::string title(1000, 't');
  for (std::size_t i = 0; i < kCommitments; ++i) {
    d2::Commitment commitment;
    commitment.id = fmt::format("c{:04}", i);
    commitment.committer = d2::CommitmentParty{"ana", "Ana \"A\" Lima"};
    commitment.direction = "theirs";
    commitment.title = title;
    commitment.project = d2::CommitmentProject{"big", "Big"};
    fixture->served.commitments.push_back(std::move(commitment));
  }
  d2::SurfaceRecord record;
  record.slug = "big";
  record.label = "Big";
  for (std::size_t i = 0; i < kSources; ++i) record.sources.push_back(fmt::format("mail-{:06}", i));
  fixture->served.records.push_back(std::move(record));
  d2::ArtifactSource mail;
  mail.artifact.id = "m-big";
  // Two-byte characters and quotation marks: a cut must fall on a character's start.
  for (std::size_t i = 0; i < 1'000'000; ++i) mail.artifact.raw_content += "é\"x";
  fixture->known_sources.push_back(std::move(mail));
  return fixture;
}

/// The bytes of the response line that carried `structured` for request `id`: what the
/// client read is the same compact text the server wrote.
std::size_t line_bytes(const json::value& structured, std::size_t id_bytes) {
  const std::string text = ovik_kl::js::compact_json_text(structured);
  return line_cost(text) + (kMaxJsonRpcLineBytes - tool_answer_room() - kToolAnswerIdRoom) + id_bytes;
}

TEST(SdkBounded, AnswersPastTheLineLimitKeepTheirLeadingItemsAndTheSessionGoesOn) {
  if (!fs::exists(kClientFolder / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP client's packages are not installed (app/src/agent/tests/mcp-client/install.sh)";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "Node.js is not on PATH";

  std::shared_ptr<testing::FixtureEngine> fixture = large_fixture();
  const std::string raw = fixture->known_sources[0].artifact.raw_content;
  auto readings = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  AgentToolSeams seams;
  seams.monotonic_now = [readings, start] { return start + std::chrono::seconds(2) * ++*readings; };
  seams.engine_for = [fixture](const kl::KlApp&) -> std::expected<std::shared_ptr<AgentEngine>, kl::KlAgentUnavailable> {
    return fixture;
  };
  auto pool = std::make_shared<ovik_kl::engine::BlockingPool>(2);
  auto bodies = agent_tool_bodies(pool, std::move(seams));

  ovik_kl::testing::TempDir home;
  const fs::path calls_file = home.path() / "calls.json";
  std::ofstream(calls_file) << R"([{"name":"list_commitments","arguments":{}},)"
                               R"({"name":"get_project","arguments":{"slug":"big"}},)"
                               R"({"name":"get_source","arguments":{"ref":"m-big"}},)"
                               R"({"name":"list_commitments","arguments":{"state":"done"}}])";
  const fs::path socket = agent_socket_path(home.path() / "works.quenth.zelto");
  int status = -1;
  std::string output;
  {
    testing::RunningAgentServer server(socket, ::getuid(),
                                       [bodies](std::shared_ptr<AgentServerContext> context, StopSignal stop) {
                                         return tool_router(std::move(context), std::move(stop), bodies);
                                       });
    output = run_client(socket, calls_file, status);
  }
  pool->join();
  ASSERT_EQ(status, 0) << output.substr(0, 2000);
  const json::array results = boost::json::parse(output).at("results").as_array();
  ASSERT_EQ(results.size(), 4u);
  for (const json::value& result : results) {
    ASSERT_FALSE(result.as_object().contains("thrown")) << result.at("thrown");
    ASSERT_FALSE(result.at("isError").as_bool());
    // The text item is the structured content's own text, cut the same way.
    const json::value& text = result.at("content").as_array()[0].at("text");
    EXPECT_EQ(boost::json::parse(text.as_string()), result.at("structuredContent"));
  }
  // The SDK numbers its requests from 0: tools/list was 1, the calls 2 to 5.
  const auto id_bytes = [](std::size_t call) { return std::to_string(call + 2).size(); };

  // Every commitment that fits, in view order, and the record of the cut beside them.
  const json::object& listed = results[0].at("structuredContent").as_object();
  const json::array& commitments = listed.at("commitments").as_array();
  ASSERT_GT(commitments.size(), 100u);
  ASSERT_LT(commitments.size(), kCommitments);
  for (std::size_t i = 0; i < commitments.size(); ++i) ASSERT_EQ(commitments[i].at("id").as_string(), fmt::format("c{:04}", i));
  EXPECT_EQ(ovik_kl::js::compact_json_text(listed.at("truncated")),
            fmt::format(R"({{"shown":{},"total":{}}})", commitments.size(), kCommitments));
  EXPECT_NE(std::string(listed.at("note").as_string()).find("state, direction, owner"), std::string::npos);
  // Cut by the bytes written: within the limit, and one more commitment would pass the
  // room the answer is given (the limit less the room kept for a long request id).
  const std::size_t listed_line = line_bytes(results[0].at("structuredContent"), id_bytes(0));
  EXPECT_LE(listed_line, kMaxJsonRpcLineBytes);
  EXPECT_GT(listed_line + line_cost(ovik_kl::js::compact_json_text(commitments[0])) + 2,
            kMaxJsonRpcLineBytes - kToolAnswerIdRoom + id_bytes(0));

  // The project gives up its sources first, then its commitments.
  const json::object& project = results[1].at("structuredContent").as_object();
  EXPECT_EQ(project.at("sources").as_array().size(), 0u);
  const std::size_t project_commitments = project.at("commitments").as_array().size();
  EXPECT_GT(project_commitments, 100u);
  EXPECT_EQ(ovik_kl::js::compact_json_text(project.at("truncated")),
            fmt::format(R"({{"commitments":{{"shown":{},"total":{}}},"sources":{{"shown":0,"total":{}}}}})",
                        project_commitments, kCommitments, kSources));
  EXPECT_LE(line_bytes(results[1].at("structuredContent"), id_bytes(1)), kMaxJsonRpcLineBytes);

  // The mail's text is cut at a character's start and says how much it kept.
  const json::object& mail = results[2].at("structuredContent").as_object();
  const std::string shown(mail.at("raw_content").as_string());
  EXPECT_GT(shown.size(), 1'000'000u);
  EXPECT_EQ(shown, raw.substr(0, shown.size()));
  EXPECT_EQ(ovik_kl::js::compact_json_text(mail.at("truncated")),
            fmt::format(R"({{"bytes_shown":{},"bytes_total":{}}})", shown.size(), raw.size()));
  EXPECT_LE(line_bytes(results[2].at("structuredContent"), id_bytes(2)), kMaxJsonRpcLineBytes);

  // The session went on: the last call answers, whole.
  EXPECT_EQ(ovik_kl::js::compact_json_text(results[3].at("structuredContent")), R"({"commitments":[]})");
}

}  // namespace sdk_bounded_test
}  // namespace zelto::agent
