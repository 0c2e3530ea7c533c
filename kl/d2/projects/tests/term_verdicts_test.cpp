// Term verdict rows: the bytes a verdict is stored as, its key, and the reader that the
// term judge consults before it asks the model again.

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/term_verdicts.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

// Builds the expected key separately from the code under test: SHA-256 over the slug, a newline
// and the term, cut to the first 8 bytes, which gives 16 hex digits after the slug. The writer
// must hash the same bytes in the same order or the stored keys will not match.
std::string verdict_test_key(const std::string& slug, const std::string& term) {
  const std::string text = slug + "\n" + term;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return "d2:term-verdict:" + slug + ":" + hex;
}

TermVerdict kestrel_verdict() {
  TermVerdict verdict;
  verdict.slug = "osprey-rollout";
  verdict.term = "kestrel";
  verdict.wording = "Kestrel";
  verdict.meaning = TermMeaning::coined;
  verdict.owns = TermOwnership::owns;
  verdict.kind = TermKind::project;
  verdict.confidence = 0.85;
  verdict.counts = TermCounts{3, 1, 0, false, false};
  // Derived from the counts: 3 inside and 1 outside give 3 / (3 + 1 + 1) = 0.6. A test that
  // changes the counts has to compute the score again.
  verdict.score = term_score(verdict.counts);
  verdict.decision = TermDecision::adopt;
  verdict.cited_ref = "d2:artifact:m1";
  verdict.cited_quote = "Kestrel board is in.";
  return verdict;
}

// GoogleTest builds a new fixture for each test, so each starts with its own runtime. The schemas
// go in first because the tests write rows; if that fails, the assertion in SetUp keeps the test
// body from running.
class TermVerdictRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(register_project_schemas(rt_.runtime())); }

  // Takes the row count noted before the writes, so rows already in the log stay out of the
  // comparison.
  std::vector<std::string> written(std::size_t from) {
    std::vector<std::string> texts;
    for (const core::fsl::SharedRow& row : rt_.rows_after(from)) texts.push_back(testing::written_text(*row));
    return texts;
  }

  testing::TestRuntime rt_;
};

TEST_F(TermVerdictRows, AVerdictIsStoredInPayloadOrderUnderItsShortDigestKey) {
  const std::size_t before = rt_.log().rows().size();
  auto first = term_verdict_row(rt_.runtime(), "d2-pass-1", kestrel_verdict());
  ASSERT_TRUE(first) << first.error().display();

  // Leaves meaning, owns, kind and decision at their defaults, which are stored as three empty
  // strings and drop. The counts 2 and 0 give a score of 2 / 3.
  TermVerdict stopped;
  stopped.slug = "osprey-rollout";
  stopped.term = "4411";
  stopped.wording = "4411";
  stopped.confidence = 1;
  stopped.counts = TermCounts{2, 0, 0, false, true};
  stopped.score = term_score(stopped.counts);
  stopped.stop = "numeric";
  ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-pass-1", stopped));

  const std::string prefix = "\",\"_schema\":\"project-term-verdict\",\"_version\":2,\"_projection_version\":1,\"_actor\":\"" +
                             rt_.actor_id() +
                             "\",\"_created_at\":\"2024-01-15T10:00:00.000Z\",\"_intent_id\":\"d2-pass-1\","
                             "\"_epistemic\":\"inferred\",";
  // Whole strings are compared, so field order and number format count too: a confidence of 1 is
  // stored without a decimal point. The fields cited_ref, cited_quote and stop are left out when
  // unset, while an unset meaning, owns or kind is kept as an empty string.
  EXPECT_EQ(written(before),
            (std::vector<std::string>{
                "{\"_key\":\"" + verdict_test_key("osprey-rollout", "kestrel") + prefix +
                    "\"slug\":\"osprey-rollout\",\"term\":\"kestrel\",\"wording\":\"Kestrel\",\"meaning\":\"coined\","
                    "\"owns\":\"owns\",\"kind\":\"project\",\"confidence\":0.85,\"counts\":{\"inside\":3,\"outside\":1,"
                    "\"other_programs\":0,\"names_another\":false,\"identity\":false},\"score\":0.6,\"decision\":\"adopt\","
                    "\"cited_ref\":\"d2:artifact:m1\",\"cited_quote\":\"Kestrel board is in.\"}",
                "{\"_key\":\"" + verdict_test_key("osprey-rollout", "4411") + prefix +
                    "\"slug\":\"osprey-rollout\",\"term\":\"4411\",\"wording\":\"4411\",\"meaning\":\"\",\"owns\":\"\","
                    "\"kind\":\"\",\"confidence\":1,\"counts\":{\"inside\":2,\"outside\":0,\"other_programs\":0,"
                    "\"names_another\":false,\"identity\":true},\"score\":0.6666666666666666,\"decision\":\"drop\","
                    "\"stop\":\"numeric\"}",
            }));
}

TEST_F(TermVerdictRows, EveryWriteAppendsAndTheNewestStandsPerProgram) {
  const std::size_t before = rt_.log().rows().size();
  TermVerdict verdict = kestrel_verdict();
  verdict.decision = TermDecision::wait;
  ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-pass-1", verdict));
  // An identical verdict still adds a row; writing does not deduplicate.
  ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-pass-1", verdict));
  verdict.decision = TermDecision::ask;
  ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-pass-2", verdict));
  TermVerdict elsewhere = kestrel_verdict();
  elsewhere.slug = "heron";
  ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-pass-2", elsewhere));
  ASSERT_EQ(written(before).size(), 4u);

  const TermVerdictMap verdicts = project_term_verdicts(rt_.log().index());
  ASSERT_EQ(verdicts.size(), 2u);
  // Three rows share this slug and term, and the reader keeps the last: ask, not wait.
  ASSERT_EQ(verdicts.find("osprey-rollout")->size(), 1u);
  EXPECT_EQ(verdicts.find("osprey-rollout")->front(), verdict);
  EXPECT_EQ(verdicts.find("heron")->front(), elsewhere);
  const auto rows = rt_.rows_after(before);
  // The decision and the intent id differ between these two rows, yet the key does not, because it
  // is built from slug and term alone.
  EXPECT_EQ(core::fsl::row_key(*rows[2]), core::fsl::row_key(*rows[0]));
  EXPECT_EQ(core::fsl::row_key(*rows[3]), verdict_test_key("heron", "kestrel"));
}

TEST(TermVerdictRecords, CountsReadOnlyWholeNonNegativeIntegersAndTrueFlags) {
  // Each field is read by itself: -1 and 2.5 become 0, and neither the text "true" nor the number
  // 1 counts as true, while the valid 3 is kept.
  const boost::json::value odd = boost::json::parse(
      R"({"inside": 3, "outside": -1, "other_programs": 2.5, "names_another": "true", "identity": 1})");
  EXPECT_EQ(term_counts_from_json(&odd), (TermCounts{3, 0, 0, false, false}));
  // 3.0 and 1e2 have whole values but parse as doubles, so they read as 0. The third number is the
  // largest 64-bit unsigned value, too big for a signed integer, and must come through unchanged.
  const boost::json::value whole = boost::json::parse(
      R"({"inside": 3.0, "outside": 1e2, "other_programs": 18446744073709551615, "names_another": true, "identity": true})");
  EXPECT_EQ(term_counts_from_json(&whole), (TermCounts{0, 0, 18446744073709551615u, true, true}));
  const boost::json::value list = boost::json::parse("[1,2]");
  EXPECT_EQ(term_counts_from_json(&list), TermCounts{});
  EXPECT_EQ(term_counts_from_json(nullptr), TermCounts{});
  // Boost.JSON compares objects without regard to member order, so this checks names and values
  // only.
  EXPECT_EQ(term_counts_to_json(TermCounts{4, 3, 1, true, false}),
            boost::json::parse(
                R"({"inside":4,"outside":3,"other_programs":1,"names_another":true,"identity":false})"));
}

TEST(TermVerdictRecords, KindWordsReadingTextsAndScores) {
  // Words must match in full and in case: Project and projects both give none.
  const std::pair<std::string, TermKind> kinds[] = {
      {"project", TermKind::project}, {"ticket", TermKind::ticket}, {"meeting", TermKind::meeting},
      {"release", TermKind::release}, {"defect", TermKind::defect}, {"document", TermKind::document},
      {"app", TermKind::app},         {"other", TermKind::other},   {"Project", TermKind::none},
      {"", TermKind::none},           {"projects", TermKind::none},
  };
  for (const auto& [text, kind] : kinds) EXPECT_EQ(parse_term_kind(text), kind) << text;

  EXPECT_EQ(judge_reading_text(TermMeaning::known, TermKind::none), "the judge reads it as known");
  EXPECT_EQ(judge_reading_text(TermMeaning::coined, TermKind::ticket), "the judge reads it as coined ticket");
  // An empty meaning still keeps its place, which leaves two spaces before app; with neither word
  // set, the text ends without a trailing space.
  EXPECT_EQ(judge_reading_text(TermMeaning::none, TermKind::app), "the judge reads it as  app");
  EXPECT_EQ(judge_reading_text(TermMeaning::none, TermKind::none), "the judge reads it as");

  // The scores fit inside / (inside + outside + 1): 0 / 6, 3 / 5 and 2 / 6. EXPECT_EQ compares
  // doubles exactly, so arithmetic that rounds differently could fail here.
  EXPECT_EQ(term_score(TermCounts{0, 5, 0, false, false}), 0.0);
  EXPECT_EQ(term_score(TermCounts{3, 1, 0, false, false}), 0.6);
  EXPECT_EQ(term_score(TermCounts{2, 3, 0, false, false}), 2.0 / 6.0);
}

core::fsl::Row verdict_test_row(const char* json) { return boost::json::parse(json).as_object(); }

TEST(TermVerdictRecords, TheReaderLeavesOutUnknownWordsAndAnswersTheThreeLookups) {
  struct Case {
    const char* row;
    bool readable;
  };
  // An unknown meaning or decision makes the row unreadable, and so does a missing decision; a
  // missing meaning is accepted.
  const Case cases[] = {
      {R"({"slug":"p","term":"a","meaning":"coined","decision":"adopt"})", true},
      {R"({"slug":"p","term":"a","meaning":"Coined","decision":"adopt"})", false},
      {R"({"slug":"p","term":"a","meaning":"coined"})", false},
      {R"({"slug":"p","term":"a","meaning":"coined","decision":"later"})", false},
      {R"({"slug":"p","term":"a","decision":"drop","stop":"numeric"})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(term_verdict_from_row(verdict_test_row(c.row)).has_value(), c.readable) << c.row;

  // The other fields are read leniently: unknown words for owns, kind and stop, a confidence given
  // as text and an empty cited_ref fall back to none, zero or unset, and the row is still
  // returned.
  const auto read = term_verdict_from_row(verdict_test_row(
      R"({"slug":"p","term":"a","meaning":"","owns":"Owns","kind":"x","confidence":"0.9","score":0.25,
          "counts":{"inside":2.5},"decision":"drop","stop":"later","cited_ref":"","cited_quote":"q"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->meaning, TermMeaning::none);
  EXPECT_EQ(read->owns, TermOwnership::none);
  EXPECT_EQ(read->kind, TermKind::none);
  EXPECT_EQ(read->confidence, 0.0);
  EXPECT_EQ(read->score, 0.25);
  EXPECT_EQ(read->counts, TermCounts{});
  EXPECT_EQ(read->stop, std::nullopt);
  EXPECT_EQ(read->cited_ref, std::nullopt);
  EXPECT_EQ(read->cited_quote, "q");

  TermVerdictMap verdicts;
  // Dereferences the result at once, so each row added here must be readable.
  auto add = [&verdicts](const char* json) {
    verdicts.slot("p").push_back(*term_verdict_from_row(verdict_test_row(json)));
  };
  add(R"({"slug":"p","term":"num","meaning":"","decision":"drop","stop":"numeric"})");
  add(R"({"slug":"p","term":"asked","meaning":"coined","kind":"project","decision":"ask"})");
  add(R"({"slug":"p","term":"early","meaning":"coined","decision":"ask"})");
  add(R"({"slug":"p","term":"later","meaning":"coined","decision":"wait","confidence":0.7})");
  add(R"({"slug":"p","term":"gone","meaning":"common","decision":"drop"})");
  EXPECT_EQ(term_stops_for(verdicts, "p").entries(),
            (std::vector<std::pair<std::string, std::string>>{{"num", "numeric"}}));
  // asked and gone are settled. early differs from asked in lacking a kind and is not, num is
  // reported as a stop instead, and later is still waiting.
  EXPECT_EQ(settled_terms_for(verdicts, "p").texts(), (std::vector<std::string>{"asked", "gone"}));
  const auto waiting = waiting_verdicts_for(verdicts, "p");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.find("later")->confidence, 0.7);
  EXPECT_TRUE(term_stops_for(verdicts, "q").empty());
  EXPECT_TRUE(settled_terms_for(verdicts, "q").empty());
  EXPECT_TRUE(waiting_verdicts_for(verdicts, "q").empty());
}

}  // namespace
}  // namespace ovik_kl::d2
