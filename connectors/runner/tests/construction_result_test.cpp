#include "connectors/runner/construction_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "connectors/runner/tests/runner_test_json.hpp"

namespace zelto::runner {
namespace {

ProgramSummary summary_of(std::string status, std::uint64_t claims, std::uint64_t links) {
  return {"slug", "Label", std::move(status), claims, links};
}

TEST(ComposeConstructionResult, IdentitiesWithoutATrackedProgramLeaveProjectsDormant) {
  const ConstructionResult result = compose_construction_result({}, 12, "Ann", Surfaced{5, {{"fact", 5}}});
  ConstructionResult expected;
  expected.plan.rows = {
      {"network", "Network", 12, "12 recognized \u2192 capability built"},
      {"briefing", "Composing your briefing & team graph", 5, "from 5 recognized facts \u2014 your real world"},
  };
  expected.plan.skipped = {"Projects"};
  expected.plan.note = "No Projects recognized yet \u2192 that stays dormant until they appear.";
  expected.user_name = "Ann";
  expected.capabilities = {{"network", "Network", 12}, {"projects", "Projects", 0}};
  expected.surfaced = Surfaced{5, {{"fact", 5}}};
  expected.projects_awaiting_facts = 0;
  EXPECT_EQ(result, expected);
  EXPECT_EQ(zelto::testing::compact_text(serialize_construction_result(result)),
            "{\"plan\":{\"rows\":[{\"entity\":\"network\",\"label\":\"Network\",\"count\":12,"
            "\"detail\":\"12 recognized \xE2\x86\x92 capability built\"},{\"entity\":\"briefing\","
            "\"label\":\"Composing your briefing & team graph\",\"count\":5,"
            "\"detail\":\"from 5 recognized facts \xE2\x80\x94 your real world\"}],\"skipped\":[\"Projects\"],"
            "\"note\":\"No Projects recognized yet \xE2\x86\x92 that stays dormant until they appear.\"},"
            "\"userName\":\"Ann\",\"capabilities\":[{\"entity\":\"network\",\"label\":\"Network\",\"count\":12},"
            "{\"entity\":\"projects\",\"label\":\"Projects\",\"count\":0}],"
            "\"surfaced\":{\"records\":5,\"byType\":{\"fact\":5}},\"projectsAwaitingFacts\":0}");
}

TEST(ComposeConstructionResult, NothingRecognizedLeavesBothDormant) {
  const ConstructionResult result = compose_construction_result({}, 0, "", Surfaced{});
  ASSERT_EQ(result.plan.rows.size(), 1u);
  EXPECT_EQ(result.plan.rows[0],
            (BuildRow{"briefing", "Composing your briefing & team graph", 0, "from 0 recognized facts \u2014 your real world"}));
  EXPECT_EQ(result.plan.skipped, (std::vector<std::string>{"Network", "Projects"}));
  EXPECT_EQ(result.plan.note, "No Network, Projects recognized yet \u2192 those stay dormant until they appear.");
  EXPECT_EQ(result.capabilities,
            (std::vector<CapabilityChip>{{"network", "Network", 0}, {"projects", "Projects", 0}}));
  EXPECT_EQ(result.user_name, "there");
}

TEST(ComposeConstructionResult, OnlyExactlyTrackedProgramsCountAndAwaitFactsWithoutClaimOrLink) {
  const std::vector<ProgramSummary> programs = {
      summary_of("tracked", 0, 0),  summary_of("tracked", 0, 3), summary_of("tracked", 2, 0),
      summary_of("Tracked", 0, 0),  summary_of("tracked ", 0, 0), summary_of("suggested", 0, 0),
  };
  const ConstructionResult result = compose_construction_result(programs, 2, "  Ann  ", Surfaced{});
  ASSERT_EQ(result.plan.rows.size(), 3u);
  EXPECT_EQ(result.plan.rows[1], (BuildRow{"projects", "Projects", 3, "3 recognized \u2192 capability built"}));
  EXPECT_TRUE(result.plan.skipped.empty());
  EXPECT_EQ(result.plan.note, "Your workspace is grounded in what was just recognized.");
  EXPECT_EQ(result.capabilities[1], (CapabilityChip{"projects", "Projects", 3}));
  EXPECT_EQ(result.projects_awaiting_facts, 1u);
  EXPECT_EQ(result.user_name, "Ann");
  EXPECT_EQ(compose_construction_result({}, 0, " \t\n ", Surfaced{}).user_name, "there");
}

}  // namespace
}  // namespace zelto::runner
