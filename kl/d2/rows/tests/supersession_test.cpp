/*
 * Checks that supersession rows fold into an ordered map from old key to new, and that this map
 * filters rows by key.
 */
#include "kl/d2/rows/supersession.hpp"

#include <gtest/gtest.h>

#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

// Text that does not parse fails the test but still yields an empty row, so the run goes on
// without reading an absent value.
core::fsl::SharedRow row(std::string_view text) {
  auto parsed = js::parse_json_object(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return core::fsl::make_stored_row(parsed ? *parsed : core::fsl::Row{});
}

TEST(SupersessionMap, FoldsRowsInOrderSkippingVoidedOnes) {
  EXPECT_TRUE(supersession_map({}).empty());
  std::vector<core::fsl::SharedRow> rows = {
      row(R"({"superseded":"c1","by":"c2"})"),
      row(R"({"superseded":"c3","by":"c4","voided":true})"),
      row(R"({"superseded":"c5","by":"c6","voided":"true"})"),
      row(R"({"superseded":5})"),
      row(R"({"superseded":null,"by":"x"})"),
      row(R"({"superseded":"","by":"x"})"),
      row(R"({"superseded":"c1","by":"c7"})"),
  };
  SupersessionMap map = supersession_map(rows);
  // "c1" keeps its first place but takes the later "c7". The text "true" does not void a row, and
  // a null or empty old key is skipped.
  EXPECT_EQ(map.entries(), (std::vector<std::pair<std::string, std::string>>{
                               {"c1", "c7"}, {"c5", "c6"}, {"5", ""}}));
  ASSERT_NE(map.find("c1"), nullptr);
  EXPECT_EQ(*map.find("c1"), "c7");
  EXPECT_FALSE(map.contains("c3"));
}

TEST(SupersessionMap, KeyNotSuperseded) {
  SupersessionMap superseded;
  superseded.put("claim:1", "claim:2");
  EXPECT_FALSE(key_not_superseded(superseded, *row(R"({"_key":"claim:1"})")));
  EXPECT_TRUE(key_not_superseded(superseded, *row(R"({"_key":"claim:2"})")));
  EXPECT_TRUE(key_not_superseded(superseded, *row(R"({})")));
  // Put by hand, since the fold above skips empty keys; a null "_key" then matches it.
  superseded.put("", "claim:3");
  EXPECT_FALSE(key_not_superseded(superseded, *row(R"({"_key":null})")));
}

}  // namespace
}  // namespace ovik_kl::d2
