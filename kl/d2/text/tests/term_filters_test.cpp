// The two word forms the project judges compare mail with.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kl/d2/text/term_filters.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(TermFilters, SentenceStopsGoAndInnerStopsStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"v1.2 ends here..", "v1.2 ends here"},
      {"Ship it. Then v2.0.", "ship it then v2.0"},
      {"...", ""},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(normalize_words_unstopped(text), words) << text;
  // The link form drops the link as well.
  EXPECT_EQ(normalize_words_without_urls("see https://x.org/a. now"), "see now");
}

}  // namespace
}  // namespace ovik_kl::d2
