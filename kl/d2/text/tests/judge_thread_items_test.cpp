#include "kl/d2/text/judge_thread_items.hpp"

#include <gtest/gtest.h>

namespace ovik_kl::d2 {
namespace {

TEST(JudgeThreadItems, NormalizeQuoteText) {
  EXPECT_EQ(normalize_quote_text("  Rev\u00A0C\r\n\tSHIPS\u3000\uFEFFin May  "), "rev c ships in may");
  // U+0085 is no white space here; final sigma applies to the whole-text lower case.
  EXPECT_EQ(normalize_quote_text("a\u0085b ΟΔΟΣ"), "a\u0085b οδος");
  EXPECT_EQ(normalize_quote_text(" \n "), "");
}

TEST(JudgeThreadItems, GroundingTextJoinsSubjectClaimsAndMail) {
  const JudgeThreadItem item{"Osprey Rev C", {{"k-1", "Rev C ships", "rev  C will SHIP"}}, "Hi\n\nAll"};
  EXPECT_EQ(thread_grounding_text(item), "osprey rev c rev c ships rev c will ship hi all");
  const JudgeThreadItem bare{"S", {}, std::nullopt};
  EXPECT_EQ(thread_grounding_text(bare), "s");
}

struct QuoteCase {
  const char* name;
  std::string quote;
  std::string content;
  std::optional<std::pair<std::size_t, std::size_t>> span;
};

TEST(JudgeThreadItems, FindNormalizedQuote) {
  const std::vector<QuoteCase> cases = {
      {"case and spacing", "rev c  WILL ship", "Hi,\nRev C\n will\u00A0\u00A0ship in May", std::pair{4U, 21U}},
      {"at the start", "hello", "Hello world", std::pair{0U, 5U}},
      {"leading white space of the content", "b", "  \t b", std::pair{4U, 5U}},
      {"absent", "rev d", "rev c", std::nullopt},
      {"empty quote", " \n", "text", std::nullopt},
      {"empty content", "x", "", std::nullopt},
      // One unit of the content is lower-cased alone: a non-BMP capital keeps its case.
      {"non-BMP capital", "\U00010400x", "\U00010400x", std::nullopt},
      {"non-BMP offsets", "x", "\U00010428 x", std::pair{3U, 4U}},
      // U+0130 lowers to two units that both map back to it.
      {"after a longer lower case", "b", "\u0130 b", std::pair{2U, 3U}},
      {"ending inside the expansion", "ai", "a\u0130b", std::pair{0U, 2U}},
      // No final sigma when each unit is lowered alone.
      {"final sigma", "οδος", "ΟΔΟΣ", std::nullopt},
      {"sigma alone", "οδοσ", "ΟΔΟΣ", std::pair{0U, 4U}},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(find_normalized_quote(c.quote, c.content), c.span) << c.name;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
