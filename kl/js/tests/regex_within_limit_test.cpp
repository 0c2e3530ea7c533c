// The replace form that answers a step-limit hit instead of raising the fault.

#include <gtest/gtest.h>

#include <string>

#include "kl/js/fault.hpp"
#include "kl/js/regex.hpp"

namespace ovik_kl::js {
namespace {

TEST(RegexWithinLimit, ReplacesLikeReplaceAllOrAnswersNothingOnALimitHit) {
  const Regex words("[a-z]+");
  EXPECT_EQ(words.replace_all_within_limit("ab 12 cd", "<w>"), "<w> 12 <w>");
  EXPECT_EQ(words.replace_all_within_limit("", "<w>"), "");
  const Regex empty("x*");
  EXPECT_EQ(empty.replace_all_within_limit("ab", "-"), empty.replace_all("ab", "-"));

  // Nested quantifiers on a text that never matches: exponential backtracking.
  const Regex runaway("(?:a+)+$");
  const std::string text = std::string(40, 'a') + "!";
  EXPECT_EQ(runaway.replace_all_within_limit(text, "<x>"), std::nullopt);
  EXPECT_THROW(runaway.replace_all(text, "<x>"), InternalFault);
}

}  // namespace
}  // namespace ovik_kl::js
