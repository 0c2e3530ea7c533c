/*
 * Pins the small text helpers, the row predicates used as reader filters, and the choice of one
 * envelope among several rows of a key. The first two groups work on values made in memory, while
 * the envelope test writes real rows through a runtime and compares the result with the stored row
 * itself.
 */
#include "kl/d2/text_ops.hpp"

#include <gtest/gtest.h>

#include "kl/ai/request.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/derived_rows.hpp"
#include "kl/d2/reader_filters.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::object_of;

core::fsl::Row row_of(std::string_view text) { return object_of(text); }

TEST(TextOps, Texts) {
  // Covers a zero byte, a value needing a leading zero and the highest byte, so padding and
  // lower-case digits both show.
  const unsigned char bytes[] = {0x00, 0x0A, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "000aff");
  EXPECT_EQ(hex_lower(std::string_view{}), "");
  EXPECT_EQ(trimmed_text("\uFEFF a b \n"), "a b");
  EXPECT_EQ(collapse_js_whitespace(" \t\u00A0\n "), "");
  // U+0085 is not white space in JavaScript, so it survives, while the run of tab, U+00A0 and line
  // feed becomes one space and the trailing U+3000 goes.
  EXPECT_EQ(collapse_js_whitespace("one\t\u00A0\ntwo \u0085 three\u3000"), "one two \u0085 three");

  // The text is 7 + 193 = 200 characters; the detail keeps the first 120, and the prefix does not
  // count towards that limit.
  std::string long_text = "Error: " + std::string(193, 'x');
  EXPECT_EQ(worker_threw_detail(ai::AiError::failure(long_text)),
            "re-projection worker threw: " + long_text.substr(0, 120));
  EXPECT_EQ(js::js_stringify(agent_info_json(core::AgentInfo{"zelto-cli", "1.2"})),
            R"({"name":"zelto-cli","version":"1.2"})");
  EXPECT_TRUE(agent_info_json(std::nullopt).is_null());
}

TEST(TextOps, RowPredicates) {
  SupersessionMap superseded;
  superseded.put("claim:1", "claim:2");
  EXPECT_FALSE(key_not_superseded(superseded, row_of(R"({"_key":"claim:1"})")));
  // claim:2 appears only as the replacing side, so it still stands.
  EXPECT_TRUE(key_not_superseded(superseded, row_of(R"({"_key":"claim:2"})")));
  EXPECT_TRUE(key_not_superseded(superseded, row_of(R"({})")));
  superseded.put("", "claim:3");
  EXPECT_FALSE(key_not_superseded(superseded, row_of(R"({"_key":null})")));

  TextSet refs;
  EXPECT_TRUE(cited_ref_not_in(refs, row_of(R"({"cited_ref":"artifact:1"})")));
  refs.insert("artifact:1");
  EXPECT_FALSE(cited_ref_not_in(refs, row_of(R"({"cited_ref":"artifact:1"})")));
  EXPECT_TRUE(cited_ref_not_in(refs, row_of(R"({"cited_ref":"artifact:2"})")));

  auto link = [](std::string project, std::string kind) {
    ClaimProjectLink l;
    l.project_slug = std::move(project);
    l.evidence_kind = std::move(kind);
    return l;
  };
  core::OrderedTextMap<std::vector<ClaimProjectLink>> links;
  // Only claim:1 has links to two projects, so adding projects one at a time shows which evidence
  // kinds count.
  links.put("claim:1", {link("apollo", "pair"), link("apollo", "term"), link("apollo", "thread"), link("zeus", "read")});
  links.put("claim:2", {link("apollo", "quote")});
  core::OrderedTextSet projects;
  EXPECT_FALSE(has_strong_project_link(links, projects, "claim:2"));
  projects.insert("apollo");
  // Pair, term and thread links do not count as strong, even though apollo is now in the set.
  EXPECT_FALSE(has_strong_project_link(links, projects, "claim:1"));
  EXPECT_TRUE(has_strong_project_link(links, projects, "claim:2"));
  EXPECT_FALSE(has_strong_project_link(links, projects, "claim:9"));
  projects.insert("zeus");
  // The read link counts once zeus is in the set; evidence and project must both fit.
  EXPECT_TRUE(has_strong_project_link(links, projects, "claim:1"));
}

TEST(TextOps, EnvelopeOfRowsIsTheChosenRow) {
  testing::TestRuntime rt({"ARTIFACT_ENVELOPE_V2"});
  auto write = [&](std::string_view payload) {
    RowDraft draft("d2:artifact-envelope:a1", "artifact-envelope", "d2-artifact-envelope", core::fsl::Epistemic::derived);
    draft.version = 2;
    draft.force = true;
    auto written = write_derived_row(rt.runtime(), std::move(draft).with_fields(object_of(payload)));
    // This returns from the lambda only; the test body continues after a failed write.
    ASSERT_TRUE(written.has_value()) << written.error().display();
  };
  write(R"({"artifact_ref":"a1","sent_at":"2025-03-08T10:00:00Z","source_provider":"gmail","source_id":"m2"})");
  // The second write has the earliest sent_at and also the lowest source_id, so the expected row
  // is neither the first nor the last written.
  write(R"({"artifact_ref":"a1","sent_at":"2025-03-07T10:00:00Z","source_provider":"gmail","source_id":"m1"})");
  write(R"({"artifact_ref":"a1","sent_at":"2025-03-09T10:00:00Z","source_provider":"gmail","source_id":"m3"})");
  auto span = rt.log().index().rows_for_key("d2:artifact-envelope:a1");
  std::vector<core::fsl::SharedRow> rows(span.begin(), span.end());
  auto chosen = envelope_of_rows(rows);
  ASSERT_TRUE(chosen);
  // Compares pointers: the answer must be the very row passed in, not an equal copy.
  EXPECT_EQ(chosen->get(), rows[1].get());
  EXPECT_FALSE(envelope_of_rows({}));
}

}  // namespace
}  // namespace ovik_kl::d2
