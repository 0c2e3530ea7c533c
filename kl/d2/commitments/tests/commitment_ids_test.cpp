#include "kl/d2/commitments/commitment_ids.hpp"

#include <gtest/gtest.h>

#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

// A merge map stand-in: "bob" and "robert" are merged into "bo"; "gone" resolves to "".
std::string resolve(std::string_view slug) {
  if (slug == "bob" || slug == "robert") return "bo";
  if (slug == "gone") return "";
  return std::string(slug);
}

TEST(CommitmentGroupId, StandingRowElseTheHashedId) {
  struct Case {
    std::string_view claim;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"subject_slug":"ana","value":"send the deck","object_slug":"bob"})",
       "d2:commitment:ana:59FD4056"},
      {R"({"subject_slug":"ana","value":"send the deck","object_slug":"robert","attributes":{"counterparty_text":"x"}})",
       "d2:commitment:ana:59FD4056"},
      // An object that resolves to nothing falls back to the counterparty text.
      {R"({"subject_slug":"ana","value":"send the deck","object_slug":"gone","attributes":{"counterparty_text":"Bo Harbor"}})",
       "d2:commitment:ana:1944D72C"},
      // The hash runs over UTF-16 code units: a character beyond U+FFFF is two of them.
      {R"({"subject_slug":"orla-venn","value":"ship \ud83d\ude80","object_slug":"x"})",
       "d2:commitment:orla-venn:F43E9582"},
      {R"({"subject_slug":"ana","attributes":{"row":7}})", "d2:commitment:ana:0F0C6CDD"},
      {R"({"subject_slug":"ana","attributes":{"row":"  d2:commitment:bo:0000ABCD "}})", "d2:commitment:bo:0000ABCD"},
      {R"({"subject_slug":"ana","attributes":{"row":"   "}})", "d2:commitment:ana:0F0C6CDD"},
      {R"({"subject_slug":"gone","value":"v"})", std::nullopt},
      {R"({"value":"v"})", std::nullopt},
      {R"({"attributes":{"row":"d2:commitment:x:1"}})", "d2:commitment:x:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(commitment_group_id(testing::object_of(c.claim), resolve), c.id) << c.claim;
}

}  // namespace
}  // namespace ovik_kl::d2
