/*
 * Checks the path from a finished first build to the record that the workspace is ready. The
 * choice of a build is tested alone on hand-made source lists, the writing alone against the
 * fixture's state database, and then the task that joins them, which follows the runner's list of
 * sources. The log lines under the reveal target are compared in full, so they also count how
 * often a build was recorded.
 */
#include "app/src/sources/reveal.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "app/src/sources/tests/support/sources_fixture.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::sources {
namespace {

/// A finished first build: ok, head 5, left 0, a "network" chip of count 3.
runner::RunFact first_build(std::string id = "run-build-1") {
  // Every condition for a reveal is met here, so a test can break one at a time and see its
  // effect.
  runner::RunFact run = runner::RunFact::make(std::move(id), runner::Reason::first_build, "2025-12-01T00:00:00.000Z");
  run.stage = runner::Stage::done;
  run.ended_at = "2025-12-01T00:10:00.000Z";
  run.outcome = runner::Outcome::ok;
  run.head = 5;
  run.counts.left = 0;
  runner::ConstructionResult result;
  // The cases below depend on this order: they reach the "network" chip as capabilities[1] and
  // remove it with pop_back.
  result.capabilities = {{"projects", "Projects", 2}, {"network", "People", 3}};
  run.result = result;
  return run;
}

runner::SourceState source_with_last(const char* id, std::optional<runner::RunFact> last) {
  runner::SourceState state = runner::SourceState::make(id);
  state.last = std::move(last);
  return state;
}

// Returns the text of every captured line whatever its level, so a test that compares the result
// also notices warnings and errors.
std::vector<std::string> info_lines(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) lines.push_back(line.text);
  return lines;
}

TEST(RevealCandidate, OnlyAFinishedBuildWithPeopleInItQualifies) {
  // Starts from a build that qualifies and applies the given change to it, so a row marked false
  // shows that its change is enough to rule the build out.
  const auto changed = [](auto change) {
    runner::RunFact run = first_build();
    change(run);
    return run;
  };
  const struct {
    const char* what;
    runner::RunFact run;
    bool qualifies;
  } cases[] = {
      {"first build", first_build(), true},
      {"retry", changed([](runner::RunFact& r) { r.reason = runner::Reason::retry; }), true},
      {"push", changed([](runner::RunFact& r) { r.reason = runner::Reason::push; }), false},
      {"schedule", changed([](runner::RunFact& r) { r.reason = runner::Reason::schedule; }), false},
      {"failed", changed([](runner::RunFact& r) { r.outcome = runner::Outcome::failed; }), false},
      {"no outcome", changed([](runner::RunFact& r) { r.outcome.reset(); }), false},
      {"left 3", changed([](runner::RunFact& r) { r.counts.left = 3; }), false},
      {"head 0", changed([](runner::RunFact& r) { r.head = 0; }), false},
      {"no head", changed([](runner::RunFact& r) { r.head.reset(); }), false},
      {"no result", changed([](runner::RunFact& r) { r.result.reset(); }), false},
      {"chip count 0", changed([](runner::RunFact& r) { r.result->capabilities[1].count = 0; }), false},
      {"no network chip", changed([](runner::RunFact& r) { r.result->capabilities.pop_back(); }), false},
      // The first "network" chip decides.
      {"first chip 0", changed([](runner::RunFact& r) { r.result->capabilities.push_back({"network", "x", 9}); r.result->capabilities[1].count = 0; }), false},
  };
  for (const auto& c : cases) {
    const std::vector<runner::SourceState> list{source_with_last("gmail", c.run)};
    EXPECT_EQ(reveal_candidate(list, std::nullopt).has_value(), c.qualifies) << c.what;
  }
  // Source "a" has no last run and is passed over, so "run-b" is the first match. Naming "run-b"
  // as the second argument skips that run, and the search goes on to "run-c" instead of ending.
  const std::vector<runner::SourceState> list{source_with_last("a", std::nullopt),
                                              source_with_last("b", first_build("run-b")),
                                              source_with_last("c", first_build("run-c"))};
  EXPECT_EQ(reveal_candidate(list, std::nullopt), "run-b");
  EXPECT_EQ(reveal_candidate(list, std::string("run-b")), "run-c");
}

TEST(RecordReveal, WritesTheBuildStepAndWhileHiddenThePendingReveal) {
  // Each round makes its own fixture; otherwise the pendingReveal stored in the hidden round would
  // still be there when the visible round expects none.
  for (const bool hidden : {true, false}) {
    testing::SourcesFixture fixture;
    ovik_kl::testing::LogCapture reveal{std::string(kRevealLogTarget)};
    EXPECT_TRUE(record_reveal(*fixture.app, "run-build-1", hidden));
    EXPECT_EQ(fixture.stored_text({"onboarding", "progress", "build"}), R"("done")");
    EXPECT_EQ(fixture.stored_text({"onboarding", "pendingReveal"}),
              hidden ? std::optional<std::string>("true") : std::nullopt);
    EXPECT_EQ(info_lines(reveal), std::vector<std::string>{"reveal: build run-build-1 finished; the workspace is ready "
                                                           "(pendingReveal=" +
                                                           std::string(hidden ? "true" : "false") + ")"});
  }
}

TEST(RecordReveal, AFailedWriteIsLoggedAndAnswersFalse) {
  testing::SourcesFixture fixture;
  // Closing the database makes the write fail while the app still holds its pointer to it. The
  // null pointer further down is a separate case, and both must answer false.
  store::close_state_db(*fixture.db);
  ovik_kl::testing::LogCapture reveal{std::string(kRevealLogTarget)};
  EXPECT_FALSE(record_reveal(*fixture.app, "run-build-1", true));
  EXPECT_EQ(info_lines(reveal),
            std::vector<std::string>{"reveal: the finished build step was not recorded: Nobody is signed in."});
  fixture.app->state_db = nullptr;
  EXPECT_FALSE(record_reveal(*fixture.app, "run-build-1", true));
}

TEST(RevealTask, RecordsAFinishedFirstBuildOnceWhileTheWindowIsHidden) {
  testing::SourcesFixture fixture;
  // Nothing drives this context, so the run started below never goes ahead; it only changes the
  // list that the task follows.
  boost::asio::io_context runs;
  fixture.make_runner(&runs);
  // The source as an earlier run of the program left it: its first build finished.
  const std::vector<runner::RunFact> earlier{first_build()};
  // Stored before "gmail" is registered, because the finished build has to come from the database:
  // no run of "gmail" is started in this test.
  fixture.store_json({"sources", "gmail", "runs"}, boost::json::serialize(runner::serialize_run_facts(earlier)));
  ovik_kl::testing::LogCapture reveal{std::string(kRevealLogTarget)};
  sources_tasks(*fixture.app).spawn(reveal_task(fixture.app, fixture.app->runner->subscribe()));
  fixture.settle();
  // The stored build alone sets nothing off: until its source is registered, the list holds no
  // build to reveal.
  EXPECT_TRUE(info_lines(reveal).empty());

  fixture.register_fake(fixture.mailbox("gmail"));
  fixture.register_fake(fixture.mailbox("other"));
  // Starting "other" changes the list once more while the last run of "gmail" stays the same. The
  // single log line expected below shows that a build already recorded is not recorded again.
  ASSERT_TRUE(fixture.app->runner->start_run("other", runner::Reason::schedule, {}));
  fixture.settle();
  EXPECT_EQ(info_lines(reveal), std::vector<std::string>{
                                    "reveal: build run-build-1 finished; the workspace is ready (pendingReveal=true)"});
  EXPECT_EQ(fixture.stored_text({"onboarding", "pendingReveal"}), "true");
}

}  // namespace
}  // namespace zelto::sources
