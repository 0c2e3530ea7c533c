/*
 * Checks how text is reduced to the words that terms are compared by, first against literal
 * results and then against the same result built step by step from the term patterns. It also
 * checks the word filter alone, the rule that picks between two ground entries, and the field
 * order of a tension side. A change to the patterns or to term_words must be matched in
 * normalize_words, or the two ways drift apart.
 */
#include "kl/d2/text/term_normaliser.hpp"

#include <gtest/gtest.h>

#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(NormalizeWords, GivesTheCanonicalWordString) {
  struct Case {
    std::string_view text;
    std::string_view words;
  };
  // The plural rule cuts one final s without regard to meaning, so "status" gives "statu" and
  // "process" gives "proces". Words of four letters or fewer keep it, as "apps" does, and so do
  // words with digits or dots, such as "q3.1s". Stop words are matched whole: "The" goes,
  // "Theater" stays.
  const Case cases[] = {
      {"Q3 2025: 50% Growth \xE2\x80\x94 v2.1-beta!", "q3 2025 50% growth v2.1-beta"},
      {"Caf\xC3\xA9 \xC3\x96lund", "caf lund"},
      {"   ", ""},
      {"!!!", ""},
      {"x\tb\n\nc", "x b c"},
      {"The Launch Plans", "launch plan"},
      {"x_y", "x y"},
      {"the launch plans", "launch plan"},
      {"bus gas apps", "bus gas apps"},
      {"specs process status", "spec proces statu"},
      {"mk2s q3.1s", "mk2s q3.1s"},
      {"of the and", ""},
      {"ourselves", "ourselve"},
      // Full lower-case mapping: a final capital sigma is not an a-z letter either way.
      {"ΟΔΟΣ road", "road"},
      // U+0130 lower-cases to i + U+0307, and the combining dot is no term character.
      {"\xC4\xB0stanbul", "i stanbul"},
      {"The", ""},
      {"Theater", "theater"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_words(c.text), c.words) << c.text;
}

// The normaliser walks the bytes once; it must give what the term patterns give: strip
// every run outside [a-z0-9%.\- ], collapse white space, trim, then filter the words.
TEST(NormalizeWords, AgreesWithTheTermPatternsOnMixedScript) {
  // Some literals are split after an escape because the next letter is a hex digit: without the
  // split, the b after \xA0 would be read as part of the escape.
  const std::string_view texts[] = {
      "Caf\xC3\xA9 \xC3\x96lund ships the Q3 2025 launch plans \xE2\x80\x94 v2.1-beta! ",
      "\xCE\x97 \xCE\xBF\xCE\xBC\xCE\xAC\xCE\xB4\xCE\xB1 ANAFORES \xCE\x91\xCE\x9D\xCE\x91",
      "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE harbor \xF0\x9F\x9A\x80 status: 50% of the specs processes",
      "\xC4\xB0stanbul ve \xC3\x87" "A\xC4\x9ELAYAN; \xC3\x86r\xC3\xB8sk\xC3\xB8" "bing's NA\xC3\x8FVE fa\xC3\xA7" "ade",
      " \t-- . %\r\n a\xC2\xA0" "b\xE2\x80\xA8" "c  ..s ssss sssss Plans",
      "",
  };
  for (std::string_view text : texts) {
    // Lower-casing must come first, since the strip pattern keeps only a-z and would blank out
    // capitals.
    const std::string lowered = js::js_to_lower_case(text);
    // Stripping leaves spaces of its own, so white space is collapsed after it.
    const std::string cleaned = TERM_SPACE_RE->replace_all(TERM_STRIP_RE->replace_all(lowered, " "), " ");
    std::string expected;
    // The words are views, so the text they point into is held in a local for the whole loop.
    for (std::string_view word : term_words(js::js_trim(cleaned))) {
      if (!expected.empty()) expected += ' ';
      expected += word;
    }
    EXPECT_EQ(normalize_words(text), expected) << text;
  }
}

TEST(TermWordFilter, DropsStopWordsAndPlainPlurals) {
  // "ours" is no stop word and is too short to lose its s.
  EXPECT_EQ(term_words("the plans of ours"), (std::vector<std::string_view>{"plan", "ours"}));
}

TEST(GroundOrderLess, LaterTimeThenCanonicalSlugThenSmallerSlug) {
  struct Case {
    GroundOrderFields candidate;
    GroundOrderFields kept;
    bool replaces;
  };
  constexpr std::string_view kEarly = "2024-01-01T00:00:00.000Z";
  constexpr std::string_view kLate = "2024-02-01T00:00:00.000Z";
  // The first entry replaces the second when it is later, even if the second has the canonical
  // slug "k". At equal times "k" wins, even over the smaller "a"; between two other slugs the
  // smaller wins. Equal entries do not replace each other, so the kept one stays.
  const Case cases[] = {
      {{"z", kLate}, {"k", kEarly}, true},
      {{"k", kEarly}, {"z", kLate}, false},
      {{"k", kEarly}, {"a", kEarly}, true},
      {{"a", kEarly}, {"k", kEarly}, false},
      {{"b", kEarly}, {"c", kEarly}, true},
      {{"c", kEarly}, {"b", kEarly}, false},
      {{"k", kEarly}, {"k", kEarly}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ground_order_less(c.candidate, c.kept, "k"), c.replaces) << c.candidate.slug << " vs " << c.kept.slug;
  }
}

TEST(TensionSide, HasItsTwoFieldsInOrder) {
  EXPECT_EQ(js::js_stringify(tension_side("mail-1", "says yes")), R"({"cited_ref":"mail-1","summary":"says yes"})");
}

}  // namespace
}  // namespace ovik_kl::d2
