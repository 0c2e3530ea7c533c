#include "kl/ai/extraction.hpp"

#include <gtest/gtest.h>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::ai {
namespace {

TEST(ExtractJsonAnswer, FindsTheOneValueByTheFirstCandidate) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> value;  // as JSON.stringify writes it
  } cases[] = {
      {"Here:\n```json\n{\"a\":1}\n```\nthanks", R"({"a":1})"},
      {"```JSON\n{\"a\":2}\n```", R"({"a":2})"},
      {"```json {\"a\":3} ```", R"({"a":3})"},
      {"see {\"a\":\"}\",\"b\":[1]} end", R"({"a":"}","b":[1]})"},
      {R"(x {"a":"q\"}"} y)", R"({"a":"q\"}"})"},
      {"{\"open\": [1] and then", "[1]"},
      {"{not json} {\"a\":1}", std::nullopt},
      {" 42 ", "42"},
      {"plain prose", std::nullopt},
      {"", std::nullopt},
      {"```json\n{\"first\":1}\n```\n```json\n{\"second\":2}\n```", R"({"first":1})"},
      {"```\n{\"k\":\"v\"}\n```", R"({"k":"v"})"},
      {"```json \u00a0\n[true]\n```", "[true]"},
  };
  for (const Case& c : cases) {
    auto value = extract_json_answer(c.text);
    if (!c.value) {
      EXPECT_FALSE(value.has_value()) << c.text;
    } else {
      ASSERT_TRUE(value.has_value()) << c.text;
      EXPECT_EQ(js::js_stringify(*value), *c.value) << c.text;
    }
  }
}

TEST(ExtractJsonAnswer, KeepsTheKeyOrderOfTheAnswer) {
  auto value = extract_json_answer(R"({"z":1,"a":2})");
  ASSERT_TRUE(value && value->is_object());
  EXPECT_EQ(value->get_object().begin()->key(), "z");
}

TEST(BuildModelCallRequest, NamesTheCall) {
  ModelCallRequest request = build_model_call_request("d2-gui-agent", "agent-c1", "d2.agent-decide",
                                                      boost::json::object{{"conflict_ref", "c1"}});
  EXPECT_EQ(request.intent_id, "agent-c1");
  EXPECT_EQ(request.trace_id, "d2-gui-agent");
  EXPECT_EQ(request.intent_kind, "d2.agent-decide");
  EXPECT_EQ(request.parent_intent_id, "d2-gui-agent");
  EXPECT_FALSE(request.requester.has_value());
  EXPECT_EQ(request.consistency, core::Consistency::eventual);
  EXPECT_EQ(request.latency_tolerance, core::LatencyTolerance::high);
  EXPECT_EQ(js::js_stringify(boost::json::value(request.payload)), R"({"conflict_ref":"c1"})");
}

}  // namespace
}  // namespace ovik_kl::ai
