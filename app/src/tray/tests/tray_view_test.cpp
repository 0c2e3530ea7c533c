/*
 * Checks how a title, a list of source states and the pending-reveal flag become one tray view:
 * tooltip, optional status line and activity. Small builders make a source that is either running
 * or finished, with counts for the stage under test. A table of cases goes through one loop, and a
 * separate test covers a title that already holds a dash. A running source decides the view before
 * the flag is looked at, and the flag decides before the outcome of the last run.
 */
#include "app/src/tray/tray_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::tray {
namespace {

using runner::Reason;
using runner::Stage;

// Fills only `current`, which makes the source count as running; the stage then selects which pair
// of counts the tooltip can show.
runner::SourceState running(Reason reason, Stage stage, runner::Counts counts) {
  auto source = runner::SourceState::make("gmail-1");
  source.current = runner::RunFact::make("run-1", reason, "2025-01-01T00:00:00.000Z");
  source.current->stage = stage;
  source.current->counts = counts;
  return source;
}

// Sets `last` and leaves `current` alone, so a list of such sources alone takes the idle path.
runner::SourceState finished(Reason reason, runner::Outcome outcome) {
  auto source = runner::SourceState::make("gmail-1");
  source.last = runner::RunFact::make("run-0", reason, "2025-01-01T00:00:00.000Z");
  source.last->outcome = outcome;
  return source;
}

// The pair shown while messages are read: reading(12, 40) ends up as "reading 12 of 40". The
// model's pair keeps its defaults.
runner::Counts reading(std::uint64_t read, std::uint64_t listed) {
  runner::Counts counts;
  counts.read = read;
  counts.listed = listed;
  return counts;
}

// The pair shown while synthesizing: recognizing(3, 9) ends up as "recognizing 3 of 9".
runner::Counts recognizing(std::uint64_t ai_read, std::uint64_t ai_to_read) {
  runner::Counts counts;
  counts.ai_read = ai_read;
  counts.ai_to_read = ai_to_read;
  return counts;
}

struct ViewCase {
  std::string name;
  std::vector<runner::SourceState> sources;
  bool reveal_pending;
  // Compared whole, so a case also fixes the absence of a status line, written as std::nullopt.
  TrayView expected;
};

TEST(TrayViewForSources, TooltipStatusAndActivityFollowTheFirstRunningSource) {
  const std::string building = "Building your workspace\u2026";
  const std::string syncing = "Syncing\u2026";
  // The reason picks build or sync wording: first_build and retry are builds, schedule and push
  // are syncs. Numbers need both a fitting stage and a total above zero: listing with 5 of 10
  // shows none, and neither does reading 0 of 0.
  const std::vector<ViewCase> cases = {
      {"first build reading 12 of 40",
       {running(Reason::first_build, Stage::reading, reading(12, 40))},
       false,
       {"Zelto \u2014 reading 12 of 40", building, TrayActivity::building}},
      {"first build reading, nothing listed",
       {running(Reason::first_build, Stage::reading, reading(0, 0))},
       false,
       {"Zelto \u2014 building your workspace", building, TrayActivity::building}},
      {"schedule synthesizing 3 of 9",
       {running(Reason::schedule, Stage::synthesizing, recognizing(3, 9))},
       false,
       {"Zelto \u2014 recognizing 3 of 9", syncing, TrayActivity::syncing}},
      {"retry listing is a build",
       {running(Reason::retry, Stage::listing, reading(5, 10))},
       false,
       {"Zelto \u2014 building your workspace", building, TrayActivity::building}},
      {"push synthesizing with nothing to read by the model",
       {running(Reason::push, Stage::synthesizing, recognizing(0, 0))},
       false,
       {"Zelto \u2014 syncing", syncing, TrayActivity::syncing}},
      {"two running: only the first counts",
       {finished(Reason::first_build, runner::Outcome::failed),
        running(Reason::schedule, Stage::reading, reading(1, 2)),
        running(Reason::first_build, Stage::reading, reading(7, 8))},
       true,
       {"Zelto \u2014 reading 1 of 2", syncing, TrayActivity::syncing}},
      {"idle, reveal pending", {finished(Reason::first_build, runner::Outcome::ok)}, true,
       {"Zelto \u2014 workspace ready", std::nullopt, TrayActivity::idle}},
      {"idle, reveal pending wins over a paused build", {finished(Reason::first_build, runner::Outcome::failed)}, true,
       {"Zelto \u2014 workspace ready", std::nullopt, TrayActivity::idle}},
      {"idle, last run a failed first build", {finished(Reason::first_build, runner::Outcome::failed)}, false,
       {"Zelto \u2014 build paused", std::nullopt, TrayActivity::idle}},
      {"idle, last run a failed retry", {finished(Reason::retry, runner::Outcome::failed)}, false,
       {"Zelto \u2014 build paused", std::nullopt, TrayActivity::idle}},
      {"idle, last run a failed schedule run", {finished(Reason::schedule, runner::Outcome::failed)}, false,
       {"Zelto", std::nullopt, TrayActivity::idle}},
      {"no sources", {}, false, {"Zelto", std::nullopt, TrayActivity::idle}},
  };
  for (const ViewCase& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(tray_view_for_sources("Zelto", c.sources, c.reveal_pending), c.expected) << c.name;
  }
}

TEST(TrayViewForSources, TheTitleIsTheCallersOwn) {
  const std::vector<runner::SourceState> sources = {running(Reason::focus, Stage::reading, reading(2, 3))};
  EXPECT_EQ(tray_view_for_sources("Zelto Dev \u2014 sim", sources, false).tooltip,
            "Zelto Dev \u2014 sim \u2014 reading 2 of 3");
}

}  // namespace
}  // namespace zelto::tray
