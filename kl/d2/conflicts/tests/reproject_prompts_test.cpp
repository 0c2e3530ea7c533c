/*
 * Pins down the texts sent to the model and the records made when a re-projection answer cannot be
 * used. The prompt tests compare whole strings, because the numbering, blank lines and "(none)"
 * marks are part of what the model reads. The record tests run one table through the builders,
 * then write two records to a test ledger to see which of them touches a retry row. The last test
 * covers how a claim index in a model answer is read.
 */
#include "kl/d2/conflicts/reproject_prompts.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::TestRuntime;

std::size_t line_breaks_of(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Continuation bytes have the form 10xxxxxx, and the mask 0xC0 picks them out, so counting the
// other bytes counts code points. The arrow U+2192 is E2 86 92: E2 counts, 86 and 92 do not, which
// gives 1.
std::size_t utf8_characters_of(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

TEST(ReprojectPromptTexts, SystemTextsAreTheFixedResources) {
  // The text has 1872 characters in 1882 bytes, so some of it is not ASCII. The counts hint at
  // what changed when the hash no longer matches; an intended edit has to update them together
  // with the hash.
  EXPECT_EQ(utf8_characters_of(kReprojectSystemText), 1872u);
  EXPECT_EQ(kReprojectSystemText.size(), 1882u);
  EXPECT_EQ(line_breaks_of(kReprojectSystemText), 11u);
  EXPECT_EQ(core::fsl::sha256_hex(kReprojectSystemText),
            "8bb831d60795815d895ee13bd71c712efdbca9396690c9fde2d4ffd907812569");
  EXPECT_EQ(kContradictionCheckSystemText.size(), 1024u);
  EXPECT_EQ(line_breaks_of(kContradictionCheckSystemText), 6u);
  EXPECT_EQ(core::fsl::sha256_hex(kContradictionCheckSystemText),
            "980d2dbe6509c89365e77b429ad59d39cf6d6045c3ff91f4588e1de1bc90e279");
}

TEST(ReprojectArticlePrompt, LaysOutSubjectContextsAndNumberedClaims) {
  // The subject text ends with its own line break and the prompt adds another, hence the blank
  // line before the end mark. With no contexts, the two breaks before that block and the two after
  // it meet and leave four in a row.
  const ContextSource subject{"notes/n.md", "Own text\n"};
  PromptTexts bare = reproject_article_prompt(subject, {}, {});
  EXPECT_EQ(bare.system, kReprojectSystemText);
  EXPECT_EQ(bare.user,
            "SUBJECT FILE: notes/n.md\n------- SUBJECT SOURCE TEXT (quote verbatim from this) -------\nOwn text\n\n"
            "------- END SUBJECT SOURCE TEXT -------\n\n\n\nSTANDING AUTHORED CLAIMS (preserve each; regenerate prose "
            "around them; report any context contradiction):\n  (none)\n\nRe-project the SUBJECT into one grounded "
            "article (5-12 facts). Report conflicts honestly. Return the JSON now.");

  // Contexts follow in the order given with one line break between them. Claims are numbered from
  // 1 here, while the contradiction check below numbers them from 0.
  const std::vector<ContextSource> contexts = {{"a.md", "A"}, {"b.md", "B"}};
  const std::vector<std::string> claims = {"one", "two", "three"};
  PromptTexts full = reproject_article_prompt({"n.md", "N"}, contexts, claims);
  EXPECT_EQ(full.user,
            "SUBJECT FILE: n.md\n------- SUBJECT SOURCE TEXT (quote verbatim from this) -------\nN\n"
            "------- END SUBJECT SOURCE TEXT -------\n\n"
            "------- CONTEXT SOURCE: a.md (an edited related article's current primary; quote verbatim) -------\nA\n"
            "------- END CONTEXT SOURCE -------\n"
            "------- CONTEXT SOURCE: b.md (an edited related article's current primary; quote verbatim) -------\nB\n"
            "------- END CONTEXT SOURCE -------\n\nSTANDING AUTHORED CLAIMS (preserve each; regenerate prose around "
            "them; report any context contradiction):\n  1. one\n  2. two\n  3. three\n\nRe-project the SUBJECT into "
            "one grounded article (5-12 facts). Report conflicts honestly. Return the JSON now.");
}

TEST(ContradictionCheckPrompt, ListsClaimsFromZeroAndFactsWithMiddleDots) {
  // The model reports a claim by its index, so this numbering has to agree with
  // listed_claim_index, which takes 0 as the first claim and 2 as the last of three.
  PromptTexts empty = contradiction_check_prompt({}, {});
  EXPECT_EQ(empty.system, kContradictionCheckSystemText);
  EXPECT_EQ(empty.user,
            "STANDING AUTHORED CLAIMS (0-based index):\n  (none)\n\nGROUNDED FACTS (text \u00b7 source_file \u00b7 "
            "verbatim quote \u2014 copy the quote EXACTLY when reporting a contradiction):\n  (none)\n\nReport every "
            "standing claim the grounded facts contradict. Return the JSON now.");
  const std::vector<std::string> claims = {"due 1 May", "budget 5k"};
  const std::vector<CheckFact> facts = {{"moved", "m.md", "moved to 3 May"}, {"cost", "c.md", "costs 7k"}};
  EXPECT_EQ(contradiction_check_prompt(claims, facts).user,
            "STANDING AUTHORED CLAIMS (0-based index):\n  0. due 1 May\n  1. budget 5k\n\nGROUNDED FACTS (text \u00b7 "
            "source_file \u00b7 verbatim quote \u2014 copy the quote EXACTLY when reporting a contradiction):\n"
            "  - moved \u00b7 m.md \u00b7 quote: \"moved to 3 May\"\n  - cost \u00b7 c.md \u00b7 quote: \"costs 7k\"\n\n"
            "Report every standing claim the grounded facts contradict. Return the JSON now.");
}

TEST(ReprojectionOutcomeRecords, FillTheirSubjectsAndDetails) {
  // At 100 characters these are longer than the cuts they meet, so the expected details show the
  // cut lengths: 80 for a volunteered claim or quote, 60 for the claim named beside a quote.
  const std::string claim100(100, 'c');
  const std::string quote100(100, 'q');
  // The emoji takes two UTF-16 units, so a cut after 120 units keeps 119 letters and half a pair,
  // and D1 expects U+FFFD in place of that half.
  const std::string emoji_cut = std::string(119, 'x') + "\U0001F600";  // the pair straddles unit 120
  // A text index is printed without quotes. Null and a missing index both print as nothing, which
  // leaves two spaces in a row in the D6 details.
  const boost::json::value index_text = "7";
  const boost::json::value index_null = nullptr;
  using R = AbstentionReason;
  struct Case {
    const char* name;
    OutcomeRecord record;
    AbstentionStage stage;
    R reason;
    std::string subject;
    std::string detail;
    // True where writing the record also bumps a retry row; the judge's record D10 is the one case
    // without it.
    bool retry;
  } cases[] = {
      {"D1", model_failure_record("gamma", emoji_cut, "p"), AbstentionStage::article, R::malformed_output, "gamma",
       "re-projection worker threw: " + std::string(119, 'x') + "\uFFFD", true},
      {"D2", unparseable_article_record("gamma", "[1]", "p"), AbstentionStage::article, R::malformed_output, "gamma",
       "re-projection returned no parseable article (got [1])", true},
      {"D3", ungrounded_fact_record("gamma", std::string(50, 'f'), "not-found", "quote not found", "p"),
       AbstentionStage::article, R::ungrounded, "gamma: " + std::string(40, 'f'), "not-found: quote not found", true},
      {"D4", unmatched_volunteered_record("gamma", claim100, "p"), AbstentionStage::article, R::malformed_output,
       "conflict:gamma", "L4 unmatched-claim (volunteered): \"" + std::string(80, 'c') +
                             "\" names no standing claim on 'gamma'",
       true},
      {"D5", ungrounded_volunteered_record("gamma", quote100, "m.md", claim100, "p"), AbstentionStage::article,
       R::ungrounded, "conflict:gamma",
       "L3 ungrounded-conflict (volunteered): quote \"" + std::string(80, 'q') + "\" not located in m.md; claim \"" +
           std::string(60, 'c') + "\"",
       true},
      {"D6", unmatched_dedicated_record("gamma", &index_text, "p"), AbstentionStage::article, R::malformed_output,
       "conflict:gamma", "L4 unmatched-claim (dedicated): claim_index 7 names no unflagged claim on 'gamma'", true},
      {"D6 null", unmatched_dedicated_record("gamma", &index_null, "p"), AbstentionStage::article,
       R::malformed_output, "conflict:gamma",
       "L4 unmatched-claim (dedicated): claim_index  names no unflagged claim on 'gamma'", true},
      {"D6 absent", unmatched_dedicated_record("gamma", nullptr, "p"), AbstentionStage::article, R::malformed_output,
       "conflict:gamma", "L4 unmatched-claim (dedicated): claim_index  names no unflagged claim on 'gamma'", true},
      {"D7", ungrounded_dedicated_record("gamma", "q", "m.md", "c", "p"), AbstentionStage::article, R::ungrounded,
       "conflict:gamma", "L3 ungrounded-conflict (dedicated): quote \"q\" not located in m.md; claim \"c\"", true},
      {"D8", not_coupled_record("gamma", "p"), AbstentionStage::article, R::not_coupled, "gamma",
       "re-derivation imported no grounded fact from the edited seed and raised no conflict \u2192 neighbor not "
       "rewritten",
       true},
      {"D9", nothing_to_preserve_record("gamma", "p"), AbstentionStage::article, R::no_grounded_facts, "gamma",
       "re-projection grounded 0 facts and there is no authored claim to preserve; neighbor not rewritten", true},
      {"D10", judge_without_json_record("kv-7", "sorry", 4, "p"), AbstentionStage::recognition, R::malformed_output,
       "project:kv-7", "the judge answered without JSON (got sorry); 4 claims stay unjudged", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.abstention.stage, c.stage);
    EXPECT_EQ(c.record.abstention.reason, c.reason);
    EXPECT_EQ(c.record.abstention.subject, c.subject);
    EXPECT_EQ(c.record.abstention.detail, c.detail);
    EXPECT_EQ(c.record.abstention.worker_provider, "p");
    // None of these builders sets a count; D10 puts its 4 claims into the detail text instead.
    EXPECT_EQ(c.record.abstention.count, std::nullopt);
    EXPECT_EQ(c.record.with_retry, c.retry);
  }
}

TEST(ReprojectionOutcomeRecords, ArticleRecordsBumpTheRetryRowAndTheJudgeRecordDoesNot) {
  TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  ASSERT_TRUE(write_outcome_record(rt.runtime(), "d2-reproject-gamma", not_coupled_record("gamma", "p")));
  ASSERT_TRUE(write_outcome_record(rt.runtime(), "d2-backfill", judge_without_json_record("kv", "x", 1, "p")));
  EXPECT_EQ(rt.log().index().rows_for_key(abstention_retry_key(AbstentionStage::article, "gamma")).size(), 1u);
  // The lookup uses the judge record's own stage and subject, "project:" plus the "kv" given
  // above, so an empty result means that no retry row was written for it.
  EXPECT_TRUE(rt.log().index().rows_for_key(abstention_retry_key(AbstentionStage::recognition, "project:kv")).empty());
}

TEST(ListedClaimIndex, ReadsTheIndexWithToNumber) {
  struct Case {
    const char* json;
    // The index must be a whole number below the count of 3, so 2 is the last that fits and 3
    // gives nothing. Conversion follows JavaScript's ToNumber: null becomes 0, true 1, " 2 " 2,
    // and an object NaN. A missing index, tested last, differs from null and gives nothing.
    std::optional<std::size_t> expected;
  } cases[] = {{"3", std::nullopt},    {"-1", std::nullopt}, {"1.5", std::nullopt}, {"\"x\"", std::nullopt},
               {"\"1\"", 1},           {"null", 0},          {"true", 1},           {"{}", std::nullopt},
               {"2", 2},               {"\" 2 \"", 2}};
  for (const Case& c : cases) {
    const boost::json::value value = boost::json::parse(c.json);
    EXPECT_EQ(listed_claim_index(&value, 3), c.expected) << c.json;
  }
  EXPECT_EQ(listed_claim_index(nullptr, 3), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
