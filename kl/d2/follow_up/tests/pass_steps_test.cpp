// The small steps other passes hand to a list operation: each checked here under the
// name it has in the code.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kl/d2/follow_up/role_repair_requests.hpp"
#include "kl/d2/follow_up/subject_records.hpp"
#include "kl/d2/projects/project_grounding.hpp"
#include "kl/d2/read/claims_apply.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/d2/text/word_tokens.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

// Throws instead of using an ASSERT macro, since those need a function that returns void. gtest
// reports the exception as a failure of the running test, with the faulty text in the message.
json::value step_value_of(std::string_view text) {
  auto parsed = js::parse_json(text);
  if (!parsed) throw std::runtime_error("test JSON: " + std::string(text));
  return std::move(*parsed);
}

// A string entry stands for itself, trimmed. In an object the label steps in only when `text` is
// absent or null; a `text` of the wrong type or a blank one gives no result at all, even with a
// usable label beside it.
TEST(PassSteps, AliasEntryTextFallsBackToTheLabelOnlyForANullText) {
  struct Case {
    const char* entry;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"("  Ann  ")", "Ann"},
      {R"({"text":null,"label":" Lab "})", "Lab"},
      {R"({"label":"Lab"})", "Lab"},
      {R"({"text":5,"label":"Lab"})", std::nullopt},
      {R"({"text":" ","label":"Lab"})", std::nullopt},
      {R"({"text":"T","label":"Lab"})", "T"},
      {R"(5)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["Ann"])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(alias_entry_text(step_value_of(c.entry)), c.text) << c.entry;
}

TEST(PassSteps, RoleIdentityNameKeepsOnlyWhatTheMailsSupport) {
  const std::vector<RoleMail> mails = {{"m1", "Please write to ANN@Harbor.test today."}, {"m2", "Nothing here."}};
  VocabFold merges;
  merges.put("old-ann", "ann");
  // Each row is judged against the same merges and mails, so a differing result comes from the row
  // alone.
  auto name_of = [&](std::string_view row) {
    return role_identity_name(testing::object_of(row), merges, mails);
  };
  // The label is in no mail; one handle grounds (case folded), the rest are left out.
  EXPECT_EQ(name_of(R"({"slug":"ann","label":" Ann Quill ","aliases":["Annie",{"text":null,"label":"AQ"}],)"
                    R"("handles":["bob@else.test",{"text":"ann@harbor.test"},7]})"),
            (RoleIdentityName{"Ann Quill", {}, {"ann@harbor.test"}}));
  // This label does occur in the second mail. The aliases are a string and not a list, so they are
  // read as none and not as one alias.
  EXPECT_EQ(name_of(R"({"slug":"n","label":"Nothing","aliases":"Nothing","handles":[]})"),
            (RoleIdentityName{"Nothing", {}, {}}));
  // Neither label, alias nor handle is found in a mail, so no name comes back: an unsupported
  // label may stand only beside something that is supported.
  EXPECT_EQ(name_of(R"({"slug":"x","label":"Xavier","aliases":["Xav"],"handles":["x@y.test"]})"), std::nullopt);
  // The handle is in the first mail, so lack of support is not the cause here. The slug is merged
  // into `ann`, and a merged slug gets no name of its own.
  EXPECT_EQ(name_of(R"({"slug":"old-ann","label":"Ann","handles":["ann@harbor.test"]})"), std::nullopt);
  EXPECT_EQ(name_of(R"({"slug":"","label":"Nothing"})"), std::nullopt);
  EXPECT_EQ(name_of(R"({"slug":"n","label":null})"), std::nullopt);
}

TEST(PassSteps, ArrayIndexKeysAndStopWords) {
  struct Case {
    const char* key;
    std::optional<std::uint32_t> index;
  };
  // An index must be written as JavaScript would print it, so "00", "+1" and "1e3" are plain keys.
  // The highest index is 2^32 - 2 = 4294967294; one more is the greatest array length and no
  // longer an index, and eleven digits overflow 32 bits.
  const Case cases[] = {
      {"0", 0u},          {"4294967294", 4294967294u}, {"17", 17u},          {"00", std::nullopt},
      {"4294967295", std::nullopt}, {"12345678901", std::nullopt}, {"+1", std::nullopt}, {"", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(js::array_index_of_key(c.key), c.index) << c.key;
  // The stop-word test is exact and lower-case; the term-word and significant-word tests
  // stand on it.
  for (std::string_view word : {"a", "an", "of", "to", "in", "on", "at", "by", "the", "for", "and", "its", "our",
                                "with", "from", "this", "that", "your", "their"}) {
    EXPECT_TRUE(is_stop_word(word)) << word;
    EXPECT_FALSE(is_term_word(word)) << word;
    EXPECT_FALSE(is_significant_word(word)) << word;
  }
  // `The` and `With` show that case counts, `thee` and `theirs` that the whole word is compared
  // and not its beginning.
  for (std::string_view word : {"The", "thee", "harbor", "is", "With", "theirs"}) {
    EXPECT_FALSE(is_stop_word(word)) << word;
    EXPECT_TRUE(is_term_word(word)) << word;
  }
  EXPECT_FALSE(is_stop_word(""));
  // The empty text is neither a stop word nor a term word, so the one test is not simply the
  // opposite of the other.
  EXPECT_FALSE(is_term_word(""));
  EXPECT_TRUE(is_significant_word("theirs"));
}

TEST(PassSteps, ClaimTermsInTextStopAfterFiveAndKeepTheFirstOfOneForm) {
  const std::string mail = "Alpha, Beta, the Q3-Plan, q3 plan, Gamma, Delta and Epsilon ship.";
  struct Case {
    const char* terms;
    std::vector<std::string> kept;
  };
  // In the first row null is skipped, `ALPHA` repeats `Alpha`, and `missing` is not in the mail.
  // `epsilon` is the fifth term kept, so `Q3-Plan` is left out although the mail has it. The
  // second row shows that a hyphen makes a different form where upper case does not.
  const Case cases[] = {
      {R"([" Alpha ",null,"ALPHA","beta","missing","gamma","delta","epsilon","Q3-Plan"])",
       {"Alpha", "beta", "gamma", "delta", "epsilon"}},
      {R"(["Q3-Plan","q3 plan"])", {"Q3-Plan", "q3 plan"}},
      {R"([1,"",", ","Alpha"])", {"Alpha"}},
      {R"("Alpha")", {}},
  };
  for (const Case& c : cases) {
    const json::value terms = step_value_of(c.terms);
    EXPECT_EQ(checked_claim_terms(&terms, mail), c.kept) << c.terms;
  }
  EXPECT_TRUE(checked_claim_terms(nullptr, mail).empty());
}

TEST(PassSteps, NewTermTextsKeepTheFirstTextFirstAndLeaveOutBlankAndStruckWordings) {
  // The struck list holds normal forms, not raw wordings. That is how "BETA, builds" is met by
  // "Beta Build" in spite of its case, comma and plural.
  const std::vector<std::string> struck = {normalize_words("Beta Build")};
  const std::vector<std::string> others = {" ", "BETA, builds", " Apollo ", "Orion", "Apollo"};
  // Wordings come back as they were given, spaces included, and repeats stay: `Orion` and `Apollo`
  // each appear twice. The result holds string views, so the texts they look into must outlive it.
  EXPECT_EQ(new_term_texts("Orion", others, struck),
            (std::vector<std::string_view>{"Orion", " Apollo ", "Orion", "Apollo"}));
  EXPECT_EQ(new_term_texts("beta build", others, struck),
            (std::vector<std::string_view>{" Apollo ", "Orion", "Apollo"}));
  EXPECT_EQ(new_term_texts("\t", {}, {}), (std::vector<std::string_view>{}));
  // A wording whose normal form is empty is kept when nothing struck the empty form.
  EXPECT_EQ(new_term_texts("--", {}, struck), (std::vector<std::string_view>{"--"}));
}

TEST(PassSteps, EdgeRecordsWithoutClaimAreThePositionsOfEdgeOnlyLinks) {
  const std::vector<InvolveEntry> entries = {
      {"a", "A", {"artifact"}, std::nullopt},      {"b", "B", {"edge"}, 0.5},
      {"c", "C", {"claim", "edge"}, std::nullopt}, {"d", "D", {"artifact", "edge"}, std::nullopt},
      {"e", "E", {}, std::nullopt},                {"f", "F", {"Edge"}, std::nullopt},
  };
  // `edge` must be there and `claim` must not; `artifact` beside it changes nothing, and neither
  // does the weight. Position 2 falls out for its claim, and position 5 because `Edge` is not
  // `edge`.
  EXPECT_EQ(edge_records_without_claim(entries), (std::vector<std::size_t>{1, 3}));
  EXPECT_TRUE(edge_records_without_claim({}).empty());
}

}  // namespace
}  // namespace ovik_kl::d2
