// The claim records the record fold and the article refresh index the live claims by:
// the parties read as text and resolved, the linked projects once each in UTF-16
// order, and the row itself shared.

#include "kl/d2/follow_up/subject_claims.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/tests/support/rows.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(IndexedClaims, PartiesResolveAndLinkedProjectsComeOnceInUtf16Order) {
  const std::vector<core::fsl::SharedRow> rows = {
      ovik_kl::testing::shared_row(R"({"_key":"c1","subject_slug":"bo","holder":"ana","object_slug":"acme",)"
                          R"("predicate_kind":"commits-to"})"),
      ovik_kl::testing::shared_row(R"({"_key":"c2","subject_slug":null,"predicate_kind":"attribute"})"),
      ovik_kl::testing::shared_row(R"({"subject_slug":"ana"})"),
  };
  const SlugResolver merged = [](std::string_view slug) {
    return slug == "bo" ? std::string("bob") : "~" + std::string(slug);
  };
  const ClaimProjectLookup links = [](std::string_view key) {
    if (key == "c1") return std::vector<std::string>{"beta", "alpha", "beta", "\U0001F600-plan", "\uFF61-plan"};
    if (key == "c2") return std::vector<std::string>{"dropped", "kept"};
    return std::vector<std::string>{};
  };
  const ProjectFilter tracked = [](std::string_view project) { return project != "dropped"; };

  const std::vector<IndexedClaim> claims = indexed_claims(rows, merged, links, tracked);
  ASSERT_EQ(claims.size(), 3u);
  struct Expected {
    std::string key, subject, holder, object, predicate_kind;
    std::vector<std::string> projects;
  };
  const Expected expected[] = {
      // A character above the basic plane sorts before U+FF61 by its lead surrogate.
      {"c1", "bob", "~ana", "~acme", "commits-to", {"alpha", "beta", "\U0001F600-plan", "\uFF61-plan"}},
      // Absent and null fields read as "" before they are resolved.
      {"c2", "~", "~", "~", "attribute", {"kept"}},
      {"", "~ana", "~", "~", "", {}},
  };
  for (std::size_t i = 0; i < claims.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(claims[i].key, expected[i].key);
    EXPECT_EQ(claims[i].subject, expected[i].subject);
    EXPECT_EQ(claims[i].holder, expected[i].holder);
    EXPECT_EQ(claims[i].object, expected[i].object);
    EXPECT_EQ(claims[i].predicate_kind, expected[i].predicate_kind);
    EXPECT_EQ(claims[i].projects, expected[i].projects);
    EXPECT_EQ(claims[i].row, rows[i]);  // the row itself, not a copy
  }

  // Without a filter every linked project counts.
  EXPECT_EQ(indexed_claims(rows, merged, links, {})[1].projects, (std::vector<std::string>{"dropped", "kept"}));
}

}  // namespace
}  // namespace ovik_kl::d2
