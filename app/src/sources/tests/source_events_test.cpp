/*
 * Checks the two tasks that follow the runner's list of sources: one sends the list as an event,
 * the other feeds the tray. Both are spawned with a subscription and then see changes that the
 * test makes by starting runs which never finish. A gated clock holds the forwarder in its pause,
 * so the test decides when that pause ends. The rule that turns a list into a tray activity is
 * also tested alone.
 */
#include "app/src/sources/source_events.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "app/src/kl/status_records.hpp"
#include "app/src/sources/tests/support/sources_fixture.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::sources {
namespace {

using lib::TrayActivity;

/// Sources registered on a runner whose run tasks wait on `runs`, which the test never
/// drives: a started run stays in flight and each start is one change of the list.
struct EventsFixture : testing::SourcesFixture {
  // The registration order a, b, c is the list order that the tests rely on, both for
  // after_third[2] and for which running source the tray shows.
  EventsFixture() {
    make_runner(&runs);
    for (const char* id : {"a", "b", "c"}) register_fake(mailbox(id));
  }
  boost::asio::io_context runs;
};

TEST(SourcesEventForwarder, SendsNothingForTheStartingListAndOneEventForChangesWithinItsPause) {
  EventsFixture fixture;
  auto gated = std::make_shared<testing::GatedClock>();
  // Replaced before the forwarder is spawned, so that its pause waits on the gate and not on real
  // time.
  fixture.app->clock = gated;
  sources_tasks(*fixture.app).spawn(sources_event_forwarder(fixture.app, fixture.app->runner->subscribe()));
  fixture.settle();
  EXPECT_TRUE(fixture.events->sent().empty());

  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(fixture.app->runner->start_run(id, runner::Reason::schedule, {}));
    fixture.settle();
  }
  EXPECT_TRUE(fixture.events->sent().empty());
  // Three changes, one sleep: the first change begins the 250 ms pause and the next two fall
  // inside it.
  EXPECT_EQ(gated->sleeps(), std::vector<std::int64_t>{250});

  gated->allow(1);
  fixture.settle();
  const auto sent = fixture.events->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "sources-event");
  const runner::SourceList after_third = fixture.app->runner->sources_snapshot();
  ASSERT_TRUE(after_third[2].current);
  // The payload equals the list after the third start, so the event carries the state at the end
  // of the pause and not the one that began it.
  EXPECT_EQ(sent[0].payload, ovik_kl::js::compact_json_text(kl::sources_event_json(after_third)));
  EXPECT_TRUE(sent[0].payload.starts_with(R"({"sources":[{"id":"a")")) << sent[0].payload;
}

TEST(TrayActivity, TheFirstRunningSourceDecides) {
  // Without a reason the source has no current run and counts as not running.
  const auto running = [](const char* id, std::optional<runner::Reason> reason) {
    runner::SourceState state = runner::SourceState::make(id);
    if (reason) state.current = runner::RunFact::make("r", *reason, "2025-12-01T00:00:00.000Z");
    return state;
  };
  const struct {
    std::vector<runner::SourceState> list;
    TrayActivity activity;
  } cases[] = {
      {{}, TrayActivity::idle},
      {{running("a", std::nullopt), running("b", std::nullopt)}, TrayActivity::idle},
      {{running("a", runner::Reason::schedule)}, TrayActivity::syncing},
      {{running("a", runner::Reason::push)}, TrayActivity::syncing},
      {{running("a", runner::Reason::focus)}, TrayActivity::syncing},
      {{running("a", runner::Reason::retry)}, TrayActivity::building},
      {{running("a", runner::Reason::first_build)}, TrayActivity::building},
      {{running("a", std::nullopt), running("b", runner::Reason::schedule), running("c", runner::Reason::retry)},
       TrayActivity::syncing},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_activity(c.list), c.activity) << c.list.size();
}

TEST(TrayFeed, AppliesAtOnceAndAfterEveryChangeReadingTheRevealFlagOnlyWhenTheActivityChanges) {
  EventsFixture fixture;
  sources_tasks(*fixture.app).spawn(tray_feed(fixture.app, fixture.app->runner->subscribe()));
  fixture.settle();
  // The flag is switched between the starts to show when it is read. Starting "b" turns idle into
  // building, which reads true. Starting "c" leaves "b" first, so the new false goes unread.
  // Starting "a" turns building into syncing, which reads false.
  fixture.store_json({"onboarding", "pendingReveal"}, "true");
  ASSERT_TRUE(fixture.app->runner->start_run("b", runner::Reason::retry, {}));
  fixture.settle();
  fixture.store_json({"onboarding", "pendingReveal"}, "false");
  ASSERT_TRUE(fixture.app->runner->start_run("c", runner::Reason::schedule, {}));
  fixture.settle();
  ASSERT_TRUE(fixture.app->runner->start_run("a", runner::Reason::schedule, {}));
  fixture.settle();

  const auto applied = fixture.tray->applied();
  // One pass when the task starts and one for each of the three runs, including the one that
  // leaves the activity as it was.
  ASSERT_EQ(applied.size(), 4u);
  const struct {
    TrayActivity activity;
    bool reveal_pending;
  } expected[] = {
      {TrayActivity::idle, false},
      {TrayActivity::building, true},
      {TrayActivity::building, true},  // same activity: the flag read before is kept
      {TrayActivity::syncing, false},  // "a" runs first in list order now
  };
  for (std::size_t i = 0; i < applied.size(); ++i) {
    EXPECT_EQ(applied[i].activity, expected[i].activity) << i;
    EXPECT_EQ(applied[i].reveal_pending, expected[i].reveal_pending) << i;
    EXPECT_EQ(applied[i].sources, 3u);
  }
}

}  // namespace
}  // namespace zelto::sources
