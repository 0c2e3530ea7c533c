// The dispatch: one open per run, and `refine` as an engine job with the engine's
// refusals in their order and its report's two forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/bin/zelto/dispatch.hpp"
#include "app/src/bin/zelto/json_answers.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/bin/zelto/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/kl/command_answers.hpp"

namespace zelto::cli {
namespace {

using testing::dispatch;
using testing::run_on;
using testing::FlockHolder;
using testing::ToolRun;

// Both commands run on the same context, so the second finds the engine the first one opened and
// the counter stays at 1.
TEST(Dispatch, ACommandAskingForTheEngineTwiceOpensTheLedgerOnce) {
  ToolRun run;
  EXPECT_EQ(dispatch(run, {"health"}), RunOutcome(0));
  EXPECT_EQ(dispatch(run, {"stats"}), RunOutcome(0));
  EXPECT_EQ(run.opens.load(), 1);
}

// The refusal comes back as the error side of the outcome, and nothing reaches standard output.
TEST(Dispatch, RefineWithoutAModelEndsWithTheKeylessEngineText) {
  ToolRun run;
  run.context.keyless = true;
  EXPECT_EQ(dispatch(run, {"--keyless", "refine"}),
            RunOutcome(std::unexpected(std::string("engine: this call needs a model and the engine is keyless"))));
  EXPECT_EQ(run.output.out_text(), "");
}

TEST(Dispatch, RefineOnAReadOnlyOpenEndsWithTheReadOnlyTextBeforeTheKeylessOne) {
  ToolRun run;
  testing::track_two_programs(run);
  // The first engine must stop before the holder starts, because the holder asks for the lock
  // without waiting and gives up if it is taken.
  run_on(run.runtime, stop_engine(run.context));
  FlockHolder holder(run.lock_path(), "4242");
  ASSERT_TRUE(holder.locked());

  testing::LaterRun later(run);
  // Keyless is set on top of the read-only open so that both refusals apply; the expected text
  // shows which one wins.
  later.context().keyless = true;
  EXPECT_EQ(later.dispatch({"--keyless", "refine"}),
            RunOutcome(std::unexpected("engine: the knowledge layer is open read-only: writes go through the process "
                                       "that holds " +
                                       run.lock_path())));
  EXPECT_EQ(run.output.out_text(), "");
  // The refusal changed nothing of the holder's file.
  EXPECT_EQ(ovik_kl::testing::read_file(run.lock_path()), "4242");
  EXPECT_FALSE(FlockHolder::another_process_can_lock(run.lock_path()));
}

TEST(Dispatch, RefinePrintsItsReportIndentedOrOnOneLineWithJson) {
  // The empty ledger gives the cycle nothing to do, so the model is never asked.
  const boost::json::object report = zelto::kl::refine_report_json(ovik_kl::d2::RefineCycleReport{});
  // The expected texts come from the same printer, given an empty report, so the test pins the
  // choice of form and not a literal layout.
  testing::CapturedOutput pretty;
  print_json_or_pretty(pretty, report, false);
  testing::CapturedOutput compact;
  print_json_or_pretty(compact, report, true);
  // If the two forms were equal, the loop below would pass even with `--json` ignored.
  ASSERT_NE(pretty.out_text(), compact.out_text());

  for (bool json : {false, true}) {
    // A fresh run for each form keeps the first report out of the second one's captured output.
    ToolRun run;
    run.key = "AI key from AI_API_KEY, test";
    std::vector<std::string> words{"refine"};
    if (json) words.insert(words.begin(), "--json");
    EXPECT_EQ(dispatch(run, words), RunOutcome(0));
    EXPECT_EQ(run.output.out_text(), json ? compact.out_text() : pretty.out_text());
  }
}

}  // namespace
}  // namespace zelto::cli
