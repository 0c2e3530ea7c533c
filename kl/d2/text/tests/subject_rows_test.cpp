/*
 * Checks two writers of stored JSON: the retirement of a subject record, read through the log's
 * index, and the JSON form of an article element. Both compare exact text, so the order of fields
 * is part of what is checked. The retirement test keeps adding rows to one runtime, so its steps
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/text/subject_article_elements.hpp"
#include "kl/d2/text/subject_record_retirement.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::accept_any_fields;
using testing::put_row;
using testing::TestRuntime;

// Fields without the outer braces, so that the same run can be set into both the stored row and
// the expected text.
constexpr std::string_view kRecordFields =
    R"("slug":"ana","label":"Ana","subject_kind":["person"],"claims":[],"involves":[],"sources":["m1"],)"
    R"("conflicts":[])";

// Gives the slug, a space and the record's JSON, or "none" when there is nothing to retire.
std::string retirement_text(TestRuntime& rt, std::string_view slug) {
  auto retirement = subject_record_retirement(rt.log().index(), slug);
  if (!retirement) return "none";
  return retirement->first + " " + js::js_stringify(retirement->second);
}

TEST(SubjectRecordRetirement, CopiesTheCurrentRecordMarkedRetired) {
  TestRuntime rt({"SUBJECT_RECORD_V1"});
  accept_any_fields(rt, "subject-record", 7);
  EXPECT_EQ(retirement_text(rt, "ana"), "none");

  // Present fields keep their places; the row's own fields stay out.
  put_row(rt, "d2:record:ana", "subject-record",
          fmt::format(R"({{{},"input_hash":"abc","retired":false,"truncated":true}})", kRecordFields));
  // input_hash is emptied and retired set to true where they stand, which leaves truncated last.
  EXPECT_EQ(retirement_text(rt, "ana"),
            fmt::format(R"(ana {{{},"input_hash":"","retired":true,"truncated":true}})", kRecordFields));

  // Retired already: none. Only the current version counts.
  put_row(rt, "d2:record:ana", "subject-record", fmt::format(R"({{{},"input_hash":"abc","retired":true}})", kRecordFields));
  EXPECT_EQ(retirement_text(rt, "ana"), "none");

  // A text "true" is not retired; missing fields are appended, input_hash first.
  put_row(rt, "d2:record:bo", "subject-record", R"({"slug":"bo","retired_note":"x"})", core::fsl::Epistemic::derived, 7);
  // Fields the record does not need, such as retired_note, are copied too.
  EXPECT_EQ(retirement_text(rt, "bo"), R"(bo {"slug":"bo","retired_note":"x","input_hash":"","retired":true})");
  put_row(rt, "d2:record:cy", "subject-record", R"({"retired":"true","slug":"cy"})", core::fsl::Epistemic::derived, 7);
  // The text "true" is overwritten in its first place with the boolean, so only input_hash is
  // appended.
  EXPECT_EQ(retirement_text(rt, "cy"), R"(cy {"retired":true,"slug":"cy","input_hash":""})");
}

TEST(ArticleElementJson, WritesSentencesOnlyWhenTheElementCarriesAList) {
  const SubjectArticleElement plain{"paragraph", "Ana leads the launch.", {"c1", "c2"}, std::nullopt};
  EXPECT_EQ(js::js_stringify(article_element_json(plain)),
            R"({"kind":"paragraph","text":"Ana leads the launch.","claim_refs":["c1","c2"]})");
  // An empty list is not the same as no list: it is written as "sentences":[].
  const SubjectArticleElement empty{"bullet", "b", {}, std::vector<SubjectArticleSentence>{}};
  EXPECT_EQ(js::js_stringify(article_element_json(empty)),
            R"({"kind":"bullet","text":"b","claim_refs":[],"sentences":[]})");
  const SubjectArticleElement full{
      "heading", "H", {"c1"}, std::vector<SubjectArticleSentence>{{"One.", {"c1"}}, {"Two.", {}}}};
  // The element's own text "H" is written as it stands, not rebuilt from "One." and "Two.".
  EXPECT_EQ(js::js_stringify(article_element_json(full)),
            R"({"kind":"heading","text":"H","claim_refs":["c1"],"sentences":[{"text":"One.","claim_refs":["c1"]},)"
            R"({"text":"Two.","claim_refs":[]}]})");
}

}  // namespace
}  // namespace ovik_kl::d2
