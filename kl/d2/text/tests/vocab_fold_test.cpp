/*
 * Checks that raw synonym pairs resolve to a fold whose entries lead straight to a final master,
 * and that looking a word up in it takes one step.
 */
#include "kl/d2/text/vocab_fold.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ovik_kl::d2 {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

RawFoldMap raw_of(const Pairs& pairs) {
  RawFoldMap raw;
  for (const auto& [synonym, master] : pairs) raw.put(synonym, master);
  return raw;
}

TEST(VocabFold, ResolvesChainsAndCutsCyclesByUtf16KeyOrder) {
  struct Case {
    Pairs raw;
    Pairs fold;
  };
  // In a cycle the smallest key becomes the master and gets no entry: a and b pointing at each
  // other leave b to a, whichever was put first. A word pointing at itself leaves nothing.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"a", "b"}, {"b", "c"}}, {{"a", "c"}, {"b", "c"}}},
      {{{"b", "a"}, {"a", "b"}}, {{"b", "a"}}},
      {{{"a", "b"}, {"b", "a"}}, {{"b", "a"}}},
      {{{"k", "p"}, {"p", "q"}, {"q", "p"}}, {{"k", "p"}, {"q", "p"}}},
      {{{"a", "a"}}, {}},
      // U+FF5E sorts after U+1F600 in UTF-16 (a surrogate pair starts with 0xD83D).
      {{{"\uFF5E", "x"}, {"\U0001F600", "y"}, {"B", "z"}, {"a", "z"}},
       {{"B", "z"}, {"a", "z"}, {"\U0001F600", "y"}, {"\uFF5E", "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vocab_fold_resolve(raw_of(c.raw)).entries(), c.fold);
  }
}

TEST(VocabFold, CanonicalIsOneLookup) {
  VocabFold fold = vocab_fold_resolve(raw_of({{"a", "b"}, {"b", "c"}}));
  EXPECT_EQ(vocab_canonical(fold, "a"), "c");
  // A master or unknown word has no entry and comes back unchanged.
  EXPECT_EQ(vocab_canonical(fold, "c"), "c");
  EXPECT_EQ(vocab_canonical(fold, "x"), "x");
  EXPECT_EQ(vocab_canonical(VocabFold{}, "x"), "x");
}

}  // namespace
}  // namespace ovik_kl::d2
