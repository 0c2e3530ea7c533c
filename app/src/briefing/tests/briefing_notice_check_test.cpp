// The daily decision of the briefing notice over the real state database, with a
// recording notifier and page channel.

#include "app/src/briefing/briefing_notice_check.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/briefing/briefing_schedule.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/date.hpp"
#include "kl/js/tests/support/local_zone.hpp"

namespace zelto::briefing::notice_check_test {
namespace {

// Throws on a text that does not parse, so a mistyped time fails the test at once instead of being
// checked as some other instant.
std::int64_t at(const char* utc_text) { return ovik_kl::js::js_date_parse(utc_text).value(); }

// What the notifier saw, and the marker as the store held it when the notice showed.
class RecordingNotifier final : public lib::DesktopNotifier {
 public:
  explicit RecordingNotifier(runner::StateStore& store) : store_(store) {}
  // Reads the marker during the call itself, since a look at the store after the check could not
  // tell whether the day was recorded before or after the notice. The call is recorded before any
  // failure is returned, so failed shows are counted in `shown` too.
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    auto marker = store_.get(briefing_notified_key());
    shown.push_back({std::string(title), std::string(body),
                     marker && *marker ? std::optional<boost::json::value>(**marker) : std::nullopt});
    if (failure) return std::unexpected(*failure);
    return {};
  }
  struct Shown {
    std::string title;
    std::string body;
    std::optional<boost::json::value> marker_then;
  };
  std::vector<Shown> shown;
  std::optional<std::string> failure;

 private:
  runner::StateStore& store_;
};

class RecordingEvents final : public lib::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override {
    emitted.emplace_back(std::string(name), payload);
    return {};
  }
  std::vector<std::pair<std::string, boost::json::value>> emitted;
};

// Monday 2025-03-31 in Berlin (CEST, two hours ahead of UTC); the default schedule,
// weekdays at 08:00, puts the briefing at 06:00Z and the reference at 05:30Z.
class BriefingNoticeCheckTest : public ::testing::Test {
 protected:
  // The members are built before this runs, so `store` already refers to a holder without a
  // database; installing one here makes it usable. The ASSERT on `opened` must come first, as the
  // next line moves out of it.
  void SetUp() override {
    auto opened = store::open_kv_store(dir_.path() / "zelto-state.db");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(store::install_state_db(*holder_, **opened));
  }

  // One mail source with credential "ok", a cursor and a scheduled run that ended ok.
  static runner::SourceState synced_source(const char* ended_at, runner::Reason reason = runner::Reason::schedule) {
    runner::SourceState source = runner::SourceState::make("gmail-1");
    source.kind = "gmail";
    source.credential.state = "ok";
    source.cursor = "cursor-1";
    // The run starts ten minutes (600,000 ms) before it ends. Both times go through
    // iso_time_from_ms because the check compares `ended_at` byte by byte with a text of that
    // form; the shorter literals of these tests would not be in it.
    runner::RunFact run = runner::RunFact::make("run-1", reason, runner::iso_time_from_ms(at(ended_at) - 600'000));
    run.ended_at = runner::iso_time_from_ms(at(ended_at));
    run.outcome = runner::Outcome::ok;
    source.last = run;
    return source;
  }

  // Hands over both outlets, so a test can compare what reached the desktop with what reached the
  // page.
  bool check(const runner::SourceList& sources, const char* now) {
    return show_briefing_notice_if_due(store, sources, at(now), {notifier, events});
  }

  // Declared first, so the zone is set before the other members exist and is restored after they
  // are gone. `holder_` follows `dir_` and is therefore released before the directory that has the
  // database file.
  ovik_kl::js::testing::LocalZone zone_{"Europe/Berlin"};
  ovik_kl::testing::TempDir dir_;
  std::shared_ptr<store::StateDb> holder_ = std::make_shared<store::StateDb>();

 public:
  store::StateDbStateStore store{holder_};
  // Keeps a reference to `store`, so it has to be declared after it.
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>(store);
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(BriefingNoticeCheckTest, ShowsOnceAtTheBriefingTimeAfterTheMarkerIsWritten) {
  const runner::SourceList sources{synced_source("2025-03-31T05:50:00Z")};
  // One second early. The source ended at 05:50Z, after the 05:30Z reference, so the briefing time
  // alone holds the notice back.
  EXPECT_FALSE(check(sources, "2025-03-31T05:59:59Z"));
  EXPECT_TRUE(notifier->shown.empty());

  EXPECT_TRUE(check(sources, "2025-03-31T06:00:00Z"));
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].title, "Your briefing is ready");
  EXPECT_EQ(notifier->shown[0].body, "Zelto has read your mail. Open the Briefing to see what needs you.");
  // The marker was already in the store while the notifier ran, which pins the order of recording
  // first and showing second.
  EXPECT_EQ(notifier->shown[0].marker_then, boost::json::value("2025-03-31"));
  ASSERT_EQ(events->emitted.size(), 1u);
  EXPECT_EQ(events->emitted[0].first, "briefing-ready");
  EXPECT_EQ(events->emitted[0].second, boost::json::value("2025-03-31"));

  EXPECT_FALSE(check(sources, "2025-03-31T06:01:00Z"));
  // 21:00Z is 23:00 in Berlin, still the local date in the marker, so the notice stays away until
  // the end of the local day and not just for the next wake.
  EXPECT_FALSE(check(sources, "2025-03-31T21:00:00Z"));
  EXPECT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(events->emitted.size(), 1u);
}

TEST_F(BriefingNoticeCheckTest, WaitsForEverySourceThatCountsAndForTheMarkersDay) {
  auto pushing = synced_source("2025-03-31T05:50:00Z");
  // The last run is good and recent, but a run in flight makes the source unsettled, and the
  // notice waits for its end.
  pushing.current = runner::RunFact::make("run-2", runner::Reason::push, "2025-03-31T05:58:00.000Z");
  auto expired = synced_source("2025-03-31T05:50:00Z");
  expired.credential.state = "expired";
  auto failed = synced_source("2025-03-31T05:50:00Z");
  failed.last->outcome = runner::Outcome::failed;
  auto no_cursor = synced_source("2025-03-31T05:50:00Z");
  no_cursor.cursor.reset();
  auto never_ran = synced_source("2025-03-31T05:50:00Z");
  // With a credential and a cursor but no run at all, the source blocks the whole list; the
  // expired source and the one without a cursor are merely passed over.
  never_ran.last.reset();
  const auto fresh = synced_source("2025-03-31T05:50:00Z");
  // First builds and retries neither count nor block: beside `fresh` the notice shows, but alone
  // they leave nothing that counts, so it does not.
  const auto building = synced_source("2025-03-31T05:50:00Z", runner::Reason::first_build);
  const auto retrying = synced_source("2025-03-31T05:50:00Z", runner::Reason::retry);

  // Markers are JSON texts, so the inner quotes make a string and the bare 20250331 a number;
  // neither that number nor "junk" gives a date, and both act like no marker. On the Saturday
  // Berlin is still one hour ahead of UTC, so 08:00 is 07:00Z and the reference 06:30Z: the run at
  // 06:50Z and the check at 07:30Z would both pass, and only the weekday stops the notice.
  const struct {
    const char* label;
    runner::SourceList sources;
    std::optional<const char*> marker;  // stored text
    const char* now;
    bool shows;
  } cases[] = {
      {"ended at the reference", {synced_source("2025-03-31T05:30:00Z")}, std::nullopt, "2025-03-31T06:00:00Z", true},
      {"ended 31 minutes before", {synced_source("2025-03-31T05:29:00Z")}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"a push run in flight", {pushing}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"a failed last run", {failed}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"a lone first build", {building}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"a first build beside a synced source", {building, fresh}, std::nullopt, "2025-03-31T06:00:00Z", true},
      {"a retry beside a synced source", {fresh, retrying}, std::nullopt, "2025-03-31T06:00:00Z", true},
      {"a lone expired source", {expired}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"an expired source beside a synced one", {expired, fresh}, std::nullopt, "2025-03-31T06:00:00Z", true},
      {"a source without a cursor is ignored", {no_cursor}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"a counting source that never ran", {fresh, never_ran}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"no source", {}, std::nullopt, "2025-03-31T06:00:00Z", false},
      {"a marker of tomorrow", {fresh}, R"("2025-04-01")", "2025-03-31T06:00:00Z", false},
      {"a marker of yesterday", {fresh}, R"("2025-03-30")", "2025-03-31T06:00:00Z", true},
      {"a marker that is no date", {fresh}, R"("junk")", "2025-03-31T06:00:00Z", true},
      {"a marker that is no text", {fresh}, "20250331", "2025-03-31T06:00:00Z", true},
      {"Saturday", {synced_source("2025-03-29T06:50:00Z")}, std::nullopt, "2025-03-29T07:30:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one store, and each that shows leaves a marker of today that would silence
    // the next.
    ASSERT_TRUE(store.remove(briefing_notified_key()));
    if (c.marker) {
      ASSERT_TRUE(store.set(briefing_notified_key(), boost::json::parse(*c.marker)));
    }
    notifier->shown.clear();
    EXPECT_EQ(check(c.sources, c.now), c.shows);
    EXPECT_EQ(notifier->shown.size(), c.shows ? 1u : 0u);
    const auto marker = store.get(briefing_notified_key());
    ASSERT_TRUE(marker);
    if (!c.shows) {
      // A check that shows nothing must not record the day, or a source that finishes later would
      // find the notice already spent.
      EXPECT_EQ(marker->has_value(), c.marker.has_value());
    } else {
      // Today's date replaces whatever stood there, including yesterday's date and the two
      // unusable markers.
      EXPECT_EQ(*marker, boost::json::value("2025-03-31"));
    }
  }
}

// The day is recorded before the notifier is called, so its failure costs the desktop notice of
// that day but brings no second try a minute later. The page is still told, and the check still
// answers true.
TEST_F(BriefingNoticeCheckTest, AFailedShowStillCountsForTheDay) {
  notifier->failure = "org.freedesktop.DBus.Error.ServiceUnknown: no notification service";
  ovik_kl::testing::LogCapture log(kBriefingLogTarget);
  const runner::SourceList sources{synced_source("2025-03-31T05:50:00Z")};
  EXPECT_TRUE(check(sources, "2025-03-31T06:00:00Z"));
  EXPECT_FALSE(check(sources, "2025-03-31T06:01:00Z"));
  EXPECT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(events->emitted.size(), 1u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "the briefing notification did not show: org.freedesktop.DBus.Error.ServiceUnknown: no notification service");
}

TEST_F(BriefingNoticeCheckTest, AStoreThatStaysUnreadableWarnsOnceAndShowsNothing) {
  // The last text of each trouble lives as long as the process, so the expected warning would be
  // swallowed if an earlier test had left the same text. A different one written here, before the
  // capture begins, rules that out.
  log_briefing_warning(BriefingTrouble::notice_marker, "(test) before the unreadable store");
  // With the database closed each read of the marker fails, which the check must treat as "do not
  // show": without the marker it cannot tell whether today's notice was already given.
  store::close_state_db(*holder_);
  ovik_kl::testing::LogCapture log(kBriefingLogTarget);
  const runner::SourceList sources{synced_source("2025-03-31T05:50:00Z")};
  for (const char* now : {"2025-03-31T06:00:00Z", "2025-03-31T06:01:00Z", "2025-03-31T06:02:00Z"}) {
    EXPECT_FALSE(check(sources, now));
  }
  EXPECT_TRUE(notifier->shown.empty());
  EXPECT_TRUE(events->emitted.empty());
  const auto lines = log.lines();
  // Three failed checks give one line because the text does not change between them. It also shows
  // that the check stops at the marker, since loading the schedule from the same closed store
  // would add a warning of its own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "the last briefing notification did not load (Nobody is signed in.); none shows");
}

TEST(StartBriefingNotice, WithoutARunnerOrAStoreWarnsAndStartsNothing) {
  ovik_kl::testing::LogCapture log(kBriefingLogTarget);
  // The store is valid, so the null runner alone must be enough to stop. The outlets and the
  // executor are empty, which works because the function returns before it uses either.
  start_briefing_notice(nullptr, std::make_shared<runner::MemoryStateStore>(), {}, {});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "the briefing notification has no runner or no state database to read; none shows");
}

}  // namespace
}  // namespace zelto::briefing::notice_check_test
