#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_row;
using testing::TestRuntime;

void put_vocab_merge(TestRuntime& rt, std::string_view key, std::string_view synonym, std::string_view master,
                     std::string_view status) {
  put_row(rt, key, "vocab-merge",
          fmt::format(R"({{"synonym_slug":"{}","synonym_ref":"d2:marker:{}","master_slug":"{}",)"
                      R"("master_ref":"d2:marker:{}","kind":"semantic","status":"{}","adopted":{},)"
                      R"("adopted_by":"fold","evidence":[],"policy_ref":"policy","rationale":"same thing"}})",
                      synonym, synonym, master, master, status, status == "adopted" ? "true" : "false"));
}

using FoldEntries = std::vector<std::pair<std::string, std::string>>;

TEST(VocabMerges, TakesAdoptedRulingsInRootCollationOrderOfTheirKeys) {
  TestRuntime rt({"VOCAB_MERGE_V1"});
  // In code-unit order "B" comes before "b", so "b" would win; collated, "b" comes
  // first and "B" names the master. The ledger holds "B" first, so ledger order would
  // also let "b" win.
  put_vocab_merge(rt, "d2:vocab-merge:B", "deck", "slides", "adopted");
  put_vocab_merge(rt, "d2:vocab-merge:b", "deck", "presentation", "adopted");
  put_vocab_merge(rt, "d2:vocab-merge:c", "slides", "slideware", "adopted");
  // A chain: presentation -> talk, so deck ends at talk.
  put_vocab_merge(rt, "d2:vocab-merge:d", "presentation", "talk", "adopted");
  for (std::string_view status : {"pending", "refused", "split"}) {
    put_vocab_merge(rt, fmt::format("d2:vocab-merge:{}", status), "memo", "note", status);
  }
  put_vocab_merge(rt, "d2:vocab-merge:self", "plan", "plan", "adopted");
  // A newer version of a key replaces its ruling: e refused after it was adopted.
  put_vocab_merge(rt, "d2:vocab-merge:e", "budget", "money", "adopted");
  put_vocab_merge(rt, "d2:vocab-merge:e", "budget", "money", "refused");

  const VocabFold merges = vocab_merges(rt.log().index());
  EXPECT_EQ(FoldEntries(merges.entries().begin(), merges.entries().end()),
            (FoldEntries{{"deck", "slideware"}, {"presentation", "talk"}, {"slides", "slideware"}}));
}

TEST(VocabMerges, NoRowsGiveAnEmptyMap) {
  TestRuntime rt({"VOCAB_MERGE_V1"});
  EXPECT_TRUE(vocab_merges(rt.log().index()).empty());
}

}  // namespace
}  // namespace ovik_kl::d2
