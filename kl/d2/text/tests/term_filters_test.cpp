// The word forms the project judges compare mail with and the filters of their terms.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kl/d2/text/term_candidates.hpp"
#include "kl/d2/text/term_filters.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/patterns/patterns.hpp"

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

TEST(TermFilters, ALongTextHasTheWordsItsWholeTextHas) {
  // Long enough to go in pieces: links, stops before a line break and at the very end,
  // a final sigma closing a line, plurals and blank lines, wherever the cuts fall.
  std::string text;
  while (text.size() < 400000) {
    text += "See https://x.org/a.b?c=d. Plans ship.\n\u039F\u0394\u039F\u03A3 rollouts v1.2...\n\n"
            "-- 50% of reports\n";
  }
  text += "the end...";
  const std::string whole =
      normalize_words(TERM_DOTS_RE->replace_all(URL_RE->replace_all(text, " "), " "));
  ASSERT_GT(whole.size(), std::size_t{100000});
  EXPECT_EQ(normalize_words_without_urls(text), whole);
  EXPECT_EQ(normalize_words_without_urls(""), "");
  EXPECT_EQ(normalize_words_without_urls(std::string(200000, '\n') + "Word.\n" + std::string(200000, '.')),
            "word");
}

TEST(TermFilters, StopListAndJudgedWordsLeaveTheRestInOrder) {
  // "launch plans" normalises to "launch plan", which the stop list holds; "!!!" to
  // nothing. Duplicates stay.
  const std::vector<std::string> terms{"The Harbor!", "!!!", "launch plans", "Harbor"};
  const std::vector<std::string> stop{"launch plan"};
  EXPECT_EQ(terms_outside_stop_list(terms, stop), (std::vector<std::string>{"harbor", "harbor"}));

  auto candidate = [](std::string term, std::optional<std::string> suggestion) {
    MailboxTermCandidate made;
    made.term = std::move(term);
    made.suggestion_key = std::move(suggestion);
    return made;
  };
  std::vector<MailboxTermCandidate> candidates{candidate("kestrel", std::nullopt),
                                               candidate("osprey", "d2:project-suggestion:osprey"),
                                               candidate("quay", std::nullopt), candidate("Kestrel", std::nullopt)};
  core::OrderedTextSet judged;
  judged.insert("kestrel");
  judged.insert("osprey");
  drop_judged_candidates(candidates, judged);
  std::vector<std::string> kept;
  for (const MailboxTermCandidate& c : candidates) kept.push_back(c.term);
  EXPECT_EQ(kept, (std::vector<std::string>{"osprey", "quay", "Kestrel"}));
}

}  // namespace
}  // namespace ovik_kl::d2
