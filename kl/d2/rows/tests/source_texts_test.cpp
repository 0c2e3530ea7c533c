/*
 * Checks how a source id becomes ledger keys and how the texts stored under those keys are read
 * back. The source key and the override target are two different slugs of one id, and the joined
 * text depends on both being derived alike by writer and reader. The later tests cover the listing
 * of authored claims, its collated order, and the claim keys made from a hash of the text.
 */
#include "kl/d2/rows/source_texts.hpp"

#include <gtest/gtest.h>

#include <compare>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/collate.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_override;
using testing::put_source;
using testing::TestRuntime;

TEST(SourceKeys, ReduceTheIdToADashSlug) {
  struct Case {
    std::string_view id;
    std::string_view key;
    std::string_view target;
  };
  // Runs of slashes, dots, spaces and non-ASCII characters become one dash, and dashes at the ends
  // go; case is kept. The override target first loses the part after the last dot, so "a.b.c" has
  // the key slug "a-b-c" but the target "a-b".
  const Case cases[] = {
      {"notes/Weekly sync.md", "d2:source:notes-Weekly-sync-md", "notes-Weekly-sync"},
      {"//..//", "d2:source:", ""},
      {"plain", "d2:source:plain", "plain"},
      {"a.b.c", "d2:source:a-b-c", "a-b"},
      {"trailing.", "d2:source:trailing", "trailing"},
      {"Ünïcode ok.txt", "d2:source:n-code-ok-txt", "n-code-ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_key(c.id), c.key) << c.id;
    EXPECT_EQ(source_override_target(c.id), c.target) << c.id;
  }
  EXPECT_EQ(authored_override_key("weekly", kArticleOverrideField), "d2:authored-override:weekly:article");
}

TEST(SourceTextWithOverride, JoinsContentAndProseOverride) {
  TestRuntime rt({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1"});
  // The id "both.md" leads to two slugs: "both-md" for the source row and "both" for its override.
  put_source(rt, "d2:source:both-md", "A");
  put_override(rt, "d2:authored-override:both:article", "both", "article", "B");
  put_override(rt, "d2:authored-override:only-override:article", "only-override", "article", "B");
  put_source(rt, "d2:source:only-source-md", "A");
  // A claim override does not join the source text.
  put_override(rt, "d2:authored-override:only-source:claim", "only-source", "claim", "C");

  const core::fsl::FslIndex& index = rt.log().index();
  // The newline appears when both texts exist; with one of them the text stands alone, and with
  // neither the result is nullopt, not an empty text.
  EXPECT_EQ(source_text_with_override(index, "both.md"), "A\nB");
  EXPECT_EQ(source_text_with_override(index, "only-override.md"), "B");
  EXPECT_EQ(source_text_with_override(index, "only-source.md"), "A");
  EXPECT_EQ(source_text_with_override(index, "none.md"), std::nullopt);
  // Reads the source row alone, without the override joined above.
  EXPECT_EQ(source_content(index, "both.md"), "A");
}

TEST(AuthoredOverridesFor, ListsEveryClaimVersionInCollatedKeyOrder) {
  TestRuntime rt({"AUTHORED_OVERRIDE_V1"});
  put_override(rt, "d2:authored-claim:plan:b", "plan", "claim", "second");
  put_override(rt, "d2:authored-claim:plan:B", "plan", "claim", "capital");
  put_override(rt, "d2:authored-claim:plan:a", "plan", "claim", "first");
  put_override(rt, "d2:authored-claim:plan:b", "plan", "claim", "second again");
  put_override(rt, "d2:authored-override:plan:article", "plan", "article", "prose");
  put_override(rt, "d2:authored-claim:other:a", "other", "claim", "elsewhere");

  std::vector<std::string> seen;
  // The article override of "plan" and the claim of "other" must not appear. Rows with equal keys
  // compare as equal, so the sort has to be stable to keep both versions of "b" in order.
  for (const AuthoredClaim& claim : authored_overrides_for(rt.log().index(), "plan")) {
    EXPECT_EQ(claim.actor, rt.actor_id());
    EXPECT_EQ(claim.epistemic, "observed");
    seen.push_back(claim.key + "=" + claim.value);
  }
  // Root collation puts "b" before "B"; the two rows of one key keep ledger order.
  EXPECT_EQ(seen, (std::vector<std::string>{"d2:authored-claim:plan:a=first", "d2:authored-claim:plan:b=second",
                                            "d2:authored-claim:plan:b=second again",
                                            "d2:authored-claim:plan:B=capital"}));
}

TEST(AuthoredOverridesFor, RootOrderIsNotCodeUnitOrder) {
  // The order the list above relies on: "a" sorts before "B" in root collation, after
  // it in code units.
  EXPECT_EQ(js::root_collator_compare("a", "B"), std::weak_ordering::less);
  // In code units "a" is 97 and "B" is 66, so a plain string comparison would put "B" first.
  EXPECT_GT(std::string_view("a").compare("B"), 0);
  EXPECT_EQ(js::root_collator_compare("d2:authored-claim:plan:b", "d2:authored-claim:plan:B"),
            std::weak_ordering::less);
}

TEST(AuthoredOverrideKeys, ClaimRowsAndWhiteSpaceFoldedKeys) {
  struct Case {
    const char* row;
    bool claim_of_plan;
  };
  // Both fields must be texts that match exactly. The array ["plan"] is refused although
  // JavaScript's string conversion would turn it into "plan".
  const Case cases[] = {
      {R"({"field":"claim","target_article":"plan"})", true},
      {R"({"field":"article","target_article":"plan"})", false},
      {R"({"field":"claim","target_article":"Plan"})", false},
      {R"({"field":"claim","target_article":["plan"]})", false},
      {R"({"field":["claim"],"target_article":"plan"})", false},
      {R"({"target_article":"plan"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_claim_override_for(testing::object_of(c.row), "plan"), c.claim_of_plan) << c.row;
  }
  // The digest part is checked against an independent SHA-256 in the claim act's test.
  const std::string key = hashed_text_key("plan", "Ships in March");
  EXPECT_TRUE(key.starts_with("d2:authored-claim:plan:")) << key;
  // The hash part of the key is 16 characters long.
  EXPECT_EQ(key.size(), std::string_view("d2:authored-claim:plan:").size() + 16);
  // Tab, no-break space, line separator and byte order mark count as white space, as in
  // JavaScript: runs fold to one space and the ends are trimmed before hashing. U+0085 is not in
  // that set, so the next text gets another key.
  EXPECT_EQ(hashed_text_key("plan", " Ships\t\u00a0in\u2028March\ufeff"), key);
  EXPECT_NE(hashed_text_key("plan", "Ships\u0085in March"), key);
  EXPECT_NE(hashed_text_key("other", "Ships in March"), key);
}

}  // namespace
}  // namespace ovik_kl::d2
