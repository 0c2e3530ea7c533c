#include "kl/d2/projects/commitment_names.hpp"

#include <gtest/gtest.h>

namespace ovik_kl::d2 {
namespace {

TEST(CommitmentNames, TheLeadingArticleIsTheWordTheInAnyCase) {
  const std::pair<std::string_view, bool> names[] = {
      {"The Harbor Group", true},   {"  the harbor group", true}, {"\u3000THE\u00A0Co", true},
      {"the", true},                {"The-Harbor", true},         {"Theory Lab", false},
      {"thereafter", false},        {"Thé Group", false},         {"the\u0301 Group", false},
      {"Harbor the Group", false},  {"\u0085the Group", false},   {"", false},
  };
  for (const auto& [name, leading] : names) EXPECT_EQ(LEADING_ARTICLE->is_match(name), leading) << name;
}

TEST(CommitmentNames, EvidenceKindsRankStrongestFirst) {
  const std::pair<std::string_view, std::optional<int>> kinds[] = {
      {"authored", 0}, {"read", 1},  {"name-match", 1},        {"term", 2},   {"judge", 3},
      {"thread", 4},   {"pair", 9},  {"Term", std::nullopt},   {"", std::nullopt}, {"pair/v1", std::nullopt},
  };
  for (const auto& [kind, rank] : kinds) EXPECT_EQ(evidence_kind_rank(kind), rank) << kind;
  static_assert(evidence_kind_rank("judge") == 3);
}

}  // namespace
}  // namespace ovik_kl::d2
