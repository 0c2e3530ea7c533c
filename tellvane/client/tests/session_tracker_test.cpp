// Window sessions on hand-moved clocks: grace, sleep, errors and shutdown; the session
// update's JSON and its scrubbed form; and the keeper thread's marker refresh.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/date.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_transport.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/src/session_scrub.hpp"
#include "tellvane/client/src/session_tracker.hpp"
#include "tellvane/client/src/time_text.hpp"
#include "tellvane/client/tests/manual_clock.hpp"

namespace tellvane::session_tracker_tests {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using testing::ManualClock;

constexpr std::uint64_t kWall0 = 1700000000000;

// Builds a moment from two independent offsets. The monotonic clock starts from a base far from
// the wall clock's, so code that mixed up the two would be off by a huge amount instead of passing
// by luck.
SessionNow at(std::chrono::milliseconds wall, std::chrono::milliseconds mono) {
  return {kWall0 + static_cast<std::uint64_t>(wall.count()), 1'000'000ms + mono};
}
// Both clocks move together, as they do while the machine is awake.
SessionNow at(std::chrono::milliseconds both) { return at(both, both); }

// A book with no session and counter 0. last_tick is set to the start because sleep is measured
// from the last tick, and an unset one would look like a very long gap.
SessionBook fresh_book() {
  SessionBook book;
  book.release = "r";
  book.environment = "test";
  book.grace = 120s;
  book.last_tick = at(0ms);
  return book;
}

std::vector<SessionUpdate> joined(std::vector<SessionUpdate> a, const std::vector<SessionUpdate>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The window is hidden from 10 s to 110 s, which is 100 s and under the 120 s grace. The tick at
// 500 s ends nothing either: the window is visible and both clocks moved alike. One update, the
// opening one, is all that may come out.
TEST(WindowSessions, HideShorterThanTheGraceKeepsTheSession) {
  SessionBook book = fresh_book();
  std::vector<SessionUpdate> all = apply_window_shown(book, at(0s));
  all = joined(all, apply_window_hidden(book, at(10s)));
  all = joined(all, apply_window_shown(book, at(110s)));
  all = joined(all, session_tick(book, at(500s)));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].init);
  EXPECT_EQ(all[0].status, "ok");
  EXPECT_EQ(all[0].session_number, 1u);
  EXPECT_TRUE(all[0].window_session);
  EXPECT_EQ(all[0].started_ms, kWall0);
}

// A hidden window ends its session once either clock has covered the grace, the exact 120 s
// included. A visible one ends it only for sleep, the time by which the wall clock outran the
// monotonic one since the last tick, and only beyond the grace. From a tick at 50 s, wall 170 s
// and monotonic 50 s give exactly 120 s and keep the session, while wall 650 s gives 600 s and
// ends it.
TEST(WindowSessions, GraceAndSleepEdges) {
  struct Case {
    std::string name;
    bool hide;                                   // hidden at 10 s
    std::chrono::milliseconds wall, mono;        // of the tick after the last step
    // An offset from kWall0; no value means the session must still be open after the tick.
    std::optional<std::chrono::milliseconds> ends_at;  // the "exited" timestamp
  };
  const std::vector<Case> cases = {
      {"hidden 119.999 s", true, 129'999ms, 129'999ms, std::nullopt},
      {"hidden exactly the grace", true, 130s, 130s, 10s},
      {"hidden, only the wall clock moved", true, 130s, 10s, 10s},
      {"hidden, only the monotonic clock moved", true, 10s, 130s, 10s},
      {"visible sleep of exactly the grace", false, 120s + 50s, 50s, std::nullopt},
      {"visible sleep of ten minutes", false, 600s + 50s, 50s, 50s},
      {"visible, wall clock turned back", false, 0s, 200s, std::nullopt},
  };
  for (const Case& c : cases) {
    SessionBook book = fresh_book();
    (void)apply_window_shown(book, at(0s));
    if (c.hide) (void)apply_window_hidden(book, at(10s));
    // A tick at 50 s while visible: the sleep gap is measured from the last tick.
    if (!c.hide) {
      EXPECT_TRUE(session_tick(book, at(50s)).empty()) << c.name;
    }
    const std::vector<SessionUpdate> updates = session_tick(book, at(c.wall, c.mono));
    if (!c.ends_at) {
      EXPECT_TRUE(updates.empty()) << c.name;
      EXPECT_TRUE(book.current) << c.name;
      continue;
    }
    ASSERT_EQ(updates.size(), 1u) << c.name;
    const SessionUpdate& exited = updates[0];
    EXPECT_EQ(exited.status, "exited") << c.name;
    EXPECT_FALSE(exited.init) << c.name;
    // The session ends when the window was last known to be in use, not when the tick noticed it:
    // at the hide time of 10 s, or at the last tick of 50 s before the sleep.
    EXPECT_EQ(exited.timestamp_ms, kWall0 + static_cast<std::uint64_t>(c.ends_at->count())) << c.name;
    // The session began at offset 0, so the end offset in seconds is also its duration.
    EXPECT_EQ(exited.duration_s, static_cast<double>(c.ends_at->count()) / 1000.0) << c.name;
    EXPECT_EQ(exited.session_number, 1u) << c.name;
    EXPECT_FALSE(book.current) << c.name;
  }
}

TEST(WindowSessions, AfterASleepTheNextShowIsSessionTwo) {
  SessionBook book = fresh_book();
  (void)apply_window_shown(book, at(0s));
  // The wall clock gains 600 s while the monotonic one stands still. The last known moment before
  // that sleep is the start, so the session closes there.
  const auto closing = session_tick(book, at(600s, 0s));
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].timestamp_ms, kWall0);
  const auto opened = apply_window_shown(book, at(601s, 1s));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].init);
  // A window shown after the close opens a new session with the next number and its own id; the
  // ended one is not resumed.
  EXPECT_EQ(opened[0].session_number, 2u);
  EXPECT_NE(opened[0].sid, closing[0].sid);
}

TEST(WindowSessions, HandledErrorsCountInTheSessionOnly) {
  SessionBook book = fresh_book();
  // Without a session a handled error gives an answer with two empty lists and uses up no session
  // number. That differs from no answer at all, which the shutdown test gets from a closed book.
  auto none = apply_error(book, false, at(1s));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->closing.empty());
  EXPECT_TRUE(none->with_event.empty());
  EXPECT_EQ(book.counter, 0u);

  (void)apply_window_shown(book, at(2s));
  // Each update carries the running total, 1 and then 2, not the increase. It has neither init nor
  // a duration because the session stays open.
  for (const std::uint64_t expected : {1u, 2u}) {
    auto counted = apply_error(book, false, at(3s));
    ASSERT_TRUE(counted);
    ASSERT_EQ(counted->with_event.size(), 1u);
    const SessionUpdate& update = counted->with_event[0];
    EXPECT_EQ(update.status, "ok");
    EXPECT_EQ(update.errors, expected);
    EXPECT_FALSE(update.init);
    EXPECT_FALSE(update.duration_s);
    EXPECT_EQ(update.sid, book.current->sid);
  }
}

TEST(WindowSessions, UnhandledErrorEndsTheSessionCrashedAndOpensTheNext) {
  SessionBook book = fresh_book();
  (void)apply_window_shown(book, at(0s));
  auto updates = apply_error(book, true, at(12s));
  ASSERT_TRUE(updates);
  // The visible window gets a new session at once, in the same list and after the crashed one.
  // That order matters, since the first update closes session 1 and the second opens session 2.
  ASSERT_EQ(updates->with_event.size(), 2u);
  EXPECT_EQ(updates->with_event[0].status, "crashed");
  EXPECT_EQ(updates->with_event[0].session_number, 1u);
  EXPECT_EQ(updates->with_event[0].errors, 1u);
  EXPECT_EQ(updates->with_event[0].duration_s, 12.0);
  EXPECT_TRUE(updates->with_event[1].init);
  EXPECT_EQ(updates->with_event[1].status, "ok");
  EXPECT_EQ(updates->with_event[1].session_number, 2u);

  // Hidden: crashed at the hide time, nothing opened.
  (void)apply_window_hidden(book, at(20s));
  updates = apply_error(book, true, at(30s));
  ASSERT_EQ(updates->with_event.size(), 1u);
  // The error came at 30 s, but the window was hidden at 20 s, and a hidden session ends at its
  // hide time. No new session opens until a window is shown.
  EXPECT_EQ(updates->with_event[0].timestamp_ms, kWall0 + 20'000);
  EXPECT_FALSE(book.current);

  // No session: a one-off crashed session with the next number.
  updates = apply_error(book, true, at(40s));
  ASSERT_EQ(updates->with_event.size(), 1u);
  const SessionUpdate& one_off = updates->with_event[0];
  // One update both opens and ends this session, so it carries init together with crashed and a
  // duration of 0. It takes number 3 from the counter even though no window was involved.
  EXPECT_TRUE(one_off.init);
  EXPECT_EQ(one_off.status, "crashed");
  EXPECT_EQ(one_off.duration_s, 0.0);
  EXPECT_EQ(one_off.errors, 1u);
  EXPECT_FALSE(one_off.window_session);
  EXPECT_EQ(one_off.session_number, 3u);
  EXPECT_FALSE(book.current);
  const json::object text = ovik_kl::js::parse_json(serialize_session_update(one_off))->as_object();
  // The member is left out for a session without a window, not written as false.
  EXPECT_FALSE(text.contains("window_session"));
}

TEST(WindowSessions, ShutdownWhileHiddenExitsAtTheHideTime) {
  SessionBook book = fresh_book();
  (void)apply_window_shown(book, at(0s));
  (void)apply_window_hidden(book, at(50s));
  // Closing does not wait for the grace to run out. The window has been hidden for only 10 s, yet
  // the session ends at the hide time of 50 s and not at 60 s.
  const auto updates = apply_session_close(book, at(60s));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].status, "exited");
  EXPECT_EQ(updates[0].timestamp_ms, kWall0 + 50'000);
  EXPECT_EQ(updates[0].duration_s, 50.0);
  EXPECT_TRUE(book.closed);
  // Once closed, the book gives no answer even for an unhandled error, so no one-off crashed
  // session can appear after shutdown.
  EXPECT_FALSE(apply_error(book, true, at(80s)));
}

TEST(WindowSessions, ErrorEventClassification) {
  struct Case {
    const char* event;
    ErrorCount count;
  };
  // One exception value with handled set to false makes the event unhandled, even beside a handled
  // one. Any other listed exception counts as handled whatever the level. With no exception, or an
  // empty list, the level decides: error and fatal count, warning and info do not.
  for (const Case& c : std::vector<Case>{
           {R"({"level":"error"})", ErrorCount::handled},
           {R"({"level":"fatal"})", ErrorCount::handled},
           {R"({"level":"warning"})", ErrorCount::ignored},
           {R"({"level":"info","exception":{"values":[{"type":"E"}]}})", ErrorCount::handled},
           {R"({"exception":{"values":[{"mechanism":{"handled":true}},{"mechanism":{"handled":false}}]}})",
            ErrorCount::unhandled},
           {R"({"level":"info","exception":{"values":[]}})", ErrorCount::ignored},
       }) {
    EXPECT_EQ(classify_error_event(ovik_kl::js::parse_json(c.event)->as_object()), c.count) << c.event;
  }
}

TEST(WindowSessions, ErrorPathGivesUpWhileAnotherThreadHoldsTheTracker) {
  auto clock = std::make_shared<ManualClock>(kWall0);
  // No run state and no transport are given, so the tracker works in memory only and the test
  // concerns nothing but the lock.
  auto tracker = make_session_tracker(nullptr, 120s, "r", "test", nullptr, clock);
  report_window_shown(*tracker);
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard lock(tracker->lock);
    // Signalled after the lock is taken, so the report below cannot start before the other thread
    // really holds it.
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // The report runs on a thread of its own, so a blocked call shows up as a timeout. The pending
  // updates are taken on that same thread, because they are left for the thread that reported the
  // error.
  auto reported = std::async(std::launch::async, [&] {
    record_event_in_session(*tracker, ovik_kl::js::parse_json(R"({"level":"error"})")->as_object());
    return take_pending_session_updates().size();
  });
  // Generous: the call must come back while the lock is still held.
  ASSERT_EQ(reported.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reported.get(), 0u);
  // The holder keeps the lock until this signal, so it has to come before the join.
  release.set_value();
  holder.join();
  std::lock_guard lock(tracker->lock);
  // The error that met a held lock is given up for good; it is not counted later, once the lock is
  // free.
  EXPECT_EQ(tracker->book.current->errors, 0u);
}

TEST(WindowSessions, ErrorPathLeavesTheEventUpdatesOnTheReportingThread) {
  auto clock = std::make_shared<ManualClock>(kWall0);
  auto tracker = make_session_tracker(nullptr, 120s, "r", "test", nullptr, clock);
  report_window_shown(*tracker);
  // The unhandled error sends nothing itself. It leaves the crashed and the opening update on this
  // thread, to go out together with the event.
  record_event_in_session(*tracker, ovik_kl::js::parse_json(R"({"exception":{"values":[{"mechanism":{"handled":false}}]}})")->as_object());
  const std::vector<json::value> pending = take_pending_session_updates();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].as_object().at("status"), "crashed");
  EXPECT_EQ(pending[1].as_object().at("init"), true);
  // Taking the updates also clears them, so a later event on this thread cannot send them again.
  EXPECT_TRUE(take_pending_session_updates().empty());
}

// Days since 1970 times the milliseconds of a day, plus the time of day; 23:59:59.999 adds
// 86399999. The cast is unsigned, so the date must not lie before 1970. It gives expected values
// without using the time functions under test.
std::uint64_t ms_of(std::int64_t year, unsigned month, unsigned day, int h, int m, int s, int ms) {
  return static_cast<std::uint64_t>(ovik_kl::js::days_from_civil(year, month, day)) * 86'400'000 +
         static_cast<std::uint64_t>(((h * 60 + m) * 60 + s) * 1000 + ms);
}

TEST(SessionJson, MembersInOrderWithTrimmedFractions) {
  SessionUpdate update;
  update.sid = "0f8e2d8c-4b6e-4a51-9a7e-3c1d5b2a9f10";
  update.started_ms = ms_of(2026, 12, 14, 17, 15, 10, 0);
  update.timestamp_ms = ms_of(2026, 12, 14, 17, 15, 10, 123);
  update.init = true;
  update.duration_s = 12.0;
  update.status = "exited";
  update.errors = 3;
  update.release = "r";
  update.environment = "test";
  update.session_number = 2;
  update.window_session = true;
  // The whole text is compared, so member order counts. Zero milliseconds leave no fraction in
  // started, 123 are kept in timestamp, and the duration 12.0 is written as 12.
  EXPECT_EQ(serialize_session_update(update),
            R"({"sid":"0f8e2d8c-4b6e-4a51-9a7e-3c1d5b2a9f10","did":null,"timestamp":"2026-12-14T17:15:10.123Z",)"
            R"("started":"2026-12-14T17:15:10Z","init":true,"duration":12,"status":"exited","errors":3,)"
            R"("attrs":{"release":"r","environment":"test"},"window_session":true,"session_number":2})");
  // Init, duration, window_session and session_number vanish from the text when false or unset,
  // whereas did stays as null.
  update.init = false;
  update.duration_s.reset();
  update.window_session = false;
  update.session_number.reset();
  EXPECT_EQ(serialize_session_update(update),
            R"({"sid":"0f8e2d8c-4b6e-4a51-9a7e-3c1d5b2a9f10","did":null,"timestamp":"2026-12-14T17:15:10.123Z",)"
            R"("started":"2026-12-14T17:15:10Z","status":"exited","errors":3,"attrs":{"release":"r","environment":"test"}})");

  // Year 10000 does not fit the four-digit year of the time text. The whole update then becomes
  // null instead of an object with a broken time.
  update.timestamp_ms = ms_of(10000, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(serialize_session_update(update), "null");
  // The outbox rebuild drops a null payload.
  TempDir dir;
  OutboxState state;
  state.outbox_folder = dir.path() / "outbox";
  write_envelope_to_outbox(state, ScrubContext{}, session_envelope({update}), kWall0, false,
                           *ovik_kl::core::fsl::posix_file_ops());
  // The dropped update was the envelope's only item, and nothing at all is stored for it.
  EXPECT_TRUE(list_outbox(state.outbox_folder).empty());
}

TEST(SessionJson, TimeTexts) {
  for (const auto& [ms, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1120, "1970-01-01T00:00:01.12Z"},
           {1000, "1970-01-01T00:00:01Z"},
           {1500, "1970-01-01T00:00:01.5Z"},
           {10'123, "1970-01-01T00:00:10.123Z"},
           {ms_of(2024, 2, 29, 23, 59, 59, 999), "2024-02-29T23:59:59.999Z"},
           {ms_of(9999, 12, 31, 23, 59, 59, 999), "9999-12-31T23:59:59.999Z"},
       }) {
    // Each pair is checked in both directions. Trailing zeros of the fraction are cut, so 1120
    // gives .12, and reading it back must yield 120 milliseconds and not 12.
    EXPECT_EQ(rfc3339_ms_text(ms), text);
    EXPECT_EQ(rfc3339_text_ms(text), ms) << text;
  }
  EXPECT_EQ(rfc3339_ms_text(ms_of(10000, 1, 1, 0, 0, 0, 0)), std::nullopt);
  EXPECT_EQ(rfc3339_text_ms("2026-12-14T17:15:10"), std::nullopt) << "no zone";
  // Times are unsigned milliseconds since 1970, so an earlier date has no value to give.
  EXPECT_EQ(rfc3339_text_ms("1969-12-31T23:59:59Z"), std::nullopt);
  // An offset is converted to UTC: 17:15:10 at +01:00 is 16:15:10.
  EXPECT_EQ(rfc3339_text_ms("2026-12-14T17:15:10+01:00"), ms_of(2026, 12, 14, 16, 15, 10, 0));
}

TEST(SessionScrub, AllowListOrderCapsAndDrops) {
  ScrubContext context;
  context.install_id = "11111111-2222-4333-8444-555555555555";
  // Both texts are longer than their caps. 70 characters of release are cut to 64 and 40 of
  // environment to 32.
  const std::string release(70, 'r');
  const std::string environment(40, 'e');
  // The members come in a mixed order and with unknown ones among them, so the expected text shows
  // that the scrub builds its own order instead of copying the input.
  const json::value incoming = ovik_kl::js::parse_json(
      R"({"session_number":4,"attrs":{"release":")" + release + R"(","environment":")" + environment +
      R"(","extra":1},"seq":7,"duration":1.5,"errors":2,"init":true,"timestamp":"t","started":"s","status":"ok",)"
      R"("sid":"x","did":null,"window_session":true,"other":5})").value();
  const auto scrubbed = scrub_session_update(context, incoming);
  ASSERT_TRUE(scrubbed);
  // Only listed members survive: session_number, other and the extra attribute are dropped. The
  // null did is replaced by the install id, and the system name is added to attrs.
  EXPECT_EQ(ovik_kl::js::js_stringify(*scrubbed),
            R"({"sid":"x","status":"ok","started":"s","timestamp":"t","init":true,"errors":2,"duration":1.5,"seq":7,)"
            R"("did":"11111111-2222-4333-8444-555555555555","window_session":true,"attrs":{"release":")" +
                std::string(64, 'r') + R"(","environment":")" + std::string(32, 'e') + R"(","os":"Linux"}})");

  const auto no_window =
      scrub_session_update(context, ovik_kl::js::parse_json(R"({"sid":"x","window_session":"yes","attrs":5})").value());
  // A window_session that is not a boolean is dropped. An attrs that is not an object is replaced
  // by one holding only the system name, so neither mistake costs the whole update.
  EXPECT_EQ(ovik_kl::js::js_stringify(*no_window),
            R"({"sid":"x","did":"11111111-2222-4333-8444-555555555555","attrs":{"os":"Linux"}})");
  // Null and arrays are no session update at all, and the result is empty so that the caller can
  // drop the item.
  EXPECT_FALSE(scrub_session_update(context, json::value(nullptr)));
  EXPECT_FALSE(scrub_session_update(context, json::array{}));
}

// A tracker wired to a real writer and run marker in a temp folder.
struct LiveTracker {
  // Declared first so that the threads are counted before the constructor starts the writer; the
  // destructor compares against this number.
  std::size_t threads_before = testing::live_thread_count();
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kWall0);
  std::shared_ptr<OutboxState> state = std::make_shared<OutboxState>();
  std::shared_ptr<RunState> run;
  std::shared_ptr<OutboxTransport> transport;
  std::shared_ptr<SessionTracker> tracker;

  LiveTracker() {
    state->outbox_folder = dir.path() / "outbox";
    run = new_run_state(dir.path(), "r", "test", {clock, ovik_kl::core::fsl::posix_file_ops(), 1});
    // Linked before the writer starts, so that its thread finds the run state from the first
    // envelope on. The first run marker is not written here: the file appears once a session
    // update has been mirrored.
    state->run_state = run;
    auto context = std::make_shared<ScrubContext>();
    context->install_id = "iid";
    transport = start_outbox_writer(state, context).value();
    tracker = make_session_tracker(run, 120s, "r", "test", transport, clock);
  }
  ~LiveTracker() {
    // The order matters. Closing sends the last update while the writer still runs, and the
    // tracker was given a share of the transport, so it must go before the reset below can end the
    // writer.
    close_session_tracker(*tracker);
    tracker.reset();
    transport.reset();  // the writer ends
    EXPECT_TRUE(testing::threads_back_to(threads_before));
  }
  // Waits until the writer has stored what was queued. Call it after a report and before reading
  // the marker, because the mirroring happens on the writer's thread.
  void settle() { EXPECT_TRUE(outbox_transport_flush(*state, 30s)); }
  RunMarker marker() {
    return parse_run_marker(read_file(run_marker_path(dir.path(), run->run_id).string())).value();
  }
};

TEST(SessionKeeper, RefreshesTheMarkerAtMostEveryThirtySecondsAndHoldsTheHideTime) {
  LiveTracker live;
  report_window_shown(*live.tracker);
  live.settle();
  // The passes are run by hand without a keeper thread, so the clock moves only between them. The
  // memory carries what one pass knows over to the next, so the same object must be used
  // throughout.
  KeeperMemory memory;
  auto wait = session_keeper_pass(*live.tracker, memory);
  // The result has two layers: the outer one must hold a value for the keeper to go on, and the
  // inner one is the time to wait until the next pass.
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, std::optional(std::chrono::milliseconds(30s)));
  EXPECT_EQ(live.marker().session_end, kWall0);

  // Ten seconds after the last refresh the file must stay as it is. Twenty more make thirty, and
  // the end time moves on to kWall0 + 30'000.
  live.clock->advance(10s);
  (void)session_keeper_pass(*live.tracker, memory);
  EXPECT_EQ(live.marker().session_end, kWall0) << "not again within 30 s";
  live.clock->advance(20s);
  (void)session_keeper_pass(*live.tracker, memory);
  EXPECT_EQ(live.marker().session_end, kWall0 + 30'000);

  live.clock->advance(5s);
  report_window_hidden(*live.tracker);
  wait = session_keeper_pass(*live.tracker, memory);
  // The hide at 35 s is written at once, although the last refresh was only 5 s ago. The full
  // grace of 120 s remains, but a wait is no longer than 30 s here.
  EXPECT_EQ(*wait, std::optional(std::chrono::milliseconds(30s)));
  RunMarker marker = live.marker();
  EXPECT_EQ(marker.session_end, kWall0 + 35'000);
  EXPECT_TRUE(marker.waiting);
  live.clock->advance(100s);
  wait = session_keeper_pass(*live.tracker, memory);
  // 100 s of the 120 s grace have passed, so the wait shrinks to 20 s and the next pass falls on
  // the moment the session has to end.
  EXPECT_EQ(*wait, std::optional(std::chrono::milliseconds(20s))) << "what remains of the grace";
  EXPECT_EQ(live.marker(), marker) << "the hidden marker is not rewritten";

  end_run_cleanly(*live.run);
  // The window returns within the grace and the keeper is due for a refresh, yet the ended run
  // must not get its marker back.
  report_window_shown(*live.tracker);
  live.settle();
  live.clock->advance(60s);
  (void)session_keeper_pass(*live.tracker, memory);
  EXPECT_FALSE(fs::exists(run_marker_path(live.dir.path(), live.run->run_id)));
}

TEST(SessionKeeper, ThreadEndsAHiddenSessionAfterTheGraceAndEndsWhenClosed) {
  LiveTracker live;
  // The thread holds its own share of the tracker. It has to be joined before LiveTracker is
  // destroyed, since the destructor expects the thread count to be back where it began.
  std::thread keeper([tracker = live.tracker] { session_thread_main(tracker); });
  report_window_shown(*live.tracker);
  live.settle();  // the writer has mirrored the session's first update
  live.clock->advance(5s);
  report_window_hidden(*live.tracker);
  // Wait until the keeper has recorded the hide before moving the clock, so that the end of the
  // grace is tested from a known state.
  ASSERT_TRUE(testing::eventually([&] { return live.marker().waiting; }));
  live.clock->advance(120s);
  // The keeper may start a new timed wait just after the clock was moved, so the clock is pushed
  // on until the exit shows. Each check settles first, because the marker changes only when the
  // writer mirrors the exited update.
  ASSERT_TRUE(testing::advance_until(*live.clock, 30s, [&] {
    live.settle();
    return live.marker().status == "exited";
  }));
  const RunMarker marker = live.marker();
  EXPECT_EQ(marker.session_number, 1u);
  // However far the clock was pushed past the grace, the recorded end stays at the hide, 5 s after
  // the start.
  EXPECT_EQ(marker.session_end, kWall0 + 5'000) << "the hide time";
  // The keeper returns only once the tracker is closed, so closing comes before the join. The
  // destructor closes the tracker a second time, which has to be harmless.
  close_session_tracker(*live.tracker);
  keeper.join();
}

}  // namespace
}  // namespace tellvane::session_tracker_tests
