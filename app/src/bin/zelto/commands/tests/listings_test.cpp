// `people`, `commitments` and `projects` through the dispatch, against the real engine on
// a ledger in a temp folder: each reads the served view and prints its listing, its
// sentence for an empty ledger, or its JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"

namespace zelto::cli {
namespace {

using testing::dispatch;
using testing::ToolRun;

TEST(Listings, AFreshLedgerAnswersEachListingWithItsSentenceOrAnEmptyJsonList) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const std::vector<Case> cases{
      {{"people"},
       "no contact is in your Network yet: `zelto people --all` lists every contact the mail named, and "
       "`zelto contacts add <slug>` puts one in\n"},
      {{"people", "--all"}, "no contact is on this ledger yet\n"},
      {{"--json", "people"}, "[]\n"},
      {{"--json", "people", "--all"}, "[]\n"},
      {{"commitments"}, "no commitment is on this ledger yet\n"},
      {{"commitments", "--asks"}, "nobody asks anything of anyone on this ledger yet\n"},
      {{"--json", "commitments"}, "{\"commitments\":[]}\n"},
      {{"projects"}, "no programs are tracked; `zelto track \"<name>\"` names one\n"},
      {{"--json", "projects", "--proposed"}, "[]\n"},
  };
  for (const Case& c : cases) {
    ToolRun run;
    EXPECT_EQ(dispatch(run, c.words), RunOutcome(0)) << c.words.back();
    EXPECT_EQ(run.output.out_text(), c.out) << c.words.back();
  }
}

// The run hands the view on with the stopped engine, so the entry may end the process
// without freeing a large ledger's view record by record.
TEST(Listings, EachReadOfTheViewKeepsTheViewItPrintedFromForTheRun) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"people"}, {"--json", "commitments"}, {"projects"}, {"view"}}) {
    ToolRun run;
    ASSERT_EQ(dispatch(run, words), RunOutcome(0)) << words.back();
    EXPECT_NE(run.context.read_answer, nullptr) << words.back();
  }
}

TEST(Listings, ProjectsListsTheProgramsTheOwnerTracks) {
  ToolRun run;
  testing::track_two_programs(run);
  ASSERT_EQ(dispatch(run, {"projects"}), RunOutcome(0));
  EXPECT_EQ(testing::lines_of(run.output.out_text()),
            (std::vector<std::string>{"slug   label  facts  description", "alpha  Alpha  0", "beta   Beta   0"}));
}

}  // namespace
}  // namespace zelto::cli
