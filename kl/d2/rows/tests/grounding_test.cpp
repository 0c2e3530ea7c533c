#include "kl/d2/rows/grounding.hpp"

#include <gtest/gtest.h>

namespace ovik_kl::d2 {
namespace {

std::expected<GroundedQuote, GroundFailure> ground(std::string_view source, std::string_view quote) {
  return ground_quote(source, quote);
}

TEST(Grounding, MinimumLengthCountsTheNormalForm) {
  // 15 units after folding: the asterisks vanish and the space run collapses.
  auto short_quote = ground("the budget is approved", "*the  budget is a*");
  ASSERT_FALSE(short_quote);
  EXPECT_EQ(short_quote.error(),
            (GroundFailure{GroundFailureKind::too_short,
                           "quote normalizes to 15 chars (< 16); not a substantive citation"}));
  EXPECT_EQ(ground("the budget is approved", "the budget is ap"), (GroundedQuote{0, 16, false}));
  EXPECT_EQ(ground_quote("abcdefgh", "abcdefgh", 8), (GroundedQuote{0, 8, false}));
}

TEST(Grounding, SourceFailures) {
  EXPECT_EQ(ground_quote(std::nullopt, "").error(),
            (GroundFailure{GroundFailureKind::no_source, "cited source file has no primary fact"}));
  EXPECT_EQ(ground("", "a sixteen unit quote").error().kind, GroundFailureKind::not_found);

  std::string quote;
  for (int i = 0; i < 200; ++i) quote += static_cast<char>('a' + i % 26);
  quote.replace(79, 1, "\U0001F600");  // a pair split by the 80-unit cut
  EXPECT_EQ(ground("nothing here", quote).error().message,
            "quote not present in primary content: \"" + quote.substr(0, 79) + "\uFFFD\"");
  EXPECT_EQ(ground_failure_word(GroundFailureKind::not_found), "not-found");
}

TEST(Grounding, TypographyGroundsBothWays) {
  // "“Ship it” – now…" against its ASCII form: offsets cover the source's own characters.
  const std::string curly = "He said \u201CShip it\u201D \u2013 now\u2026 ok";
  const std::string ascii = "He said \"Ship it\" - now... ok";
  auto forward = ground(curly, "\"ship it\" - now...");
  ASSERT_TRUE(forward) << forward.error().message;
  EXPECT_EQ(*forward, (GroundedQuote{8, 24, true}));  // the ellipsis is one source unit
  auto backward = ground(ascii, "\u201CShip it\u201D \u2013 now\u2026");
  ASSERT_TRUE(backward) << backward.error().message;
  EXPECT_EQ(*backward, (GroundedQuote{8, 26, true}));
  // A quote ending inside the ellipsis' fold still ends after the source character.
  EXPECT_EQ(ground(curly, "said \u201Cship it\u201D \u2013 now."), (GroundedQuote{3, 24, true}));
}

TEST(Grounding, WhiteSpaceCaseAndOffsets) {
  const std::string source = "Notes:\n\t  Quarterly\u00A0\u00A0Roadmap review, then Quarterly roadmap review";
  auto hit = ground(source, "quarterly roadmap review");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (GroundedQuote{10, 35, true}));  // the first occurrence
  // The raw quote occurs later byte for byte, so the first match is not folded.
  EXPECT_EQ(ground(source, "Quarterly roadmap review"), (GroundedQuote{10, 35, false}));
  EXPECT_EQ(ground(source, "then Quarterly roadmap review"), (GroundedQuote{37, 66, false}));
  // An astral character counts two offsets and is compared unfolded.
  EXPECT_EQ(ground("\U0001F600\U0001F600 launch plan is approved", "launch plan is approved"),
            (GroundedQuote{5, 28, false}));
  // U+FEFF: white space in the source, vanishing in the quote.
  EXPECT_EQ(ground("launch\uFEFFplan is now approved", "launch plan is now approved"),
            (GroundedQuote{0, 27, true}));
  EXPECT_FALSE(ground("launch\uFEFFplan is now approved", "launchplan is now approved"));
  EXPECT_EQ(ground("launchplan is now approved ok", "launch\uFEFFplan is now approved"),
            (GroundedQuote{0, 26, true}));
}

TEST(Grounding, CharacterFold) {
  EXPECT_EQ(fold_grounding_char(U'*'), "");
  EXPECT_EQ(fold_grounding_char(0xAD), "");
  EXPECT_EQ(fold_grounding_char(0x2212), "-");
  EXPECT_EQ(fold_grounding_char(0x2032), "'");
  EXPECT_EQ(fold_grounding_char(0x2033), "\"");
  EXPECT_EQ(fold_grounding_char(0x2026), "...");
  EXPECT_EQ(fold_grounding_char(0x130), "i\u0307");
  EXPECT_EQ(fold_grounding_char(0x3A3), "\u03C3");  // no final-sigma context
  EXPECT_EQ(fold_grounding_char(0x10400), "\U00010428");
  EXPECT_EQ(fold_grounding_char(U'Q'), "q");
  EXPECT_EQ(normalize_for_grounding(" \u00A0A\u00AD \tB\u200B  "), "a b");
  EXPECT_EQ(fold_text_for_grounding("*A* \u2014"), "a -");
}

TEST(Grounding, Containment) {
  EXPECT_TRUE(ground_in_text("Hello  *World*", "hello world"));
  EXPECT_FALSE(ground_in_text("Hello", "\u200B*"));
  EXPECT_FALSE(ground_in_text("Hello", "help"));
}

TEST(Grounding, AttributeMinimum) {
  const std::string_view quote = "VP Sales";
  EXPECT_EQ(attribute_quote_min_length("attribute", "title", "VP  Sales", quote), 8u);
  EXPECT_EQ(attribute_quote_min_length("attribute", "title", "Title: VP Sales", quote), 8u);
  EXPECT_EQ(attribute_quote_min_length("attribute", "title", "She is VP Sales", quote), 8u);
  EXPECT_EQ(attribute_quote_min_length("attribute", "title", "Acme VP Sales", quote), 16u);
  EXPECT_EQ(attribute_quote_min_length("attribute", "title", "EVP Sales", quote), 16u);
  EXPECT_EQ(attribute_quote_min_length("attribute", "title", "EVP Sales, VP Sales", quote), 16u);
  EXPECT_EQ(attribute_quote_min_length("attribute", "nickname", "VP Sales", quote), 16u);
  EXPECT_EQ(attribute_quote_min_length("attribute", std::nullopt, "VP Sales", quote), 16u);
  EXPECT_EQ(attribute_quote_min_length("relation", "title", "VP Sales", quote), 16u);
  EXPECT_EQ(attribute_quote_min_length("attribute", "title", "VP Sales", " "), 16u);
}

TEST(Grounding, Slices) {
  EXPECT_EQ(slice_utf16("abcde", 0, 200), "abcde");
  EXPECT_EQ(slice_utf16("abcde", 4, 2), "");
  EXPECT_EQ(collapse_whitespace("\t a \u00A0\n b \u0085"), "a b \u0085");
}

}  // namespace
}  // namespace ovik_kl::d2
