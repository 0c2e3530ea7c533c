/*
 * Runs the slug, mail address, word match and small text helpers over fixed inputs and compares
 * each result with a literal. The slug and address tests loop over tables and print the failing
 * input, so a new rule is one more row. Calls are independent: no test keeps state between rows.
 */
#include "kl/d2/text/slugs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

struct SlugCase {
  std::string input;
  std::string marker;
};

TEST(MarkerSlug, FollowsTheSlugRules) {
  // With 63 letters the dash lands in place 64, the last one a slug keeps, so the cut drops the
  // four b's and leaves the dash.
  const std::string sixty_three(63, 'a');
  const SlugCase cases[] = {
      {"  Jane  O'Neil ", "jane-o-neil"},
      {" -Foo- ", "foo"},
      {"Zo\u00eb \u00dcnal", "zo-nal"},
      {"", ""},
      {"!!!", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      // The cut comes after the edge dashes are removed, so a dash may end the slug.
      {sixty_three + " bbbb", sixty_three + "-"},
      // Unicode white space that ECMAScript trim would not strip (U+0085) is trimmed.
      {"\u0085Ann\u0085", "ann"},
      // Full lower-case mapping: the capital dotted I becomes "i" and a combining dot.
      {"\u0130stanbul", "i-stanbul"},
  };
  for (const SlugCase& c : cases) EXPECT_EQ(marker_slug(c.input), c.marker) << c.input;
}

TEST(SlugKeepCase, KeepsCaseAndCutsEdgeDashes) {
  EXPECT_EQ(slug_keep_case("Re: Q3 Plan"), "Re-Q3-Plan");
  EXPECT_EQ(slug_keep_case("--x--"), "x");
  EXPECT_EQ(slug_keep_case("AbC"), "AbC");
  EXPECT_EQ(slug_keep_case("d2:artifact:Ab\u00e9"), "d2-artifact-Ab");
}

struct AddressCase {
  std::string input;
  // Empty when the input must be rejected.
  std::optional<std::string> canonical;
};

TEST(CanonicalAddress, MapsEveryFormToOneMailbox) {
  const AddressCase cases[] = {
      {"Jane <Jane.Doe+news@Example.COM>", "jane.doe@example.com"},
      {"  ann@example.org  ", "ann@example.org"},
      {"<a@x.org> and <b@y.org>", "a@x.org"},
      {"<>", std::nullopt},
      {"a@b@example.com", "a@b@example.com"},
      {"J.Doe+x@gmail.com", "jdoe@gmail.com"},
      {"J.Doe+x@googlemail.com", "jdoe@gmail.com"},
      {"+tag@example.com", "+tag@example.com"},
      {"+tag+more@example.com", "+tag+more@example.com"},
      {".@gmail.com", std::nullopt},
      {"no-at-sign", std::nullopt},
      {"@example.com", std::nullopt},
      {"ann@", std::nullopt},
      {"ann@localhost", std::nullopt},
      {"ann@example.", std::nullopt},
      {"ann@exa_mple.com", std::nullopt},
      {"an n@example.com", std::nullopt},
      {"an,n@example.com", std::nullopt},
      {"an\"n@example.com", std::nullopt},
      {"an\u00a0n@example.com", std::nullopt},
  };
  for (const AddressCase& c : cases) EXPECT_EQ(canonical_address(c.input), c.canonical) << c.input;
}

TEST(ContainsWord, MatchesWholeSpaceDelimitedWords) {
  EXPECT_TRUE(contains_word("acme", "acme corp"));
  EXPECT_TRUE(contains_word("acme corp", "big acme corp ltd"));
  EXPECT_FALSE(contains_word("acme", "acmecorp"));
  // A phrase equal to the whole text does not count as contained in it.
  EXPECT_FALSE(contains_word("acme corp", "acme corp"));
  EXPECT_FALSE(contains_word("", "x"));
  EXPECT_FALSE(contains_word("x", ""));
  EXPECT_FALSE(contains_word("Acme", "acme corp"));
}

TEST(SmallTextFunctions, PairSpanAndWeekday) {
  EXPECT_EQ(stringify_pair("a", "b\"\n"), R"(["a","b\"\n"])");
  EXPECT_EQ(js::js_stringify(cited_span_value(3, 17)), "[3,17]");
  EXPECT_EQ(weekday_index("sunday"), 0);
  EXPECT_EQ(weekday_index("friday"), 5);
  // Names match in full and in lower case only.
  EXPECT_EQ(weekday_index("Friday"), std::nullopt);
  EXPECT_EQ(weekday_index("fri"), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
