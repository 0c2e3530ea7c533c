#include "kl/d2/commitments/commitment_events.hpp"

#include <gtest/gtest.h>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_row;
using testing::TestRuntime;

std::vector<std::string> keys_and(const std::vector<fsl::SharedRow>& rows, std::string_view field) {
  std::vector<std::string> out;
  for (const fsl::SharedRow& row : rows)
    out.push_back(fsl::row_field_text(*row, "_key") + "=" + fsl::row_field_text(*row, field));
  return out;
}

TEST(CommitmentEventRows, TheNewestRowPerKeyStandsWhereTheKeyFirstStood) {
  TestRuntime rt({"COMMITMENT_DUE_DATE_V1", "COMMITMENT_CLOSURE_V1", "COMMITMENT_ASSIGNMENT_V1",
                  "COMMITMENT_ACCEPTANCE_V1", "COMMITMENT_DECLINE_V1", "COMMITMENT_COMMITTER_ASSIGNMENT_V1"});
  EXPECT_TRUE(read_commitment_event_rows(rt.log().index()).closures.empty());

  const auto observed = fsl::Epistemic::observed;
  put_row(rt, "g1:closure", "commitment-closure", R"({"group_id":"g1","outcome":"completed","reason":"first"})", observed);
  put_row(rt, "g2:closure", "commitment-closure", R"({"group_id":"g2","outcome":"completed"})", observed);
  put_row(rt, "g1:closure", "commitment-closure", R"({"group_id":"g1","outcome":"completed","reason":"second"})", observed);
  put_row(rt, "g1:decline", "commitment-decline", R"({"group_id":"g1"})", observed);
  put_row(rt, "g1:acceptance", "commitment-acceptance", R"({"group_id":"g1"})", observed);
  put_row(rt, "g1:due-date", "commitment-due-date", R"({"group_id":"g1","due_date":"2024-02-01"})", observed);
  put_row(rt, "g1:assignment", "commitment-assignment", R"({"group_id":"g1","counterparty_slug":"bo"})", observed);
  put_row(rt, "g1:committer-assignment", "commitment-committer-assignment",
          R"({"group_id":"g1","committer_slug":"ana"})", observed);

  CommitmentEvents events = read_commitment_event_rows(rt.log().index());
  EXPECT_EQ(keys_and(events.closures, "reason"), (std::vector<std::string>{"g1:closure=second", "g2:closure="}));
  EXPECT_EQ(keys_and(events.declines, "group_id"), (std::vector<std::string>{"g1:decline=g1"}));
  EXPECT_EQ(keys_and(events.acceptances, "group_id"), (std::vector<std::string>{"g1:acceptance=g1"}));
  EXPECT_EQ(keys_and(events.due_dates, "due_date"), (std::vector<std::string>{"g1:due-date=2024-02-01"}));
  EXPECT_EQ(keys_and(events.assignments, "counterparty_slug"), (std::vector<std::string>{"g1:assignment=bo"}));
  EXPECT_EQ(keys_and(events.committer_assignments, "committer_slug"),
            (std::vector<std::string>{"g1:committer-assignment=ana"}));
  // The rows carry the system fields too.
  EXPECT_TRUE(events.closures.front()->contains("_seq"));
}

TEST(CommitmentTargets, AreTheGroupIdAndTheEventSuffix) {
  struct Case {
    std::string_view payload;
    std::string (*target)(const json::object&);
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"group_id":"g"})", commitment_due_date_target, "g:due-date"},
      {R"({"group_id":"g"})", commitment_closure_target, "g:closure"},
      {R"({})", commitment_closure_target, ":closure"},
      {R"({"group_id":7})", commitment_acceptance_target, "7:acceptance"},
      {R"({"group_id":"g"})", commitment_decline_target, "g:decline"},
      {R"({"group_id":"g","side":"committer"})", commitment_assignment_target, "g:committer-assignment"},
      {R"({"group_id":"g","side":"counterparty"})", commitment_assignment_target, "g:assignment"},
      {R"({"group_id":"g","side":["committer"]})", commitment_assignment_target, "g:assignment"},
      {R"({"group_id":"g"})", commitment_assignment_target, "g:assignment"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.target(testing::object_of(c.payload)), c.expected) << c.payload;
}

TEST(CommitmentHandlerResult, NamesTheGroupAndMarksIdempotence) {
  EXPECT_EQ(js::js_stringify(commitment_handler_result("closed", "g", true)), R"({"closed":"g","idempotent":true})");
  EXPECT_EQ(js::js_stringify(commitment_handler_result("dated", "g", false)), R"({"dated":"g"})");
}

}  // namespace
}  // namespace ovik_kl::d2
