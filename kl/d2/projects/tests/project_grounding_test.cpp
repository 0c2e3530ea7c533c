#include "kl/d2/projects/project_grounding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ovik_kl::d2 {
namespace {

using Needles = std::vector<std::string>;

TEST(CompactTerms, HitsAtAWordStartAndGiveTheSpanAsWritten) {
  struct Case {
    std::string text;
    Needles needles;
    std::optional<TermMatch> match;
  };
  const std::vector<Case> cases = {
      {"Ship Blue Harbor now", {"blueharbor"}, TermMatch{"Blue Harbor", 5, 16, 0}},
      {"the blue-harbor plan", {"blueharbor"}, TermMatch{"blue-harbor", 4, 15, 0}},
      {"BLUEHARBORS launch", {"", "blueharbor"}, TermMatch{"BLUEHARBOR", 0, 10, 1}},
      // Inside a word the hit is skipped and the search goes on.
      {"oblueharbor, then blueharbor", {"blueharbor"}, TermMatch{"blueharbor", 18, 28, 0}},
      {"xblueharbor", {"blueharbor"}, std::nullopt},
      // A non-ASCII letter before the hit is a word start; the span keeps its positions
      // in UTF-16 units.
      {"\u00e9blue harbor", {"blueharbor"}, TermMatch{"blue harbor", 1, 12, 0}},
      {"\U0001F600Blue", {"blue"}, TermMatch{"Blue", 2, 6, 0}},
      {"", {"blue"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_compact_term(c.text, c.needles), c.match) << c.text;
}

TEST(GroundingWords, DistinctiveWordTests) {
  EXPECT_TRUE(mixes_letters_and_digits("q3x"));
  EXPECT_FALSE(mixes_letters_and_digits("q3"));
  EXPECT_FALSE(mixes_letters_and_digits("abc"));
  EXPECT_TRUE(is_significant_word("apollo"));
  EXPECT_FALSE(is_significant_word("with"));
  EXPECT_FALSE(is_significant_word("their"));
  EXPECT_FALSE(is_significant_word("1234"));
  EXPECT_FALSE(is_significant_word("abc"));
}

TEST(GroundingWords, NameInTextByWholeNameAliasOrLongWord) {
  EXPECT_TRUE(name_in_text("Blue Harbor", {}, "about blueharbor today"));
  EXPECT_TRUE(name_in_text("Nope", Needles{"BH-2"}, "see bh 2"));
  EXPECT_TRUE(name_in_text("Harbor Expansion", {}, "the harbor is full"));
  // Two words each shorter than three characters once compacted.
  EXPECT_FALSE(name_in_text("Al Bo", {}, "al and bo went"));
}

TEST(GroundingWords, ProgramGroundedByWordingOrDistinctiveWord) {
  const ProgramWordings program{"Lantern Pilot", {"LP-7 rollout", "  "}, {"lantern"}};
  const core::OrderedTextSet nothing_blocked;
  EXPECT_TRUE(program_grounded_in_texts(program, "", "the Lantern-Pilot starts", std::nullopt, nothing_blocked));
  EXPECT_TRUE(program_grounded_in_texts(program, "x", "y", std::string_view("the lp-7 rollout"), nothing_blocked));
  // The alias's words are lp, 7 and rollout: none mixes letters and digits in more than
  // two characters, so its significant word stands for it.
  EXPECT_TRUE(program_grounded_in_texts(program, "rollout done", "", std::nullopt, nothing_blocked));
  const ProgramWordings mixed{"Q3x launch", {}, {}};
  EXPECT_TRUE(program_grounded_in_texts(mixed, "the q3x numbers", "", std::nullopt, nothing_blocked));
  EXPECT_FALSE(program_grounded_in_texts(mixed, "launch day", "", std::nullopt, nothing_blocked));
  // "pilot" is significant, "lantern" excluded.
  EXPECT_TRUE(program_grounded_in_texts(program, "the pilot runs", "", std::nullopt, nothing_blocked));
  EXPECT_FALSE(program_grounded_in_texts(program, "lantern news", "", std::nullopt, nothing_blocked));
  core::OrderedTextSet blocked;
  blocked.insert("pilot");
  blocked.insert("lanternpilot");
  EXPECT_FALSE(program_grounded_in_texts(program, "Lantern Pilot, the pilot", "", std::nullopt, blocked));
  // An alias whose normalised form is excluded is never searched.
  const ProgramWordings excluded{"Zz", {"Lantern"}, {"lantern"}};
  EXPECT_FALSE(program_grounded_in_texts(excluded, "lantern", "", std::nullopt, nothing_blocked));
}

}  // namespace
}  // namespace ovik_kl::d2
