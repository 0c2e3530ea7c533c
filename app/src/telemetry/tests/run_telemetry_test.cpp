// The telemetry rules fed by the runner, the window and the web content process.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/src/telemetry/run_telemetry.hpp"
#include "app/src/telemetry/webview_reload.hpp"
#include "app/src/telemetry/window_check.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::telemetry::rules_test {
namespace {

using namespace std::chrono_literals;

runner::SourceState source_of(std::string id, std::string kind) {
  runner::SourceState source = runner::SourceState::make(std::move(id));
  source.kind = std::move(kind);
  return source;
}

// Both times are texts in the runner's form; the expected durations below are the difference
// between them, so 05:00:00.000 to 05:00:02.500 stands for 2.5 s.
runner::RunFact finished(std::string run_id, runner::Reason reason, runner::Outcome outcome, std::string started,
                         std::string ended) {
  runner::RunFact run = runner::RunFact::make(std::move(run_id), reason, started);
  run.ended_at = std::move(ended);
  run.outcome = outcome;
  return run;
}

struct Recorded {
  std::string name;
  std::vector<EventProperty> properties;
  bool operator==(const Recorded&) const = default;
};

// Takes the events by value because reading the properties consumes an event. The name is
// therefore copied out first, while the event is still whole.
std::vector<Recorded> recorded(std::vector<AppEvent> events) {
  std::vector<Recorded> out;
  for (AppEvent& event : events) {
    const std::string name(app_event_name(event));
    out.push_back({name, app_event_properties(std::move(event))});
  }
  return out;
}

TEST(RunningJob, IsTheKindAndReasonOfTheFirstRunInFlightWithItsPhaseOrStage) {
  auto idle = source_of("s1", "gmail");
  // This source has a finished run but none in flight, so it must be passed over although it
  // stands first in the list.
  idle.last = finished("r0", runner::Reason::schedule, runner::Outcome::ok, "2025-03-31T05:00:00.000Z",
                       "2025-03-31T05:01:00.000Z");
  auto reading = source_of("s2", "imap");
  reading.current = runner::RunFact::make("r1", runner::Reason::schedule, "2025-03-31T05:00:00.000Z");
  reading.current->set_stage(runner::Stage::reading, "2025-03-31T05:00:01.000Z");
  auto phased = source_of("s3", "gmail");
  phased.current = runner::RunFact::make("r2", runner::Reason::first_build, "2025-03-31T05:00:00.000Z");
  phased.current->phase = "projects";
  // The copy differs from the phased source in one point: its phase is set but empty. No stage was
  // set on that run, so the expected "credential" is the stage a run starts with.
  auto empty_phase = phased;
  empty_phase.current->phase = "";

  const struct {
    const char* label;
    runner::SourceList sources;
    std::optional<std::pair<std::string, std::string>> job;
  } cases[] = {
      {"second source reading without a phase", {idle, reading, phased}, {{"imap:schedule", "reading"}}},
      {"a phase wins over the stage", {phased}, {{"gmail:first-build", "projects"}}},
      {"an empty phase falls back to the stage", {empty_phase}, {{"gmail:first-build", "credential"}}},
      {"no run in flight", {idle}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(running_job_in(c.sources), c.job) << c.label;

  TelemetryContext context;
  context.set_screen("briefing");
  context.set_job_context(running_job_in({reading}));
  // The snapshot lists the stage before the job, the reverse of the pair handed to
  // set_job_context, and then the screen. Clearing the job below must empty the first two and
  // leave the screen.
  EXPECT_EQ(context.snapshot(), (TelemetryContext::Snapshot{"reading", "imap:schedule", "briefing"}));
  context.set_job_context(std::nullopt);
  EXPECT_EQ(context.snapshot(), (TelemetryContext::Snapshot{std::nullopt, std::nullopt, "briefing"}));
}

TEST(FinishedRunEvents, ReportRunsThatEndAfterTheFirstSightOfTheirSource) {
  // The memory is carried from call to call, and it is what lets a later call tell a newly ended
  // run from one it has already seen.
  FinishedRunMemory memory;
  auto gmail = source_of("s1", "gmail");
  gmail.last = finished("r1", runner::Reason::schedule, runner::Outcome::ok, "2025-03-31T05:00:00.000Z",
                        "2025-03-31T05:01:00.000Z");
  // The capital letter makes this a kind that is not on the list, so its events name the source
  // "other". It has no finished run at first sight, yet its first one is reported later, so being
  // seen is remembered even without a run.
  auto odd = source_of("s2", "Gmail");
  // Runs that ended before the first sight send nothing.
  EXPECT_TRUE(finished_run_events({gmail, odd}, memory).empty());
  EXPECT_TRUE(finished_run_events({gmail, odd}, memory).empty());

  gmail.last = finished("r2", runner::Reason::first_build, runner::Outcome::ok, "2025-03-31T05:00:00.000Z",
                        "2025-03-31T05:00:02.500Z");
  // This run ends ten seconds before it starts, as after a clock change, and the duration is
  // expected to be 0.0 and not -10. Being a failed first build, it gives sync_finished alone,
  // while the successful one above gives first_build_finished too.
  odd.last = finished("r3", runner::Reason::first_build, runner::Outcome::failed, "2025-03-31T05:00:10.000Z",
                      "2025-03-31T05:00:00.000Z");
  EXPECT_EQ(recorded(finished_run_events({gmail, odd}, memory)),
            (std::vector<Recorded>{
                {"sync_finished",
                 {{"source", std::string("gmail")}, {"result", std::string("ok")}, {"duration_s", 2.5}}},
                {"first_build_finished", {{"duration_s", 2.5}}},
                {"sync_finished",
                 {{"source", std::string("other")}, {"result", std::string("failed")}, {"duration_s", 0.0}}},
            }));
  // A run in flight keeps the last finished one; nothing new.
  gmail.current = runner::RunFact::make("r4", runner::Reason::push, "2025-03-31T06:00:00.000Z");
  EXPECT_TRUE(finished_run_events({gmail, odd}, memory).empty());
}

TEST(WebContentEnd, ReasonCodesAreNamedAndOtherValuesAreUnknown) {
  const struct {
    int code;
    const char* reason;
  } cases[] = {{0, "crashed"}, {1, "exceeded_memory_limit"}, {2, "terminated_by_api"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(web_content_end_reason(c.code), c.reason) << c.code;
  EXPECT_EQ(webview_terminated_reason("crashed"), "crashed");
  // The letters are all lower case, so it is the length of 33 that turns this text away; the
  // capital in the next line is turned away for its form.
  EXPECT_EQ(webview_terminated_reason(std::string(33, 'a')), "unknown");
  EXPECT_EQ(webview_terminated_reason("Crashed"), "unknown");
  EXPECT_EQ(webview_terminated_reason(""), "unknown");
}

class RecordingReporter final : public WebViewEndReporter {
 public:
  void record_webview_terminated(std::string_view reason) override { reasons.emplace_back(reason); }
  std::vector<std::string> reasons;
};

TEST(WebContentEnd, TheFourthEndWithinSixtySecondsIsNotReloadedAndOnlyThreeAreReported) {
  WebViewReloadState state;
  RecordingReporter reporter;
  ovik_kl::testing::LogCapture log(kTelemetryLogTarget);
  // Times are made up and no real time passes. The start lies 1000 s after the clock's zero point,
  // so taking 60 s off it does not go below zero.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<bool> reloads;
  // The ends fall at 0, 10, 20 and 30 s, so the fourth still has the three others within its sixty
  // seconds.
  for (int i = 0; i < 4; ++i) reloads.push_back(webview_reload_allowed("crashed", state, start + i * 10s, &reporter));
  EXPECT_EQ(reloads, (std::vector<bool>{true, true, true, false}));
  // Sixty whole seconds after the fourth end none is left in the window: the page
  // reloads again, but no further end is reported.
  EXPECT_TRUE(webview_reload_allowed("terminated_by_api", state, start + 90s, &reporter));
  // The end at 90 s was reloaded but is missing here: the limit of three reports is not renewed
  // when the window empties.
  EXPECT_EQ(reporter.reasons, (std::vector<std::string>{"crashed", "crashed", "crashed"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "the webview stopped reloading: its web content process ended 4 times in 60 s");
}

TEST(WindowCheck, ABurstGivesOneReportASecondAfterItsLastActivity) {
  boost::asio::io_context io;
  auto clock = std::make_shared<runner::testing::VirtualClock>();
  std::vector<std::uint32_t> reports;
  // The check reads this variable through a reference each time it asks, so resetting it further
  // down is enough to play a closed main window.
  std::optional<WindowState> window = WindowState{true, false};
  WindowCheck check{std::make_shared<std::atomic<std::uint64_t>>(0), [&] { return window; },
                    [&](std::uint32_t event) { reports.push_back(event); }, clock};
  // The three checks are scheduled before the context runs, so none can report before the last one
  // has been asked for.
  for (int resize = 0; resize < 3; ++resize) schedule_window_check(check, io.get_executor());
  io.run();
  // Visible and not minimised gives 3 + 256 + 0 = 259.
  EXPECT_EQ(reports, (std::vector<std::uint32_t>{3 + 256 * 1 + 65536 * 0}));
  // The three calls wait 1000 ms apiece on the virtual clock, so a burst is joined by dropping two
  // reports and not by leaving out waits.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::int64_t>{1000, 1000, 1000}));

  // A state that could not be read counts as 2 in its place: unknown visibility with a minimised
  // window gives 3 + 2 * 256 + 65536 = 66051.
  const struct {
    std::optional<bool> visible;
    std::optional<bool> minimised;
    std::uint32_t event;
  } cases[] = {{false, false, 3}, {true, true, 3 + 256 + 65536}, {std::nullopt, true, 3 + 512 + 65536},
               {false, std::nullopt, 3 + 131072}};
  for (const auto& c : cases) EXPECT_EQ(window_state_event({c.visible, c.minimised}), c.event);

  // No main window: no report.
  window.reset();
  reports.clear();
  schedule_window_check(check, io.get_executor());
  // The first run ended because no work was left, which stops the context; without the restart the
  // next run would return at once and the empty list would prove nothing.
  io.restart();
  io.run();
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace zelto::telemetry::rules_test
