// The judge input task on a real ledger: a judge-adopted word that another program's
// mail now carries is retired before anything is shown to the judge, and the judge
// context is built again only then.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/judge_inputs.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

/// osprey-rollout (tA: m1) adopted "Kestrel" by judge and goes by "Skua" by its owner;
/// heron (tB: m2) now carries both words.
class JudgeInputsLedger : public ::testing::Test {
 protected:
  JudgeInputsLedger()
      : rt_({"ARTIFACT_V1", "ARTIFACT_ENVELOPE_V2", "ENTITY_CLAIM_V6", "CLAIM_PROJECT_LINK_V1", "IDENTITY_MARKER_V1"}) {}

  void SetUp() override {
    ASSERT_TRUE(register_project_schemas(rt_.runtime()));
    ProjectRecord osprey;
    osprey.slug = "osprey-rollout";
    osprey.label = "Osprey Rollout";
    osprey.aliases = {ProjectAlias{"Kestrel", "m1", "Kestrel board is in.", 0.9, AliasKind::term, AliasSource::judge},
                      ProjectAlias{"Skua", std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner}};
    ASSERT_TRUE(project_marker_draft(rt_.runtime(), "d2-test-seed", osprey, fsl::Epistemic::observed));
    ProjectRecord heron;
    heron.slug = "heron";
    heron.label = "Heron";
    ASSERT_TRUE(project_marker_draft(rt_.runtime(), "d2-test-seed", heron, fsl::Epistemic::observed));

    mail("m1", "tA", "Subject: board\n\nKestrel board is in, Merlin next");
    mail("m2", "tB", "Subject: heron\n\nKestrel and Skua for heron");
    claim("c1", "m1", R"(["Kestrel","Merlin"])", "Kestrel board and Merlin", "osprey-rollout", "read/v1", "read", "{}");
    claim("c2", "m2", R"(["Kestrel","Skua"])", "Kestrel and Skua", "heron", "read/v1", "read", "{}");
    claim("c3", "m1", R"([])", "the kestrel board", "osprey-rollout", "name-match/v1", "name-match",
          R"({"matched":"Kestrel"})");
  }

  void mail(std::string_view ref, std::string_view thread, std::string_view content) {
    testing::put_thread_mail(rt_, ref, thread, content);
  }

  void claim(std::string_view key, std::string_view ref, std::string_view terms, std::string_view value,
             std::string_view project, std::string_view rule, std::string_view kind, std::string_view basis) {
    testing::put_claim(rt_, key,
                       fmt::format(R"({{"cited_ref":"{}","terms":{},"value":"{}","cited_quote":"{}"}})", ref, terms,
                                   value, value));
    testing::put_row(rt_, fmt::format("d2:link:{}:{}", key, project), "claim-project-link",
                     fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"{}","evidence":{{"kind":"{}",)"
                                 R"("cited_ref":"{}","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},)"
                                 R"("basis":{},"retracted":false}})",
                                 key, project, rule, kind, ref, basis));
  }

  std::expected<JudgeInputs, core::GateError> gather(TermPassReport& report) {
    return judge_inputs_task(rt_.runtime(), "d2-pass-3", nullptr, report, [this](const core::KlRuntime& runtime) {
      ++builds_;
      return judge_thread_context(runtime);
    });
  }

  testing::TestRuntime rt_;
  int builds_ = 0;
};

TEST_F(JudgeInputsLedger, AJudgeWordAnotherProgramCarriesIsRetiredOnce) {
  TermPassReport report;
  auto inputs = gather(report);
  ASSERT_TRUE(inputs) << inputs.error().display();
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(report.terms_retired, 1u);

  // The judge's alias is gone; the owner's stays, though heron's mail carries it too.
  const ProjectRecords records = project_markers_by_slug(rt_.log().index());
  std::vector<std::string> aliases;
  for (const ProjectAlias& alias : records.find("osprey-rollout")->aliases) aliases.push_back(alias.text);
  EXPECT_EQ(aliases, (std::vector<std::string>{"Skua"}));

  // Its name-match link went with it; the read link of the same word stays.
  const fsl::SharedRow name_link = fsl::latest_row_by_key(rt_.log().index(), "d2:link:c3:osprey-rollout");
  EXPECT_EQ(name_link->at("retracted"), boost::json::value(true));
  EXPECT_EQ(fsl::row_field_text(*name_link, "reason"), "term-retired");
  EXPECT_EQ(fsl::latest_row_by_key(rt_.log().index(), "d2:link:c1:osprey-rollout")->at("retracted"),
            boost::json::value(false));

  const TermVerdictMap verdicts = project_term_verdicts(rt_.log().index());
  const auto stops = term_stops_for(verdicts, "osprey-rollout");
  ASSERT_NE(stops.find("kestrel"), nullptr);
  EXPECT_EQ(*stops.find("kestrel"), "other-program");

  // Merlin is osprey's only word left for the judge.
  ASSERT_EQ(inputs->programs.size(), 1u);
  EXPECT_EQ(inputs->programs[0].slug, "osprey-rollout");
  EXPECT_EQ(inputs->programs[0].other_names, (std::vector<std::string>{"Skua"}));
  ASSERT_EQ(inputs->programs[0].candidates.size(), 1u);
  EXPECT_EQ(inputs->programs[0].candidates[0].wording, "Merlin");
  EXPECT_EQ(inputs->programs[0].candidates[0].cited_ref, "m1");

  // A second pass retires nothing, builds the context once and writes no stop again.
  const std::size_t before = rt_.log().rows().size();
  builds_ = 0;
  TermPassReport again;
  ASSERT_TRUE(gather(again));
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(again.terms_retired, 0u);
  EXPECT_EQ(again.stop_verdicts, 0u);
  EXPECT_EQ(rt_.log().rows().size(), before);
}

TEST_F(JudgeInputsLedger, AProgramWhoseWordsAreAllSettledHasNoInput) {
  TermPassReport report;
  ASSERT_TRUE(gather(report));
  // Merlin, the one word left for osprey, is decided.
  TermVerdict merlin;
  merlin.slug = "osprey-rollout";
  merlin.term = "merlin";
  merlin.wording = "Merlin";
  merlin.meaning = TermMeaning::common;
  merlin.decision = TermDecision::drop;
  ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-test-seed", merlin));

  TermPassReport again;
  auto inputs = gather(again);
  ASSERT_TRUE(inputs) << inputs.error().display();
  EXPECT_TRUE(inputs->programs.empty());
}

}  // namespace
}  // namespace ovik_kl::d2
