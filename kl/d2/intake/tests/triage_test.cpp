/*
 * Runs the triage writer against a test runtime and checks the rows it leaves on the ledger: the
 * exact text of one row, and which later calls write and which do not. The fixture's tests share
 * one pattern: write a mail with or without caller verdicts, then read the newest row under a
 * triage or form key. Order matters inside a test, since each call is judged against the rows that
 * earlier calls left. One test checks the evidence line and the UTF-16 count without a runtime.
 */
#include "kl/d2/intake/triage.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

// The From line is 19 units long, so with its line feed the Subject line starts at 20. The emoji
// takes four bytes but two UTF-16 units, so byte and unit offsets differ after it.
const std::string kMail = "From: Ann <a@x.org>\nSubject: Q3 \xF0\x9F\x98\x80 plan\n\nHello there";

class Triage : public ::testing::Test {
 protected:
  // A failed write marks the test as failed and answers 0. EXPECT is used because a fatal ASSERT
  // cannot stand in a function that returns a value.
  std::uint64_t write(const std::vector<MailArtifact>& mails, const CallerVerdicts* caller) {
    auto written = write_triage_rows(rt_.runtime(), mails, caller);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    return written.value_or(0);
  }
  core::fsl::SharedRow newest(const std::string& key) { return core::fsl::latest_row_by_key(rt_.log().index(), key); }
  // GoogleTest builds a new fixture for each test, so each one gets its own runtime.
  TestRuntime rt_;
};

TEST_F(Triage, ConnectorMailIsTriagedOnceByTheCallerClass) {
  const std::vector<MailArtifact> mails = {{"d2:artifact:1", "d2:prospect:p", kMail}};
  CallerVerdicts caller{{"d2:artifact:1", false}};
  EXPECT_EQ(write(mails, &caller), 1u);
  // Both lengths come to 52 units: cleaning drops nothing from this mail.
  EXPECT_EQ(written_text(*newest("d2:artifact-triage:d2-artifact-1")),
            fmt::format(R"({{"_key":"d2:artifact-triage:d2-artifact-1","_schema":"artifact-triage","_version":1,)"
                        R"("_projection_version":3,"_actor":"{}","_created_at":"{}","_intent_id":"d2-artifact-triage",)"
                        R"("_epistemic":"derived","artifact_ref":"d2:artifact:1","bulk":false,"signals":["caller-class"],)"
                        R"("evidence":"From: Ann <a@x.org>","raw_chars":{},"clean_chars":{},"strip_version":3}})",
                        rt_.actor_id(), kTestNowText, js::utf16_length(kMail), js::utf16_length(kMail)));
  // The Subject line is the email form's quote (preferred to the From line); its span
  // counts UTF-16 units, so the emoji in it counts two.
  EXPECT_EQ(js::js_stringify(newest("d2:form:d2-artifact-1")->at("cited_span")), "[20,39]");
  EXPECT_EQ(newest("d2:form:d2-artifact-1")->at("cited_quote").as_string(), "Subject: Q3 \xF0\x9F\x98\x80 plan");

  // The returned count covers triage rows only, so the ledger's size is compared as well to show
  // that no form row was appended.
  const std::size_t before = rt_.log().rows().size();
  EXPECT_EQ(write(mails, &caller), 0u);
  EXPECT_EQ(write(mails, nullptr), 0u);  // the caller's earlier verdict stands
  EXPECT_EQ(rt_.log().rows().size(), before);
}

TEST_F(Triage, ReadAllIsReplacedByACallerVerdictAndBulkChangesTheForm) {
  const std::vector<MailArtifact> mails = {{"r", "p", kMail}};
  EXPECT_EQ(write(mails, nullptr), 1u);
  EXPECT_EQ(js::js_stringify(newest("d2:artifact-triage:r")->at("signals")), R"(["read-all"])");
  EXPECT_EQ(write(mails, nullptr), 0u);  // projection 3 already

  // The bulk value is false before and after, yet a row is written, because the stored verdict
  // rests on read-all and not on the caller.
  CallerVerdicts not_bulk{{"r", false}};
  EXPECT_EQ(write(mails, &not_bulk), 1u);
  EXPECT_EQ(js::js_stringify(newest("d2:artifact-triage:r")->at("signals")), R"(["caller-class"])");
  EXPECT_EQ(newest("d2:form:r")->at("form").as_string(), "email");

  // Now the bulk value differs, so both rows are written again, and the form's quote moves from
  // the Subject line to the From line.
  CallerVerdicts bulk{{"r", true}};
  EXPECT_EQ(write(mails, &bulk), 1u);
  EXPECT_EQ(newest("d2:artifact-triage:r")->at("evidence").as_string(), "From: Ann <a@x.org>");
  EXPECT_EQ(newest("d2:form:r")->at("form").as_string(), "bulk-email");
  EXPECT_EQ(newest("d2:form:r")->at("cited_quote").as_string(), "From: Ann <a@x.org>");
  EXPECT_EQ(js::js_stringify(newest("d2:form:r")->at("cited_span")), "[0,19]");
}

TEST_F(Triage, OldProjectionsAreRewrittenAndModelFormsAreKept) {
  // The rows below go straight to write_derived_row, before any write_triage_rows call has
  // registered the schemas.
  ASSERT_TRUE(register_recognition_schemas(rt_.runtime()).has_value());
  RowDraft old("d2:artifact-triage:o", "artifact-triage", "d2-artifact-triage", core::fsl::Epistemic::derived);
  old.payload = object_of(R"({"artifact_ref":"o","bulk":false,"signals":["read-all"],"evidence":"",)"
                          R"("raw_chars":1,"clean_chars":1,"strip_version":2})");
  old.projection_version = 2;
  ASSERT_TRUE(write_derived_row(rt_.runtime(), std::move(old)).has_value());
  RowDraft model("d2:form:o", "form-recognition", "d2-model", core::fsl::Epistemic::derived);
  model.payload = object_of(R"({"artifact_ref":"o","prospect_ref":"p","form":"newsletter","cited_quote":"q",)"
                            R"("cited_span":[0,1],"realm":"business-ground","worker_provider":"openai"})");
  ASSERT_TRUE(write_derived_row(rt_.runtime(), std::move(model)).has_value());

  // The stored signals hold no caller-class, so the given verdict is written; the form row stays
  // because its worker_provider is not the rules' own.
  CallerVerdicts bulk{{"o", true}};
  EXPECT_EQ(write({{"o", "p", kMail}}, &bulk), 1u);
  EXPECT_EQ(newest("d2:form:o")->at("worker_provider").as_string(), "openai");
  EXPECT_EQ(newest("d2:form:o")->at("form").as_string(), "newsletter");
}

TEST(TriageEvidence, PrefersAFromLineOfTheHeaderBlock) {
  EXPECT_EQ(triage_evidence_line("Subject: x\nTo: y\nFROM: Ann\n\nFrom: body"), "FROM: Ann");
  // The folded line is joined by a single space before the first line is taken.
  EXPECT_EQ(triage_evidence_line("Subject: x\n  folded\nTo: y\n\nbody"), "Subject: x folded");
  EXPECT_EQ(triage_evidence_line("no blank line"), "");
  EXPECT_EQ(triage_read_all_signal("\xF0\x9F\x98\x80").raw_chars, 2u);
}

TEST_F(Triage, SummariesKeepTheNewestVerdict) {
  const std::vector<MailArtifact> mails = {{"a", "p", kMail}};
  write(mails, nullptr);
  CallerVerdicts bulk{{"a", true}};
  write(mails, &bulk);
  // Two triage rows stand for the same ref, read-all and then caller-class; they become one
  // summary that holds the second.
  auto summaries = triage_by_artifact(rt_.log().index());
  ASSERT_EQ(summaries.size(), 1u);
  const TriageSummary* summary = summaries.find("a");
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(summary->bulk);
  EXPECT_EQ(summary->signals, std::vector<std::string>{"caller-class"});
  EXPECT_EQ(summary->raw_chars, js::utf16_length(kMail));
}

}  // namespace
}  // namespace ovik_kl::d2
