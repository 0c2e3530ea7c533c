/*
 * Runs the tensions section of a model answer through apply_tensions and reads the outcome back
 * from the log. A valid element becomes a claim-tension row; a refused one becomes an abstention
 * on the topic's subject plus a retry count, and the walk goes on. A failed row write, by
 * contrast, ends the walk with the gate's error. The fixture keeps one runtime and one fold
 * counter for a whole test, so later calls see the rows that earlier calls wrote.
 */
#include "kl/d2/claims/claim_tensions.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::object_of;
using testing::TestRuntime;

// The wording and line breaks matter: quotes are matched against these texts and one expected span
// is an offset into m2. There is no m9, which the no-source case relies on.
const MailTexts kMails{
    {"m1", "Hi Jane,\nWe planned the launch for Monday, as agreed last week.\nBest, Tom"},
    {"m2", "Tom,\nThe launch moves to Friday; marketing is not ready on Monday.\nJane"},
};

class Tensions : public ::testing::Test {
 protected:
  // These are the row kinds the gate will accept here: the tension itself and the two kinds a
  // refusal writes.
  Tensions() : rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "CLAIM_TENSION_V1"}) {}

  // Takes just the array and wraps it as the "tensions" member; the doubled braces are fmt's
  // escape for single ones. Grounding texts are built anew on each call, while the log and the
  // fold counter carry over.
  std::expected<std::uint64_t, core::GateError> apply(std::string_view tensions_json) {
    GroundingTexts mails(kMails);
    return apply_tensions(rt.runtime(), "openai", "d2-read-v4-x",
                          object_of(fmt::format(R"({{"tensions":{}}})", tensions_json)), mails, folded);
  }

  // Every current abstention as "subject|reason|detail|retracted".
  std::vector<std::string> abstentions() {
    // The retracted flag is part of the line because a cleared refusal stays among the current
    // rows and differs only in that flag.
    std::vector<std::string> lines;
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(rt.log().index(), "abstention"))
      lines.push_back(fmt::format("{}|{}|{}|{}", fsl::row_field_text(*row, "subject"),
                                  fsl::row_field_text(*row, "reason"), fsl::row_field_text(*row, "detail"),
                                  fsl::row_field_is_true(*row, "retracted")));
    return lines;
  }

  // Returns each written version, not just the current one, so a rewrite of the same key shows up
  // as a second row.
  std::vector<fsl::SharedRow> tension_rows() { return fsl::rows_of_schema(rt.log().index(), "claim-tension"); }

  TestRuntime rt;
  // Passed by reference to each apply call and not reset in between, so a test reads a running
  // total.
  std::uint64_t folded = 0;
};

using ovik_kl::testing::payload_text;

constexpr std::string_view kSides = R"([{"cited_ref":"m1","summary":"Monday"},{"cited_ref":"m2","summary":"Friday"}])";

TEST_F(Tensions, RefusedTensionsLeaveOneAbstentionEachAndWriteNoTension) {
  // The expected wording is taken from ground_quote itself, so these cases do not depend on how it
  // phrases its messages. Both calls must fail, since error() is read straight away.
  const std::string not_found = ground_quote(kMails.at("m1"), "the launch is on Sunday for sure").error().message;
  const std::string no_source = ground_quote(std::nullopt, "The launch moves to Friday").error().message;
  struct Case {
    std::string element;
    std::string abstention;
  };
  // The cases also pin the order of the checks: topic, status, sides, then quote. The blank topic
  // has no sides or quote either, yet only the topic is reported; Launch A and B lack sides, yet
  // only the status is reported. "Resolved" is refused because the status is compared with its
  // case.
  const std::vector<Case> cases{
      {R"({"topic":"  ","status":"unresolved"})", "tension:(none)|malformed-output|empty topic \u2014 a tension names the fight|false"},
      {R"({"topic":"Launch A","status":"Resolved"})", R"(tension:Launch A|malformed-output|status "Resolved" not one of unresolved/resolved|false)"},
      {R"({"topic":"Launch B","status":"settled"})", R"(tension:Launch B|malformed-output|status "settled" not one of unresolved/resolved|false)"},
      {R"({"topic":"Launch C","status":"resolved","sides":[{"cited_ref":"m1","summary":"Monday"}]})",
       "tension:Launch C|malformed-output|sides must have two or more entries, each with cited_ref and summary|false"},
      {R"({"topic":"Launch D","status":"resolved","sides":[{"cited_ref":"m1","summary":"Monday"},{"cited_ref":"m2"}]})",
       "tension:Launch D|malformed-output|sides must have two or more entries, each with cited_ref and summary|false"},
      {fmt::format(R"({{"topic":"Launch E","status":"resolved","sides":{},"cited_ref":"m1","quote":"the launch is on Sunday for sure"}})", kSides),
       "tension:Launch E|ungrounded|tension quote ungrounded (not-found): " + not_found + "|false"},
      {fmt::format(R"({{"topic":"Launch F","status":"resolved","sides":{},"cited_ref":"m9","quote":"The launch moves to Friday"}})", kSides),
       "tension:Launch F|ungrounded|tension quote ungrounded (no-source): " + no_source + "|false"},
  };
  // The array opens with a number and a string. Neither is an object, and neither adds an
  // abstention, which is why expected has entries for the cases alone.
  std::string all = "[7,\"text\"";
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    all += "," + c.element;
    expected.push_back(c.abstention);
  }
  all += "]";
  auto written = apply(all);
  ASSERT_TRUE(written) << written.error().display();
  // Refusals are not errors: the call succeeds and reports zero tensions written.
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(abstentions(), expected);
  EXPECT_TRUE(tension_rows().empty());
  // Each refusal counts an attempt on the subject's retry counter.
  EXPECT_EQ(fsl::current_rows_of_schema(rt.log().index(), "abstention-retry").size(), cases.size());
}

TEST_F(Tensions, AnAcceptedTensionIsWrittenWholeAndClearsEarlierRefusals) {
  // Leaves an open refusal on the subject "tension:Launch date", which the accepted tension must
  // later clear. That works only because the padded topic below trims to the same text.
  auto refused = apply(R"([{"topic":"Launch date","status":"open"}])");
  ASSERT_TRUE(refused) << refused.error().display();

  auto written = apply(fmt::format(
      R"([{{"topic":" Launch date ","status":" unresolved ","sides":[{{"cited_ref":" m2 ","summary":" Friday "}},{{"cited_ref":"m1","summary":"Monday"}}],)"
      R"("cited_ref":"m2","quote":"The launch moves to Friday"}}])"));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 1u);
  // The quote stands in the mail character for character, so no folding was needed.
  EXPECT_EQ(folded, 0u);

  const std::vector<fsl::SharedRow> rows = tension_rows();
  ASSERT_EQ(rows.size(), 1u);
  fsl::RowView row = *rows[0];
  // The key hashes the trimmed topic and the side refs in sorted order, m1 before m2, although the
  // answer gave m2 first. The payload below keeps the answer's order.
  EXPECT_EQ(fsl::row_key(row), "d2:claim-tension:" + fsl::sha256_hex("Launch date\nm1\nm2"));
  EXPECT_EQ(fsl::row_intent_id(row), "d2-read-v4-x");
  EXPECT_EQ(fsl::row_field_text(row, "_epistemic"), "inferred");
  // The span is start and end offset, end excluded: "Tom," and its line break take 5 characters
  // and the quote has 26, which gives 5 and 31.
  EXPECT_EQ(payload_text(row),
            R"({"topic":"Launch date","status":"unresolved","sides":[{"cited_ref":"m2","summary":"Friday"},)"
            R"({"cited_ref":"m1","summary":"Monday"}],"cited_ref":"m2","cited_quote":"The launch moves to Friday",)"
            R"("cited_span":[5,31],"worker_provider":"openai"})");
  // The earlier refusal is not removed; it is rewritten with retracted set to true.
  EXPECT_EQ(abstentions(), std::vector<std::string>{
                               R"(tension:Launch date|malformed-output|status "open" not one of unresolved/resolved|true)"});

  // The same fight, its sides in the other order and now settled, rewrites the same key;
  // a quote found only after folding case and white space is counted.
  auto settled = apply(fmt::format(
      R"([{{"topic":"Launch date","status":"resolved","sides":{},"cited_ref":"m1","quote":"we  planned the LAUNCH for monday"}}])",
      kSides));
  ASSERT_TRUE(settled) << settled.error().display();
  // This quote has a doubled space and different capitals, so it matches only after folding and
  // raises the counter from 0 to 1.
  EXPECT_EQ(folded, 1u);
  const std::vector<fsl::SharedRow> versions = tension_rows();
  ASSERT_EQ(versions.size(), 2u);
  // Sides m1, m2 and sides m2, m1 give one key, so the settled version supersedes the unresolved
  // one instead of standing beside it.
  EXPECT_EQ(fsl::row_key(*versions[1]), fsl::row_key(row));
  EXPECT_EQ(fsl::row_field_text(*versions[1], "status"), "resolved");
}

TEST_F(Tensions, KeysDependOnTopicAndSortedSideRefsOnly) {
  const std::vector<std::string> forward{"m1", "m2"};
  const std::vector<std::string> backward{"m2", "m1"};
  EXPECT_EQ(claim_tension_key("T", forward), claim_tension_key("T", backward));
  EXPECT_NE(claim_tension_key("T", forward), claim_tension_key("U", forward));
  // UTF-16 order: U+1F600 (a surrogate pair) sorts before U+FF21.
  const std::vector<std::string> wide{"\xEF\xBC\xA1", "\xF0\x9F\x98\x80"};
  // The surrogate pair starts with the unit D83D, which is below FF21. A plain byte comparison of
  // the UTF-8 would give the opposite order, since EF is below F0, and so a different key.
  EXPECT_EQ(claim_tension_key("T", wide),
            "d2:claim-tension:" + fsl::sha256_hex("T\n\xF0\x9F\x98\x80\n\xEF\xBC\xA1"));
  EXPECT_EQ(tension_subject("  Launch  "), "tension:Launch");
}

TEST(TensionsFailure, AFailedRowWriteEndsTheWalkWithTheGateError) {
  // A ledger that never registered the tension row kind refuses the row at the gate.
  TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  std::uint64_t folded = 0;
  GroundingTexts mails(kMails);
  // The second element has an empty topic and would leave an abstention if it were reached. Both
  // abstention kinds are registered, so an empty result can only mean the walk had ended.
  auto written = apply_tensions(
      rt.runtime(), "openai", "d2-read-v4-x",
      object_of(fmt::format(R"({{"tensions":[{{"topic":"Launch","status":"resolved","sides":{},"cited_ref":"m2",)"
                            R"("quote":"The launch moves to Friday"}},{{"topic":""}}]}})",
                            kSides)),
      mails, folded);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().display().find("claim-tension"), std::string::npos) << written.error().display();
  // The walk stopped: the element after the failed one left no abstention.
  EXPECT_TRUE(fsl::current_rows_of_schema(rt.log().index(), "abstention").empty());
}

}  // namespace
}  // namespace ovik_kl::d2
