#include "kl/d2/rows/grounding.hpp"

#include <gtest/gtest.h>

#include "kl/core/text_map.hpp"
#include "kl/d2/intake/held_text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// Every case grounds through both doors: `ground_quote`, and a batch's texts that keep
// the source's normal form. They must answer alike.
std::expected<GroundedQuote, GroundFailure> ground(std::string_view source, std::string_view quote) {
  auto direct = ground_quote(source, quote);
  const core::TextMap<std::string> texts{{"mail", std::string(source)}};
  GroundingTexts batch(texts);
  EXPECT_EQ(batch.ground("mail", quote), direct) << quote;
  // Texts held where they lie (as a stored row's mail is) are grounded in place.
  const core::TextMap<HeldText> held{{"mail", HeldText(nullptr, source)}};
  GroundingTexts held_batch(held);
  EXPECT_EQ(held_batch.ground("mail", quote), direct) << quote;
  EXPECT_EQ(held_batch.text("mail")->data(), source.data());
  EXPECT_EQ(GroundingSource(source).ground(quote), direct) << quote;
  return direct;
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

TEST(Grounding, ABatchBuildsEachSourceOnceAndAnswersAsEachQuoteAlone) {
  const core::TextMap<std::string> texts{
      {"m1", "Hi Zo\u00EB,\nThe \u201CQuarterly\u201D review is on Friday. The quarterly review slides follow.\n"},
      {"m2", "\U0001F600 Launch\u00A0plan: the launch plan is approved for spring.\n"},
  };
  struct Case {
    std::string_view ref;
    std::string_view quote;
    std::optional<std::size_t> minimum;
  };
  const Case cases[] = {
      {"m1", "the \"quarterly\" review is on friday", std::nullopt},
      {"m1", "The quarterly review slides follow", std::nullopt},
      {"m1", "quarterly review", std::nullopt},  // the first occurrence, which is folded
      {"m1", "review is", 8},
      {"m1", "review is", std::nullopt},  // too short at the default minimum
      {"m1", "the launch plan is approved", std::nullopt},  // the other mail's sentence
      {"m2", "launch plan: the launch plan is approved", std::nullopt},
      {"m2", "\U0001F600 launch plan", std::nullopt},
      {"m3", "a mail that is not in the batch", std::nullopt},
  };
  GroundingTexts batch(texts);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " " + std::string(c.quote));
    const core::TextMap<std::string>::const_iterator text = texts.find(c.ref);
    const std::optional<std::string_view> source =
        text == texts.end() ? std::nullopt : std::optional<std::string_view>(text->second);
    EXPECT_EQ(batch.ground(c.ref, c.quote, c.minimum), ground_quote(source, c.quote, c.minimum));
    EXPECT_EQ(batch.text(c.ref), source);
  }
  EXPECT_EQ(batch.ground("m3", "").error().kind, GroundFailureKind::no_source);
}

TEST(Grounding, LongQuotesAndRepeatedUnitsAreFoundAtTheirFirstPlace) {
  // Units that share a low byte (U+0161 and "a") and runs of one unit, where a search
  // that skips too far would step over the first place.
  std::string source;
  for (int i = 0; i < 40; ++i) source += "aaaa\u0161a ";
  source += "aaaaa aaaa\u0161 aaaaa aaaaa aaaaa";
  for (std::string_view quote : {"aaaaa aaaa\u0161 aaaaa", "aaaa\u0161a aaaa\u0161a aaaa\u0161a", "aaaaa aaaaa aaaaa",
                                 "\u0161a aaaa\u0161a aaaa\u0161a aaaa"}) {
    // Nothing here folds, so the first place is the raw text's first occurrence.
    const std::size_t first = js::utf16_length(source.substr(0, source.find(quote)));
    EXPECT_EQ(ground(source, quote), (GroundedQuote{first, first + js::utf16_length(quote), false})) << quote;
  }
}

TEST(Grounding, AQuoteAtTheEndOfAMailTooLargeToKeepAFormOfIsFoundAsInASmallOne) {
  // The mail is larger than any kept form, so every door searches it while making its
  // form; the answers are those of the tail alone, shifted by what comes before it.
  const std::string tail = "Regards,\n\u201CAnn\u201D \u2014 Harbor  Rollout lead \U0001F600 done\n";
  const std::string line = "The harbor rollout moves on; please confirm the numbers by Friday. \u00E9t\u00E9\n";
  std::string mail;
  while (mail.size() <= GroundingSource::kKeptFormLimit) mail += line;
  const std::size_t shift = js::utf16_length(mail);
  mail += tail;
  for (std::string_view quote : {"\"ann\" - harbor rollout lead", "Harbor  Rollout lead \U0001F600 done"}) {
    auto alone = ground(tail, quote);
    ASSERT_TRUE(alone) << quote;
    EXPECT_EQ(ground(mail, quote), (GroundedQuote{alone->start + shift, alone->end + shift, alone->folded})) << quote;
  }
  EXPECT_EQ(ground(mail, "harbor rollout lead is absent").error().kind, GroundFailureKind::not_found);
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
