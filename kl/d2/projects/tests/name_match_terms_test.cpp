#include "kl/d2/projects/name_match_terms.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

core::fsl::Row name_match_fact(std::string_view matched_json) {
  auto parsed = js::parse_json_object(std::string(R"({"kind":"name-match","matched":)") + std::string(matched_json) + "}");
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

TEST(NameMatchIsTerm, MatchesByNormalisedWordsOrByTheLowerCaseAlphanumericKey) {
  struct FactCase {
    std::string term;
    std::string matched_json;
    bool is_term;
  };
  const FactCase cases[] = {
      {"Design Review", R"("design REVIEW")", true},
      // Plural and stop words meet in the words.
      {"design reviews", R"("the Design Review")", true},
      // Punctuation, spacing and a hyphen meet in the key.
      {"design review", R"("Design-Review!")", true},
      {"design review", R"("designreview")", true},
      {"design review", R"("design preview")", false},
      // A number never matches, even with the term's digits.
      {"2024", "2024", false},
      {"2024", R"("2024")", true},
      {"design", "null", false},
      {"design", R"(["design"])", false},
      // No letters or digits on either side: both keys are empty.
      {"!!", R"("--")", true},
  };
  for (const FactCase& c : cases) {
    const NameMatchTerm term = name_match_term(c.term);
    EXPECT_EQ(name_match_is_term(term.words, term.key, name_match_fact(c.matched_json)), c.is_term)
        << c.term << " vs " << c.matched_json;
  }
  const NameMatchTerm term = name_match_term("design");
  EXPECT_FALSE(name_match_is_term(term.words, term.key, core::fsl::Row{{"kind", "name-match"}}));
}

}  // namespace
}  // namespace ovik_kl::d2
