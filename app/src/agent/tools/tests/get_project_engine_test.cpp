// get_project on the real engine: the subject records and articles the follow-up pass
// writes, served through the engine's own view, for a person and for a tracked project.

#include <gtest/gtest.h>

#include <string>

#include "app/src/agent/tools/agent_tools.hpp"
#include "app/src/agent/tools/tests/support/seeded_ledger.hpp"
#include "app/src/agent/tools/tests/support/tool_call_harness.hpp"

namespace zelto::agent {
namespace get_project_engine_test {

using testing::ToolCallHarness;

class GetProjectOnTheEngine : public ::testing::Test {
 protected:
  GetProjectOnTheEngine() { testing::seed_person_fixture(ledger); }
  /// One call, a fresh token each time.
  testing::CallOutcome call(std::string tool, std::string_view arguments) {
    harness.advance(std::chrono::seconds(2));
    return harness.call(std::move(tool), arguments);
  }
  std::string line(std::string tool, std::string_view arguments) {
    return testing::outcome_line(call(std::move(tool), arguments));
  }

  testing::OpenLedger ledger;
  ToolCallHarness harness{nullptr, ledger.app};
};

TEST_F(GetProjectOnTheEngine, APersonAnswersHerRecordPageAndFactsWithTheAgentsFactLast) {
  EXPECT_EQ(line("get_project", R"({"slug":"ana"})"),
            R"(ok {"slug":"ana","label":"Ana Lima","page":)" + std::string(testing::kSeededPage) +
                R"(,"facts":[{"claim_ref":"d2:claim:1","predicate_kind":"commits-to","value":"send the deck",)"
                R"("holder":"","cited_ref":"mail-1","cited_quote":"q"}],"commitments":[],"sources":["mail-1"]})");

  const auto fact = call("record_fact", R"({"subject":"ana","name":"role","value":"Designer"})");
  ASSERT_TRUE(fact && !fact->is_error) << testing::outcome_line(fact);
  const auto person = call("get_project", R"({"slug":"ana"})");
  ASSERT_TRUE(person && !person->is_error) << testing::outcome_line(person);
  const json::value structured = person->structured();
  const json::array& facts = structured.at("facts").as_array();
  ASSERT_EQ(facts.size(), 2u) << person->text;
  EXPECT_EQ(facts[0].as_object().if_contains("authored_by"), nullptr);
  const json::object& written = facts[1].as_object();
  EXPECT_EQ(written.at("claim_ref"), fact->structured().at("claim_ref"));
  EXPECT_EQ(written.at("value"), "Designer");
  // Only the agent's own fact carries its author, as the last member.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ((written.end() - 1)->key(), "authored_by");
  EXPECT_EQ(written.at("authored_by").at("actor"), "agent");
  EXPECT_EQ(written.at("authored_by").at("agent").at("name"), "test-client");
}

TEST_F(GetProjectOnTheEngine, ATrackedProjectsRecordIsAnsweredUntilItIsUntracked) {
  ASSERT_EQ(line("track_project", R"({"label":"Apollo"})"), R"(ok {"slug":"apollo"})");
  testing::put_subject(ledger.opened, "apollo", "Apollo", R"(["project"])", R"([{"kind":"paragraph"}])");
  testing::put_subject(ledger.opened, "gone", "Gone", R"(["person"])", "[]", R"(,"retired":true)");

  EXPECT_EQ(line("get_project", R"({"slug":"apollo"})"),
            R"(ok {"slug":"apollo","label":"Apollo","page":[{"kind":"paragraph"}],"facts":[],"commitments":[],)"
            R"("sources":["mail-1"]})");
  // A retired record is no subject, whatever its article says.
  EXPECT_EQ(line("get_project", R"({"slug":"gone"})"),
            R"(refused {"kind":"unknown-subject","message":"no subject 'gone'","slug":"gone"})");

  ASSERT_EQ(line("untrack_project", R"({"slug":"apollo"})"), R"(ok {"slug":"apollo"})");
  EXPECT_EQ(line("get_project", R"({"slug":"apollo"})"),
            R"(refused {"kind":"unknown-subject","message":"no subject 'apollo'","slug":"apollo"})");
  // The person's record is untouched by the project's end.
  const auto person = call("get_project", R"({"slug":"ana"})");
  EXPECT_TRUE(person && !person->is_error) << testing::outcome_line(person);
}

}  // namespace get_project_engine_test
}  // namespace zelto::agent
