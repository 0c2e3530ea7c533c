#include "kl/d2/projects/key_builders.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::object_of;

std::vector<core::fsl::SharedRow> shared_rows_of(std::initializer_list<std::string_view> texts) {
  std::vector<core::fsl::SharedRow> rows;
  for (std::string_view text : texts) rows.push_back(core::fsl::make_stored_row(object_of(text)));
  return rows;
}

TEST(KeyBuilders, KeysJoinTheirPartsAsGiven) {
  EXPECT_EQ(term_verdict_key("lantern-pilot", "blue harbor"), "d2:term-verdict:lantern-pilot:15b1d8d834e5550e");
  EXPECT_NE(term_verdict_key("lantern-pilot", "blue harbour"), term_verdict_key("lantern-pilot", "blue harbor"));
  EXPECT_EQ(term_verdict_key("x:y", "t").rfind("d2:term-verdict:x:y:", 0), 0u);
  EXPECT_EQ(term_verdict_key("x:y", "t").size(), std::string("d2:term-verdict:x:y:").size() + 16);
  EXPECT_EQ(link_key("d2:claim:ana:1", "harbor"), "d2:link:d2:claim:ana:1:harbor");
}

TEST(KeyBuilders, AForeignLinkIsOneWithoutABasisSourceFromTheSet) {
  core::OrderedTextSet sources;
  sources.insert("d2:link:c:a");
  struct Case {
    const char* name;
    std::vector<core::fsl::SharedRow> rows;
    bool foreign;
  };
  const Case cases[] = {
      {"no rows", {}, false},
      {"other claims only", shared_rows_of({R"({"claim_ref":"d","basis":{}})"}), false},
      {"a claim ref that is no string", shared_rows_of({R"({"claim_ref":["c"]})"}), false},
      {"no basis", shared_rows_of({R"({"claim_ref":"c"})"}), true},
      {"a basis that is no object", shared_rows_of({R"({"claim_ref":"c","basis":"d2:link:c:a"})"}), true},
      {"a source in the set", shared_rows_of({R"({"claim_ref":"c","basis":{"source":"d2:link:c:a"}})"}), false},
      {"a source outside it", shared_rows_of({R"({"claim_ref":"c","basis":{"source":"d2:link:c:b"}})"}), true},
      {"a source that is no text", shared_rows_of({R"({"claim_ref":"c","basis":{"source":1}})"}), true},
      {"passed over, then foreign",
       shared_rows_of({R"({"claim_ref":"c","basis":{"source":"d2:link:c:a"}})", R"({"claim_ref":"c","basis":{}})"}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_foreign_link(c.rows, "c", sources), c.foreign);
  }
}

TEST(KeyBuilders, AnswerItemsAreKeyedByTheirNamedFields) {
  json::array markers = object_of(
      R"({"a":[{"label":"  Ana Lind ","entity_kind":"person"},"skip",{"label":"ana lind","entity_kind":"person"},)"
      R"({"label":"Corvane"}]})").at("a").as_array();
  auto keyed = identity_item_key(markers);
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(keyed[0].first, keyed[1].first);
  EXPECT_EQ(keyed[0].first, std::string("ana-lind\0person", 15));
  EXPECT_EQ(keyed[2].first, std::string("corvane\0", 8));
  EXPECT_EQ(js::js_stringify(keyed[1].second.to_json()), R"({"label":"ana lind","entity_kind":"person"})");

  json::array merges =
      object_of(R"({"a":[{"fold":"a","keep":"b"},{"fold":1,"keep":null,"evidence":"e"},7]})").at("a").as_array();
  auto merge_keys = merge_item_key(merges);
  ASSERT_EQ(merge_keys.size(), 2u);
  EXPECT_EQ(merge_keys[0].first, std::string("a\0b\0", 4));
  EXPECT_EQ(merge_keys[1].first, std::string("1\0\0e", 4));
}

TEST(KeyBuilders, TextListsTrim) {
  EXPECT_EQ(trimmed_texts({"  Harbor ", "", "   ", "\u00a0Quay"}), (std::vector<std::string>{"Harbor", "Quay"}));
}

TEST(KeyBuilders, AskedVerdictIsTheFirstAskOfTheNormalisedTerm) {
  TermVerdict waiting;
  waiting.term = "north quay";
  waiting.decision = TermDecision::wait;
  TermVerdict asked = waiting;
  asked.decision = TermDecision::ask;
  asked.confidence = 0.7;
  TermVerdict later = asked;
  later.confidence = 0.9;
  const std::vector<TermVerdict> verdicts = {waiting, asked, later};
  auto found = asked_verdict_for(verdicts, " North  QUAY ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->confidence, 0.7);
  EXPECT_FALSE(asked_verdict_for(verdicts, "south quay"));
  EXPECT_FALSE(asked_verdict_for({waiting}, "north quay"));
}

TEST(KeyBuilders, JsonValuesCompareByStructure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    json::value a;
    json::value b;
    bool equal;
  };
  const Case cases[] = {
      {"1 and 1.0", json::value(1), json::value(1.0), false},
      {"signed and unsigned 5", json::value(std::int64_t{5}), json::value(std::uint64_t{5}), true},
      {"-1 and -1", json::value(-1), json::value(-1), true},
      {"NaN", json::value(nan), json::value(nan), false},
      {"null and false", json::value(nullptr), json::value(false), false},
      {"texts", json::value("a"), json::value("a"), true},
      {"member order", json::parse(R"({"a":1,"b":[1,{"c":null}]})"), json::parse(R"({"b":[1,{"c":null}],"a":1})"), true},
      {"an extra member", json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})"), false},
      {"array order", json::parse("[1,2]"), json::parse("[2,1]"), false},
      {"nested 1 and 1.0", json::parse(R"({"a":[1]})"), json::parse(R"({"a":[1.0]})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_value_eq(c.a, c.b), c.equal);
    EXPECT_EQ(json_value_eq(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace ovik_kl::d2
