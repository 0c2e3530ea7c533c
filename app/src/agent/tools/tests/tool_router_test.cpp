/*
 * Tests the router between a session and the tool bodies: it lists the definitions, reads JSON
 * arguments into typed records and shapes what a body answers. The real bodies are replaced by
 * RecordingBodies, which stores what it is given and returns a preset answer, so a test can tell
 * whether a call got through and with which record. Arguments pass through wire_arguments first,
 * to have the form a session would hand over. Two tables hold the texts that must be refused and
 * those that must be read.
 */
#include "app/src/agent/tools/tool_router.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/net/tests/support/task_runner.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/strict_json.hpp"

namespace zelto::agent::tool_router_tests {
namespace {

/// Records every call it gets and answers what the test set.
class RecordingBodies final : public ToolBodies {
 public:
  boost::asio::awaitable<std::expected<ToolResult, ToolError>> call(ToolService& /*service*/, ToolParams params,
                                                                    std::shared_ptr<const McpPeer> peer) override {
    // The two vectors grow together, one entry for each call, so equal indexes belong to the same
    // call.
    calls.push_back(std::move(params));
    peers.push_back(std::move(peer));
    // The member is copied out and not moved, so one answer serves as many calls as a test makes.
    co_return answer;
  }

  std::vector<ToolParams> calls;
  std::vector<std::shared_ptr<const McpPeer>> peers;
  std::expected<ToolResult, ToolError> answer = tool_success_result(json::object{});
};

/// Arguments as the session reads them off the wire: a repeated key keeps its first
/// place and takes its last value.
json::value wire_arguments(std::string_view text) {
  ovik_kl::js::StrictJsonOptions options;
  options.repeated = ovik_kl::js::RepeatedKey::keep_last;
  auto value = ovik_kl::js::parse_strict_json(text, options);
  EXPECT_TRUE(value.has_value()) << text;
  // A text that does not parse fails the expectation and yields null, so the test goes on without
  // touching an empty result.
  return value ? std::move(*value) : json::value();
}

// Holds a router with its context, bodies and peer. Members are initialised in the order of
// declaration, and the service is built from context and bodies, so those two must stay above it.
class ToolRouter : public ::testing::Test {
 protected:
  // Runs the coroutine to its end and returns its outcome, so the tests can be written as plain
  // sequential code.
  std::expected<ToolResult, ToolError> call(std::string name, json::value arguments) {
    return zelto::testing::run_task(service->call_tool(std::move(name), std::move(arguments), peer));
  }

  std::shared_ptr<AgentServerContext> context =
      new_agent_server(kl::KlApp{}, std::make_shared<std::atomic<bool>>(true), static_cast<std::uint32_t>(::getuid()));
  std::shared_ptr<RecordingBodies> bodies = std::make_shared<RecordingBodies>();
  std::shared_ptr<ToolService> service = tool_router(context, StopSignal().child(), bodies);
  // An empty peer is enough, as only its address is compared, to show that the same object reaches
  // the body.
  std::shared_ptr<const McpPeer> peer = std::make_shared<const McpPeer>();
};

// Compares the listing entry by entry with tool_definitions, then names both ends so that the
// order is also visible here.
TEST_F(ToolRouter, ListsTheTwelveDefinitionsInByteOrderOfTheirNames) {
  const json::array tools = service->list_tools();
  const auto expected = tool_definitions();
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i], json::value(tool_definition_json(expected[i])));
  EXPECT_EQ(tools.front().at("name"), "add_note");
  EXPECT_EQ(tools.back().at("name"), "untrack_project");
  // Listing takes no token: the bucket is still at its full ten.
  EXPECT_EQ(service->bucket().tokens, 10.0);
}

struct MalformedCase {
  std::string_view tool;
  std::string_view arguments;
  /// The reason after the frame; a case with `suffix` only pins both ends of it.
  std::string_view reason;
  // Left empty, the reason must match exactly. Otherwise the reason is only the start of the text,
  // and what lies between the two ends is free.
  std::string_view suffix = {};
};

// Fields are judged in the order they arrive, so the first bad one decides. For search,
// {"extra":1,"limit":true} complains of the unknown field and the reverse order of the boolean;
// the absent query is not mentioned in either. The number 18446744073709551616 is one more than an
// unsigned 64-bit integer can hold, so it is reported as floating point, and its spelling is left
// open through the suffix.
const std::vector<MalformedCase> kMalformedCases = {
    {"get_project", "{}", "missing field `slug`"},
    {"answer_commitment", R"({"id":"x","reason":"r"})", "missing field `action`"},
    {"search", R"({"extra":1,"limit":true})", "unknown field `extra`, expected `query` or `limit`"},
    {"search", R"({"limit":true,"extra":1})", "invalid type: boolean `true`, expected u64"},
    {"search", R"({"query":"q","limit":-3})", "invalid value: integer `-3`, expected u64"},
    {"search", R"({"query":"q","limit":5.0})", "invalid type: floating point `5.0`, expected u64"},
    {"search", R"({"query":"q","limit":18446744073709551616})", "invalid type: floating point `",
     "`, expected u64"},
    {"list_commitments", R"({"state":{"open":1}})", "invalid type: integer `1`, expected unit"},
    {"list_commitments", R"({"state":{"Open":1}})",
     "unknown variant `Open`, expected one of `proposed`, `open`, `declined`, `done`"},
    {"list_commitments", R"({"state":{}})", "invalid value: map, expected map with a single key"},
    {"list_commitments", R"({"state":2})", "invalid type: integer `2`, expected string or map"},
    {"add_note", R"({"title":"t","refs":"a\tb"})", R"(invalid type: string "a\tb", expected a sequence)"},
    {"add_note", R"({"title":"t","refs":["a",7]})", "invalid type: integer `7`, expected a string"},
    {"list_projects", "[]", "invalid type: sequence, expected struct ListProjects"},
};

// Runs each bad text through the router. The refusal comes back as a result marked as an error and
// not as a JSON-RPC error, with the reason in the text and just the kind in the structured
// content.
TEST_F(ToolRouter, ArgumentsThatDoNotReadAreAMalformedRefusalAndNoBodyRuns) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    const auto outcome = call(std::string(c.tool), wire_arguments(c.arguments));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->is_error);
    EXPECT_EQ(ovik_kl::js::compact_json_text(outcome->structured()), R"({"kind":"malformed"})");
    const std::string_view text = outcome->text;
    // Must hold before the next line cuts the frame off by its length.
    ASSERT_TRUE(text.starts_with("failed to deserialize parameters: ")) << text;
    const std::string_view reason = text.substr(std::string_view("failed to deserialize parameters: ").size());
    if (c.suffix.empty()) {
      EXPECT_EQ(reason, c.reason);
    } else {
      EXPECT_TRUE(reason.starts_with(c.reason) && reason.ends_with(c.suffix)) << reason;
    }
  }
  // Checked once after the loop: not one of the cases may have reached a body.
  EXPECT_TRUE(bodies->calls.empty());
}

// A request and the record that the body must receive for it.
struct ReadCase {
  std::string_view tool;
  std::optional<std::string_view> arguments;  // none: the request had no "arguments"
  ToolParams params;
};

// The repeated slug shows that the last value counts: with the first one, 7, the call would be
// refused. Absent arguments, null and {} all read as the defaults. The action {"due":null} is the
// map form of a variant without content and reads as Action::due.
const std::vector<ReadCase> kReadCases = {
    {"get_project", R"({"slug":7,"slug":"a"})", GetProject{"a"}},
    {"list_projects", std::nullopt, ListProjects{false}},
    {"list_projects", "null", ListProjects{false}},
    {"list_projects", "{}", ListProjects{false}},
    {"list_projects", R"({"include_proposed":true})", ListProjects{true}},
    {"search", R"({"query":"x"})", Search{"x", std::nullopt}},
    {"answer_commitment", R"({"id":"c1","action":{"due":null},"due_date":"2025-01-31"})",
     AnswerCommitment{"c1", Action::due, std::nullopt, "2025-01-31"}},
};

TEST_F(ToolRouter, ArgumentsThatReadReachTheBodyAsTheirRecordWithThePeer) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments.value_or("(none)")));
    // Emptied for each case, so that the count of one and the front entry belong to the call just
    // made.
    bodies->calls.clear();
    // A request without arguments is passed as a default json::value, which is null, so it takes
    // the same path as the text "null".
    const auto outcome = call(std::string(c.tool), c.arguments ? wire_arguments(*c.arguments) : json::value());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, tool_success_result(json::object{}));
    ASSERT_EQ(bodies->calls.size(), 1u);
    EXPECT_TRUE(bodies->calls.front() == c.params);
  }
  // The peers are not cleared between cases, so the last entry is the one of the final call. Equal
  // addresses mean that the peer was passed on and not rebuilt.
  EXPECT_EQ(bodies->peers.back().get(), peer.get());
}

// Tool names are matched exactly, so "SEARCH" is as unknown as "nope". The arguments hold both a
// slug and a query, and the name is still what gets reported.
TEST_F(ToolRouter, ANameNoToolHasIsAJsonRpcErrorEvenWhenOnlyItsCaseDiffers) {
  for (const std::string_view name : {"Get_Project", "SEARCH", "nope", ""}) {
    SCOPED_TRACE(name);
    const auto outcome = call(std::string(name), wire_arguments(R"({"slug":"a","query":"x"})"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, -32602);
    // For the empty name the message simply ends after the space.
    EXPECT_EQ(outcome.error().message, "There is no tool named " + std::string(name));
    ASSERT_TRUE(outcome.error().data.has_value());
    json::object data;
    data.emplace("name", name);
    data.emplace("kind", "unknown-tool");
    // Compared as text, which also pins that name comes before kind.
    EXPECT_EQ(ovik_kl::js::compact_json_text(*outcome.error().data), ovik_kl::js::compact_json_text(data));
  }
  EXPECT_TRUE(bodies->calls.empty());
}

// The same failing body gives two different outcomes, and the data decides: a textual kind makes
// it a result the agent can read, while no data leaves it a JSON-RPC error.
TEST_F(ToolRouter, ABodyRefusalWithAKindIsAToolResultAndOneWithoutDataStaysAJsonRpcError) {
  json::object extra;
  extra.emplace("retry_after_s", 1);
  bodies->answer = std::unexpected(tool_error("rate-limited", "Slow down.", std::move(extra)));
  auto refused = call("search", wire_arguments(R"({"query":"x"})"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->text, "Slow down.");
  EXPECT_EQ(ovik_kl::js::compact_json_text(refused->structured()),
            R"({"retry_after_s":1,"kind":"rate-limited"})");

  const ToolError internal{-32603, "the call did not finish: gone", std::nullopt};
  bodies->answer = std::unexpected(internal);
  auto failed = call("search", wire_arguments(R"({"query":"x"})"));
  ASSERT_FALSE(failed.has_value());
  // Passed through untouched, code and message included.
  EXPECT_EQ(failed.error(), internal);
}

}  // namespace
}  // namespace zelto::agent::tool_router_tests
