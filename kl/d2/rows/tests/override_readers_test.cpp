/*
 * Puts rows on the ledger of a test runtime and checks what the override, conflict and refine
 * readers make of them through the index. Each test starts its own runtime, so no rows carry over.
 * Rows go in first and the reader runs afterwards; the last test adds rows between reads and asks
 * the log for its index again each time. Expected lists are compared whole, so a change in sorting
 * or in the handling of repeated keys fails here.
 */
#include "kl/d2/rows/override_readers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_article;
using testing::put_override;
using testing::put_row;
using testing::TestRuntime;

TEST(AuthoredOverrideValue, OnlyTheNewestTextRowCounts) {
  TestRuntime rt({});
  // Rows as an older writer or a hand edit may have left them.
  testing::accept_any_fields(rt, "authored-override");
  testing::accept_any_fields(rt, "note");
  put_override(rt, "d2:authored-override:a:article", "a", "article", "old text");
  // A second row under the same key, with a number as its value. The newest row alone decides, so
  // the answer for "a" is nullopt and not a fall back to "old text".
  put_override(rt, "d2:authored-override:a:article", "a", "article", 7);
  put_override(rt, "d2:authored-override:b:article", "b", "article", "prose");
  put_override(rt, "d2:authored-override:b:claim", "b", "claim", "one claim");
  // The key has the form of an override but the row belongs to the schema "note", so the reader
  // must not return its value.
  put_row(rt, "d2:authored-override:c:article", "note", R"({"value":"not an override"})");

  const core::fsl::FslIndex& index = rt.log().index();
  EXPECT_EQ(authored_override_value(index, "a", false), std::nullopt);
  // The last argument picks the field: false reads the article override of "b", true its claim
  // override.
  EXPECT_EQ(authored_override_value(index, "b", false), "prose");
  EXPECT_EQ(authored_override_value(index, "b", true), "one claim");
  EXPECT_EQ(authored_override_value(index, "c", false), std::nullopt);
  EXPECT_EQ(authored_override_value(index, "missing", false), std::nullopt);
}

TEST(ConflictClaimKey, NamesTheAuthoredClaimOfARefineConflict) {
  TestRuntime rt({"REFINE_CONFLICT_V1", "AUTHORED_OVERRIDE_V1"});
  auto conflict = [](std::string_view claim_key) {
    return js::js_stringify(json::object{
        {"neighbor_article", "n"}, {"seed_article", "s"}, {"authored_claim", "c"}, {"authored_claim_key", claim_key},
        {"authored_claim_actor", "owner"}, {"contradicting_quote", "q"}, {"contradicting_source", "f"},
        {"routed_to", "owner"}, {"depth", 1}, {"rationale", "r"}, {"worker_provider", "p"}});
  };
  put_row(rt, "d2:refine:conflict:1", "refine-conflict", conflict("d2:authored-claim:n:x"));
  // An empty claim key counts as none: the second case gets the conflict's own key back, not an
  // empty text.
  put_row(rt, "d2:refine:conflict:2", "refine-conflict", conflict(""));
  put_override(rt, "d2:authored-override:n:article", "n", "article", "p");

  const core::fsl::FslIndex& index = rt.log().index();
  struct Case {
    std::string_view payload;
    std::string_view target;
  };
  // A reference to a conflict row with a claim key becomes that key. Other texts come back
  // unchanged, whether they name another kind of row or no row, and a null or absent reference
  // gives an empty text.
  const Case cases[] = {
      {R"({"conflict_ref":"d2:refine:conflict:1"})", "d2:authored-claim:n:x"},
      {R"({"conflict_ref":"d2:refine:conflict:2"})", "d2:refine:conflict:2"},
      {R"({"conflict_ref":"d2:authored-override:n:article"})", "d2:authored-override:n:article"},
      {R"({"conflict_ref":"nothing here"})", "nothing here"},
      {R"({"conflict_ref":null})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_claim_key(index, testing::object_of(c.payload)), c.target) << c.payload;
}

TEST(RefineInputs, MarkersLinksAndOverriddenTargets) {
  TestRuntime rt({"MARKER_V1", "RELATEDNESS_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1"});
  // The arguments refs and cited go in as raw JSON, so callers pass whole arrays or objects; the
  // doubled braces are fmt's escape for single ones.
  auto marker = [](std::string_view slug, std::string_view refs, std::string_view cited) {
    return fmt::format(R"({{"slug":"{}","label":"L","kind":"semantic","status":"core","contains":[],)"
                       R"("cited_source":{},"article_refs":{},"worker_provider":"p"}})",
                       slug, cited, refs);
  };
  put_row(rt, "d2:marker:b", "marker", marker("beta", R"(["a1",2])", R"({"quote":"q1","source_file":"f1"})"));
  // A marker with an empty slug is dropped, so this row has no entry in the expected list.
  put_row(rt, "d2:marker:e", "marker", marker("", "[]", "{}"));
  put_row(rt, "d2:marker:a", "marker", marker("Alpha", "[]", R"({"quote":null})"));
  put_row(rt, "d2:marker:b", "marker", marker("beta", "[]", "{}"));

  std::vector<RefineMarker> markers = refine_markers(rt.log().index());
  // Alpha comes first although it was put third. Both rows of the key "d2:marker:b" stay, the
  // older one first; the number 2 among its references is read as "2", and a null or missing quote
  // or source file as an empty text.
  std::vector<RefineMarker> expected = {
      {"Alpha", {}, "", ""},
      {"beta", {"a1", "2"}, "q1", "f1"},
      {"beta", {}, "", ""},
  };
  EXPECT_EQ(markers, expected);

  auto link = [](std::string_view from, std::string_view to) {
    return fmt::format(R"({{"from_marker":"{}","to_marker":"{}","weight":1,"rationale":"r","worker_provider":"p"}})",
                       from, to);
  };
  put_row(rt, "d2:rel:ground:a~b", "relatedness", link("d2:marker:a", "d2:marker:b"));
  put_row(rt, "d2:rel:ground:a~b", "relatedness", link("d2:marker:a", "d2:marker:b"));
  // One "d2:marker:" is cut from each end, the first one, even in mid-text:
  // "pre-d2:marker:c-d2:marker:" becomes "pre-c-d2:marker:".
  put_row(rt, "d2:rel:ground:x", "relatedness", link("pre-d2:marker:c-d2:marker:", "d2:marker:d"));
  // Cutting the prefix leaves the second end empty, and such a link is left out. The repeated a~b
  // link above is listed once.
  put_row(rt, "d2:rel:ground:y", "relatedness", link("d2:marker:e", "d2:marker:"));
  EXPECT_EQ(refine_relatedness_links(rt.log().index()).texts(),
            (std::vector<std::string>{"a~b", "pre-c-d2:marker:~d"}));

  put_article(rt, "live", {});
  put_override(rt, "d2:authored-override:live:article", "live", "article", "prose");
  put_override(rt, "d2:authored-override:live:article", "live", "article", "prose again");
  put_override(rt, "d2:authored-claim:live:z", "live", "claim", "z");
  put_override(rt, "d2:authored-claim:live:A", "live", "claim", "a");
  // No article "gone" was put, so this override is not listed, while those of "live" are, each key
  // once and in sorted order.
  put_override(rt, "d2:authored-override:gone:article", "gone", "article", "prose");
  EXPECT_EQ(refine_overridden_targets(rt.log().index()),
            (std::vector<std::string>{"d2:authored-claim:live:A", "d2:authored-claim:live:z",
                                      "d2:authored-override:live:article"}));
}

}  // namespace
}  // namespace ovik_kl::d2
