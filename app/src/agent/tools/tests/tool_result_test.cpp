/*
 * Pins how the outcome of a tool is turned into the JSON an agent receives. A success carries its
 * value twice, as compact text and as structured content. Errors of the knowledge layer become a
 * ToolError with a JSON-RPC code, and from there either a result marked as an error or a JSON-RPC
 * error, depending on their data. The comparisons are mostly on whole compact texts, so key order
 * is checked along with the values.
 */
#include "app/src/agent/tools/tool_result.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/json/parse.hpp>

#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace {

std::string result_json_text(const json::value& value) { return ovik_kl::js::compact_json_text(value); }

// The text is itself JSON held in a string, which is why its quotes appear escaped in the written
// result while structuredContent holds the same value unescaped.
TEST(ToolResult, ASuccessCarriesTheCompactTextAndTheSameValueAsStructuredContent) {
  const json::value answer = boost::json::parse(R"({"a":1,"b":[true]})");
  const ToolResult result = tool_success_result(answer);
  EXPECT_EQ(result_json_text(tool_result_json(result)),
            R"({"content":[{"type":"text","text":"{\"a\":1,\"b\":[true]}"}],"structuredContent":{"a":1,"b":[true]},"isError":false})");
  EXPECT_EQ(result.structured_content, answer);

  // Insertion order and the page records' number form, not ECMAScript's.
  json::object ordered;
  // ECMAScript would write 7.0 as 7 and would move the integer-like key "1" to the front; here
  // both stay as they were put in.
  ordered.emplace("z", 7.0);
  ordered.emplace("1", "x\n");
  // 18446744073709551615 is the largest unsigned 64-bit value. A detour through a double would
  // round it, so it also shows that integers are written as integers.
  ordered.emplace("a", json::array{0.5, 18446744073709551615ull});
  EXPECT_EQ(tool_success_result(ordered).text, R"({"z":7.0,"1":"x\n","a":[0.5,18446744073709551615]})");
}

struct KlCodeCase {
  kl::KlError error;
  std::int32_t code;
};

// In JSON-RPC -32602 means invalid parameters and -32603 an internal error. Here the first goes to
// errors tied to the request, such as an unknown subject, and the second to the state of the
// layer, such as starting, read-only or stopped.
TEST(ToolResult, EveryKnowledgeLayerKindGetsItsCodeAndTravelsWithItsRecordAsData) {
  const std::vector<KlCodeCase> cases = {
      {kl::KlError::starting(), -32603},
      {kl::KlError::did_not_open("Nobody is signed in."), -32603},
      {kl::KlError{kl::KlError::ReadOnly{"ro", "/x/log.jsonl.lock"}}, -32603},
      {kl::KlError{kl::KlError::Stopped{"the engine is stopped"}}, -32603},
      {kl::KlError{kl::KlError::Keyless{"k"}}, -32602},
      {kl::KlError{kl::KlError::NotAttached{"n"}}, -32602},
      {kl::KlError{kl::KlError::Denied{"d", "not-owner", "i1"}}, -32602},
      {kl::KlError{kl::KlError::Rejected{"r", "i2"}}, -32602},
      {kl::KlError{kl::KlError::Malformed{"m", "query", ""}}, -32602},
      {kl::KlError{kl::KlError::UnknownSubject{"no subject 'x'", "x"}}, -32602},
      {kl::KlError{kl::KlError::UnknownArtifact{"no artifact 'y'", "y"}}, -32602},
      {kl::KlError::fault("boom"), -32603},
  };
  for (const KlCodeCase& c : cases) {
    const ToolError error = kl_error_to_tool_error(c.error);
    EXPECT_EQ(error.code, c.code) << c.error.message();
    EXPECT_EQ(error.message, c.error.message());
    // The error's full record travels as data, so the agent can read the fields of its kind and
    // not just the message.
    EXPECT_EQ(error.data, json::value(kl::kl_error_json(c.error)));
  }
  // One case written out in full, to pin the key order that the comparison of values above does
  // not look at.
  const ToolError denied = kl_error_to_tool_error(kl::KlError{kl::KlError::Denied{"d", "not-owner", "i1"}});
  EXPECT_EQ(result_json_text(tool_error_json(denied)),
            R"({"code":-32602,"message":"d","data":{"kind":"denied","message":"d","reason":"not-owner","intent_id":"i1"}})");
}

// An error whose data has a kind given as text becomes a result: the message turns into the text,
// the data into the structured content, and the code is dropped.
TEST(ToolResult, AnErrorWithATextKindReachesTheAgentAsAResultMarkedAsAnError) {
  const ToolError read_only = kl_error_to_tool_error(kl::KlError{kl::KlError::ReadOnly{"held", "/l"}});
  const auto shaped = tool_error_result(read_only);
  ASSERT_TRUE(shaped.has_value());
  EXPECT_EQ(result_json_text(tool_result_json(*shaped)),
            R"({"content":[{"type":"text","text":"held"}],"structuredContent":{"kind":"read-only","message":"held","lock_path":"/l"},"isError":true})");

  const auto rate_limited = tool_error_result(tool_error("rate-limited", "Wait 1 s", json::object{{"retry_after_s", 1}}));
  ASSERT_TRUE(rate_limited.has_value());
  EXPECT_EQ(result_json_text(rate_limited->structured_content), R"({"retry_after_s":1,"kind":"rate-limited"})");
}

// Each entry fails the condition for a result in its own way: the kind unknown-tool, which is kept
// back although it is text, a kind that is a number, no data, an object without a kind, and data
// that is not an object.
TEST(ToolResult, OtherErrorsStayJsonRpcErrorsWithTheirCode) {
  const std::vector<ToolError> kept = {
      tool_error("unknown-tool", "There is no tool named nope", json::object{{"name", "nope"}}),
      ToolError{-32602, "kind 5", boost::json::parse(R"({"kind":5})")},
      ToolError{-32603, "the call did not finish: cancelled", std::nullopt},
      ToolError{-32603, "no kind", boost::json::parse(R"({"field":"x"})")},
      ToolError{-32603, "not an object", json::value("malformed")},
  };
  for (const ToolError& error : kept) {
    const auto shaped = tool_error_result(error);
    ASSERT_FALSE(shaped.has_value()) << error.message;
    // The error must come back unchanged, with its code, message and data.
    EXPECT_EQ(shaped.error(), error);
  }
  EXPECT_EQ(result_json_text(tool_error_json(kept[0])),
            R"({"code":-32602,"message":"There is no tool named nope","data":{"name":"nope","kind":"unknown-tool"}})");
  // With no data the key is left out altogether and is not written as null.
  EXPECT_EQ(result_json_text(tool_error_json(kept[2])), R"({"code":-32603,"message":"the call did not finish: cancelled"})");
}

// The kind passed as an argument wins over one in the extra data: "x" becomes "malformed" but
// stays first. When the extra data has no kind, it is appended at the end.
TEST(ToolResult, AKindAlreadyInTheExtraDataKeepsItsPlace) {
  const ToolError error = tool_error("malformed", "m", json::object{{"kind", "x"}, {"field", "f"}});
  EXPECT_EQ(result_json_text(*error.data), R"({"kind":"malformed","field":"f"})");
  EXPECT_EQ(result_json_text(*tool_error("malformed", "m").data), R"({"kind":"malformed"})");
}

}  // namespace
}  // namespace zelto::agent
