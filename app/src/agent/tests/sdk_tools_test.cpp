// Every tool once through the official MCP client (npm @modelcontextprotocol/sdk, locked
// in mcp-client/) over the real socket, against the program's tool bodies on the real
// engine: the SDK's own result validation reads each structuredContent and isError we
// send, successes and refusals alike.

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

#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "app/src/agent/tools/agent_tools.hpp"
#include "app/src/agent/tools/tests/support/seeded_ledger.hpp"
#include "app/src/agent/tools/tool_router.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace sdk_tools_test {

namespace fs = std::filesystem;

// Sends sixteen tool calls from a Node client to a server in this process, whose tool bodies work
// on a seeded ledger, and checks what comes back. The calls go to the script in a JSON file;
// result_line reduces each printed result to one line whose prefix tells a success, a refusal or a
// badly shaped result. The calls share one ledger and build on each other, so their order matters,
// and the checks find each answer by its index in the list.
const fs::path kClientFolder = fs::path(ZELTO_SOURCE_DIR) / "app/src/agent/tests/mcp-client";

struct ChildRun {
  int status = -1;
  std::string output;
};

// The script gets the socket and the calls file as its two arguments. Only its standard output is
// captured; what it writes to standard error goes where the test's own does.
ChildRun run_client(const fs::path& socket, const fs::path& calls) {
  const std::string command = "node '" + (kClientFolder / "sdk_tools_check.mjs").string() + "' '" + socket.string() +
                              "' '" + calls.string() + "'";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) run.output.append(chunk, got);
  run.status = ::pclose(pipe);
  return run;
}

struct Call {
  std::string name;
  // JSON text, parsed while the calls file is built, so a malformed literal throws there before
  // any server starts.
  std::string arguments;
};

// Comparing these texts also compares the order of object keys, which comparing the JSON values
// themselves would ignore.
std::string compact(const json::value& value) { return ovik_kl::js::compact_json_text(value); }

/// One result as the SDK returned it: "ok <structured content>" or "refused <structured
/// content>", after checking that its one text item is that content's compact text (a
/// success) or the message (a refusal); what the SDK threw reads "thrown <text>".
std::string result_line(const json::value& seen) {
  const json::object& result = seen.as_object();
  // Looked for first, because the lookups below throw when a key is absent.
  if (const json::value* thrown = result.if_contains("thrown")) return "thrown " + std::string(thrown->as_string());
  const json::array& content = result.at("content").as_array();
  // A wrong number or type of items gets a prefix of its own, so the caller's check for "ok "
  // fails and prints the content.
  if (content.size() != 1 || content[0].at("type") != "text") return "content " + compact(result.at("content"));
  const json::value& structured = result.at("structuredContent");
  const bool refused = result.at("isError").as_bool();
  // Only a success has its text parsed and compared; a refusal's text is a message rather than
  // JSON, and goes unread here.
  if (!refused && compact(boost::json::parse(content[0].at("text").as_string())) != compact(structured)) {
    return "text differs " + compact(content[0].at("text"));
  }
  return (refused ? "refused " : "ok ") + compact(structured);
}

TEST(SdkTools, EveryToolAnswersTheOfficialClientFromTheRealEngine) {
  if (!fs::exists(kClientFolder / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP client's packages are not installed (app/src/agent/tests/mcp-client/install.sh)";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "Node.js is not on PATH";

  testing::OpenLedger ledger;
  testing::seed_person_fixture(ledger);
  // Read from the engine because the id is needed twice: in the request of call 3 and in the exact
  // answer expected for it.
  const std::string mail = testing::seeded_mail_id(*ledger.engine());

  // A clock two seconds on at every reading: the bucket never runs dry over the calls.
  auto readings = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  AgentToolSeams seams;
  // The first reading gives start + 2 s, the second start + 4 s, and so on. The counter sits
  // behind a shared pointer so that copies of this function keep one count, and is atomic because
  // the pool has several threads.
  seams.monotonic_now = [readings, start] { return start + std::chrono::seconds(2) * ++*readings; };
  // The app handed in is ignored: whichever one is asked for, the engine is the seeded ledger's,
  // and a failure to get it is passed on unchanged.
  seams.engine_for = [app = ledger.app](const kl::KlApp&) -> std::expected<std::shared_ptr<AgentEngine>, kl::KlAgentUnavailable> {
    auto engine = kl::kl_engine_for_agent(app);
    if (!engine) return std::unexpected(engine.error());
    return agent_engine_over(std::move(*engine));
  };
  auto pool = std::make_shared<ovik_kl::engine::BlockingPool>(4);
  auto bodies = agent_tool_bodies(pool, std::move(seams));

  // The commitment's id, as the served view names the one group.
  auto view = ledger.engine()->view();
  ASSERT_TRUE(view) << view.error().display();
  // Exactly one, because the element read next becomes the id that call 11 answers and call 1 must
  // list.
  ASSERT_EQ(view->view.commitments.size(), 1u);
  const std::string group = view->view.commitments[0].id;

  ovik_kl::testing::TempDir home;
  // Call 6 names its claim by a placeholder for the claim_ref that call 5 returned, which no one
  // knows before the run. Calls 7 to 9 track Apollo, list it and untrack it again, so moving the
  // listing would change its answer. Calls 3 and 11 carry the ids read from the ledger above.
  const std::vector<Call> calls = {
      /* 0 */ {"find_contact", R"({"query":" LIMA "})"},
      /* 1 */ {"list_commitments", R"({"owner":"ana"})"},
      /* 2 */ {"search", R"({"query":"deck","limit":5})"},
      /* 3 */ {"get_source", R"({"ref":")" + mail + R"("})"},
      /* 4 */ {"get_project", R"({"slug":"ana"})"},
      /* 5 */ {"record_fact", R"({"subject":"ana","name":"role","value":"Designer"})"},
      /* 6 */ {"retract_fact", R"({"claim_ref":"<from 5 claim_ref>","rationale":"wrong"})"},
      /* 7 */ {"track_project", R"({"label":"Apollo","aliases":["ap"]})"},
      /* 8 */ {"list_projects", "{}"},
      /* 9 */ {"untrack_project", R"({"slug":"apollo"})"},
      /* 10 */ {"add_note", R"({"title":"Kickoff","refs":["ana"]})"},
      /* 11 */ {"answer_commitment", R"({"id":")" + group + R"(","action":"done"})"},
      // Refusals reach the client as results marked as errors, with their data; the last
      // is refused by the tool's own check, before the prologue.
      /* 12 */ {"get_project", R"({"slug":"nobody"})"},
      /* 13 */ {"search", R"({"query":""})"},
      /* 14 */ {"get_source", R"({"ref":"m9"})"},
      /* 15 */ {"answer_commitment", R"({"id":"g","action":"due","due_date":"2025-02-30"})"},
  };
  // Calls 0 to 11 must succeed and 12 to 15 must be refused. A call added among the first twelve
  // moves this bound and the indexes in the checks below.
  constexpr std::size_t kSucceeding = 12;

  json::array listed;
  for (const Call& call : calls) {
    json::object entry;
    entry.emplace("name", call.name);
    entry.emplace("arguments", boost::json::parse(call.arguments));
    listed.emplace_back(std::move(entry));
  }
  const fs::path calls_file = home.path() / "calls.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client opens it.
  std::ofstream(calls_file) << compact(listed);

  const fs::path socket = agent_socket_path(home.path() / "works.quenth.zelto");
  // Declared outside the block because the results are read after the server has gone.
  ChildRun run;
  {
    testing::RunningAgentServer server(socket, ::getuid(),
                                       [bodies](std::shared_ptr<AgentServerContext> context, StopSignal stop) {
                                         return tool_router(std::move(context), std::move(stop), bodies);
                                       });
    run = run_client(socket, calls_file);
    // Every call was counted under the client's own name.
    const auto clients = server.context().clients_copy();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].name, "sdk-tools-check");
    // Sixteen calls were sent, so fifteen are counted; the one left out is call 15.
    EXPECT_EQ(clients[0].calls_today, calls.size() - 1) << "a call refused by its own check is not counted";
  }
  // Joined only after the block above has destroyed the server that hands work to the pool.
  pool->join();
  ASSERT_EQ(run.status, 0) << run.output;
  const json::array results = boost::json::parse(run.output).at("results").as_array();
  // One result per call, in the same order, is what lets an index stand for both the call and its
  // answer.
  ASSERT_EQ(results.size(), calls.size()) << run.output;
  std::vector<std::string> lines;
  for (const json::value& result : results) lines.push_back(result_line(result));
  // Has to hold before the checks below, which cut the three characters of "ok " off a line and
  // parse the rest.
  for (std::size_t i = 0; i < kSucceeding; ++i) ASSERT_TRUE(lines[i].starts_with("ok ")) << calls[i].name << ": " << lines[i];

  // Exact where the fixture fixes the answer; else the shape and what the call named.
  const json::object contacts = boost::json::parse(lines[0].substr(3)).as_object();
  // The query was " LIMA ", so neither the spaces around it nor its case keeps it from finding Ana
  // Lima.
  ASSERT_EQ(contacts.at("contacts").as_array().size(), 1u) << lines[0];
  EXPECT_EQ(contacts.at("contacts").as_array()[0].at("slug"), "ana");
  const json::object commitments = boost::json::parse(lines[1].substr(3)).as_object();
  ASSERT_EQ(commitments.at("commitments").as_array().size(), 1u) << lines[1];
  EXPECT_EQ(commitments.at("commitments").as_array()[0].at("id").as_string(), group);
  const json::object found = boost::json::parse(lines[2].substr(3)).as_object();
  EXPECT_GE(found.at("total").to_number<std::int64_t>(), 1) << lines[2];
  EXPECT_LE(found.at("hits").as_array().size(), 5u) << lines[2];
  // The mail goes through compact so that its quotes and line breaks are escaped just as they are
  // in the answer.
  EXPECT_EQ(lines[3], R"(ok {"id":")" + mail + R"(","label":"","sent_at":null,"participants":null,"raw_content":)" +
                          compact(json::value(testing::kSeededMail)) + "}");
  EXPECT_EQ(lines[4], R"(ok {"slug":"ana","label":"Ana Lima","page":)" + std::string(testing::kSeededPage) +
                          R"(,"facts":[{"claim_ref":"d2:claim:1","predicate_kind":"commits-to",)"
                          R"("value":"send the deck","holder":"","cited_ref":"mail-1","cited_quote":"q"}],)"
                          R"("commitments":[],"sources":["mail-1"]})");
  const json::object fact = boost::json::parse(lines[5].substr(3)).as_object();
  ASSERT_TRUE(fact.at("claim_ref").is_string()) << lines[5];
  EXPECT_EQ(fact.at("subject"), "ana");
  EXPECT_EQ(lines[6], R"(ok {"retracted":)" + compact(fact.at("claim_ref")) + "}");
  EXPECT_EQ(lines[7], R"(ok {"slug":"apollo"})");
  const json::object projects = boost::json::parse(lines[8].substr(3)).as_object();
  // Only the project tracked by call 7 is listed, although get_project answered for "ana" in call
  // 4.
  ASSERT_EQ(projects.at("projects").as_array().size(), 1u) << lines[8];
  EXPECT_EQ(projects.at("projects").as_array()[0].at("slug"), "apollo");
  EXPECT_EQ(lines[9], R"(ok {"slug":"apollo"})");
  const json::object note = boost::json::parse(lines[10].substr(3)).as_object();
  EXPECT_TRUE(note.at("note_id").is_string()) << lines[10];
  EXPECT_EQ(lines[11], R"(ok {"id":")" + group + R"(","state":"done"})");

  EXPECT_EQ(lines[12], R"(refused {"kind":"unknown-subject","message":"no subject 'nobody'","slug":"nobody"})");
  EXPECT_EQ(lines[13], R"(refused {"kind":"malformed","message":"query: '' cannot be used","field":"query","value":""})");
  EXPECT_EQ(lines[14], R"(refused {"kind":"unknown-artifact","message":"no artifact 'm9'","id":"m9"})");
  // The date has the right form, but February has no 30th day. Unlike the refusal of call 13, this
  // content carries neither a message nor the value.
  EXPECT_EQ(lines[15], R"(refused {"field":"due_date","kind":"malformed"})");
}

}  // namespace sdk_tools_test
}  // namespace zelto::agent
