/*
 * Checks how a tool call's JSON arguments become a typed record, and the exact text of the refusal
 * when they don't. The helper templates parse a JSON text and hand it to read_tool_arguments; one
 * returns the outcome as it is, the other reduces it to the reason after the shared prefix. A
 * table drives the refusals, with wording compared character for character, so a change to any
 * message shows up here. The later tests cover absent arguments, accepted values and the upper
 * edge of the 64-bit range.
 */
#include "app/src/agent/tools/tool_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace zelto::agent {
namespace {

// The parsed value dies when this returns, so a record must own its strings and lists instead of
// referring into the arguments. The text has to be valid JSON, since boost::json::parse throws
// otherwise. The text "null" gives a pointer to a null value, not a null pointer; the absent case
// needs a direct call.
template <ToolRecord Record>
std::expected<Record, ToolError> read_args(std::string_view text) {
  const json::value arguments = boost::json::parse(text);
  return read_tool_arguments<Record>(&arguments);
}

/// The reason after the prefix, or "" when the reading succeeded.
template <ToolRecord Record>
std::string reason_of(std::string_view text) {
  auto read = read_args<Record>(text);
  if (read) return "";
  // Every refusal must carry the JSON-RPC code for invalid params and no data. These are EXPECT
  // checks because a fatal ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(read.error().code, -32602);
  EXPECT_FALSE(read.error().data.has_value());
  EXPECT_TRUE(read.error().message.starts_with(kDeserializeFailurePrefix)) << read.error().message;
  return read.error().message.substr(kDeserializeFailurePrefix.size());
}

// A plain function pointer lets rows for different record types share one table, each row naming
// its own instantiation of reason_of.
struct ReasonCase {
  std::string (*read)(std::string_view);
  std::string_view arguments;
  std::string_view reason;
};

const std::vector<ReasonCase> kReasonCases = {
    {&reason_of<GetProject>, "{}", "missing field `slug`"},
    {&reason_of<RecordFact>, "{}", "missing field `subject`"},
    {&reason_of<AnswerCommitment>, "{}", "missing field `id`"},
    {&reason_of<RetractFact>, "{}", "missing field `claim_ref`"},
    {&reason_of<Search>, "{}", "missing field `query`"},
    {&reason_of<AnswerCommitment>, R"({"id":"x","reason":"r"})", "missing field `action`"},
    {&reason_of<GetProject>, R"({"slug":"a","extra":1})", "unknown field `extra`, expected `slug`"},
    {&reason_of<GetProject>, R"({"extra":1})", "unknown field `extra`, expected `slug`"},
    {&reason_of<Search>, R"({"limit":true,"extra":1})", "invalid type: boolean `true`, expected u64"},
    {&reason_of<Search>, R"({"extra":1,"limit":true})", "unknown field `extra`, expected `query` or `limit`"},
    {&reason_of<ListCommitments>, R"({"Owner":"me"})",
     "unknown field `Owner`, expected one of `state`, `owner`, `project`, `direction`"},
    {&reason_of<ListProjects>, R"({"include_proposed":null})", "invalid type: null, expected a boolean"},
    {&reason_of<ListProjects>, R"({"include_proposed":"yes"})",
     "invalid type: string \"yes\", expected a boolean"},
    {&reason_of<Search>, R"({"query":"q","limit":-3})", "invalid value: integer `-3`, expected u64"},
    {&reason_of<Search>, R"({"query":"q","limit":5.0})", "invalid type: floating point `5.0`, expected u64"},
    {&reason_of<Search>, R"({"query":"q","limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
    {&reason_of<Search>, R"({"query":"q","limit":1e20})", "invalid type: floating point `1e20`, expected u64"},
    {&reason_of<Search>, R"({"query":"q","limit":"5"})", "invalid type: string \"5\", expected u64"},
    {&reason_of<ListCommitments>, R"({"state":{"open":1}})", "invalid type: integer `1`, expected unit"},
    {&reason_of<ListCommitments>, R"({"state":{}})", "invalid value: map, expected map with a single key"},
    {&reason_of<ListCommitments>, R"({"state":{"open":null,"done":null}})",
     "invalid value: map, expected map with a single key"},
    {&reason_of<ListCommitments>, R"({"state":2})", "invalid type: integer `2`, expected string or map"},
    {&reason_of<ListCommitments>, R"({"state":["open"]})", "invalid type: sequence, expected string or map"},
    {&reason_of<ListCommitments>, R"({"state":"Open"})",
     "unknown variant `Open`, expected one of `proposed`, `open`, `declined`, `done`"},
    {&reason_of<ListCommitments>, R"({"state":{"Open":1}})",
     "unknown variant `Open`, expected one of `proposed`, `open`, `declined`, `done`"},
    {&reason_of<ListCommitments>, R"({"direction":"up"})",
     "unknown variant `up`, expected one of `mine`, `theirs`, `other`"},
    {&reason_of<AnswerCommitment>, R"({"id":"x","action":"later"})",
     "unknown variant `later`, expected one of `accept`, `decline`, `done`, `due`"},
    {&reason_of<RecordFact>, R"({"subject":"s","name":null,"value":"v"})",
     "invalid type: null, expected string or map"},
    {&reason_of<AddNote>, R"({"title":"t","refs":"a\"b\\c\td\u0001"})",
     "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\", expected a sequence"},
    {&reason_of<AddNote>, R"({"title":"t","refs":["a",7]})", "invalid type: integer `7`, expected a string"},
    {&reason_of<AddNote>, R"({"title":"t","refs":{}})", "invalid type: map, expected a sequence"},
    {&reason_of<GetProject>, R"({"slug":null})", "invalid type: null, expected a string"},
    {&reason_of<GetProject>, "[]", "invalid type: sequence, expected struct GetProject"},
};

TEST(ToolArguments, EachRefusalNamesTheFirstProblemInTheObjectsOwnOrder) {
  for (const ReasonCase& c : kReasonCases) EXPECT_EQ(c.read(c.arguments), c.reason) << c.arguments;
}

TEST(ToolArguments, AbsentNullAndEmptyArgumentsReadTheFilterlessRecords) {
  // A default-constructed json::value is null, so this stands for arguments sent as null, as
  // opposed to not sent.
  const json::value null_arguments;
  EXPECT_EQ(read_tool_arguments<ListProjects>(nullptr), ListProjects{});
  EXPECT_EQ(read_tool_arguments<ListProjects>(&null_arguments), ListProjects{});
  EXPECT_EQ(read_args<ListProjects>("{}"), ListProjects{});
  EXPECT_EQ(read_tool_arguments<ListCommitments>(nullptr), ListCommitments{});
  EXPECT_EQ(read_args<ListCommitments>(R"({"owner":null})"), ListCommitments{});
  EXPECT_EQ(read_args<ListProjects>(R"({"include_proposed":true})"), ListProjects{true});
  // Null arguments act like an empty object, so a record with a required field reports that field;
  // an array is refused for its type instead.
  EXPECT_EQ(reason_of<GetProject>("null"), "missing field `slug`");
}

TEST(ToolArguments, AcceptedValuesFillTheRecordAsSent) {
  EXPECT_EQ(read_args<AnswerCommitment>(R"({"action":"due","id":"x"})"),
            (AnswerCommitment{"x", Action::due, std::nullopt, std::nullopt}));
  // A variant may come as its bare name or as a map with that name as its single key and null as
  // its value.
  EXPECT_EQ(read_args<ListCommitments>(R"({"state":"open","owner":"me","direction":{"theirs":null}})"),
            (ListCommitments{CommitmentState::open, "me", std::nullopt, CommitmentDirection::theirs}));
  EXPECT_EQ(read_args<ListCommitments>(R"({"state":{"open":null}})"), read_args<ListCommitments>(R"({"state":"open"})"));
  // Text is kept as sent, with the spaces around the value untrimmed.
  EXPECT_EQ(read_args<RecordFact>(R"({"subject":"ann","name":"owns-and-decides","value":" v "})"),
            (RecordFact{"ann", FactName::owns_and_decides, " v "}));
  // Zero is a limit in its own right, distinct from an absent one, and the next case is the
  // largest value 64 unsigned bits hold.
  EXPECT_EQ(read_args<Search>(R"({"query":"q","limit":0})"), (Search{"q", 0}));
  EXPECT_EQ(read_args<Search>(R"({"query":"q","limit":18446744073709551615})"),
            (Search{"q", 18446744073709551615ull}));
  // An empty list stays an empty list, while null reads as no list at all.
  EXPECT_EQ(read_args<AddNote>(R"({"title":"t","refs":[]})"), (AddNote{"t", std::nullopt, std::vector<std::string>{}}));
  EXPECT_EQ(read_args<AddNote>(R"({"title":"t","refs":null,"body":"b"})"), (AddNote{"t", "b", std::nullopt}));
  EXPECT_EQ(read_args<TrackProject>(R"({"label":"L","aliases":["a","b"]})"),
            (TrackProject{"L", std::nullopt, std::vector<std::string>{"a", "b"}}));
  // A required string only has to be present; reading does not refuse an empty one.
  EXPECT_EQ(read_args<GetProject>(R"({"slug":""})"), GetProject{""});
}

// The number here is one above the largest accepted limit. It is read as a double, so the reason
// speaks of a wrong type and shows the rounded 1.8446744073709552e19, whereas -3 still counts as
// an integer and is an invalid value.
TEST(ToolArguments, AnIntegerTooLargeForSixtyFourBitsIsAFloatingPointValue) {
  EXPECT_EQ(reason_of<Search>(R"({"query":"q","limit":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

}  // namespace
}  // namespace zelto::agent
