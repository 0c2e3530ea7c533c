/*
 * Runs the whole `run_briefing` against a small shell script in node's place, and tests the node
 * lookup and the choice of owners directly. The fixture's script records its arguments, input and
 * script file in `seen_`, and each run leaves its printed answer in `out_`; the tests compare both
 * with expected texts. The schedule comes from a state database in a temporary folder, and the
 * zone is Berlin, so the default 08:00 briefing is 06:00 UTC in June. Tests that need the real
 * node are skipped when the lookup finds none.
 */
#include "app/src/bin/zelto/briefing/briefing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "app/src/bin/zelto/briefing/briefing_bundle.hpp"
#include "app/src/bin/zelto/runtime/child_process.hpp"
#include "app/src/bin/zelto/runtime/log_sink.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/store/state_db.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/served/briefing_input_json.hpp"
#include "kl/d2/served/tests/briefing_input_view.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/date.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/js/tests/support/local_zone.hpp"

namespace zelto::cli {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ovik_kl::d2::ServedView;
using ovik_kl::d2::SurfaceIdentity;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// Spelled out instead of using `kBriefingSelectionRule`, so a change to that constant shows up as
// a failed answer.
constexpr std::string_view kExpectedRule = "briefing-days:briefingStack (only=null, TS headless)";

std::int64_t at_utc(const char* text) { return ovik_kl::js::js_date_parse(text).value(); }

SurfaceIdentity briefing_identity(std::string slug, std::vector<std::string> handles, bool user = false) {
  SurfaceIdentity person;
  // The id is built first because the next line moves `slug` away; the label is then taken from
  // the stored slug.
  person.id = "d2:identity:" + slug;
  person.slug = std::move(slug);
  person.label = person.slug;
  person.entity_kind = "person";
  person.handles = std::move(handles);
  person.user = user;
  return person;
}

ServedView briefing_view(std::vector<SurfaceIdentity> identities) {
  ServedView view;
  view.identities = std::move(identities);
  return view;
}

// Splits at line feeds without an empty last line: "a\nb\n" gives "a" and "b". An empty line in
// the middle is kept, so an empty argument recorded by the script still counts.
std::vector<std::string> briefing_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line feed `end` is npos, and the length, though huge, is cut by `substr`
    // to the rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string briefing_answer(std::string_view date, std::string_view ready_at, std::string_view owners,
                            std::string_view days) {
  // Only the date and the rule get their quotes here. `ready_at`, `owners` and `days` go in as raw
  // JSON, so a caller passes an instant with its quotes, or the bare word null.
  return fmt::format(R"({{"date":"{}","readyAt":{},"ownerSlugs":{},"days":{},"selectionRule":"{}"}})", date, ready_at,
                     owners, days, kExpectedRule) +
         "\n";
}

class BriefingHost : public ::testing::Test {
 protected:
  // The state folder is not made here: opening the store has to create it, except in the test that
  // blocks its path on purpose.
  void SetUp() override {
    std::filesystem::create_directory(tmp_);
    std::filesystem::create_directory(seen_);
  }
  static void use_zone(const char* tz) { ovik_kl::js::testing::LocalZone::use(tz); }

  // A node that records its arguments, its script file's mode and bytes and (unless the
  // body reads it itself) its standard input, then runs `body`.
  std::filesystem::path stub(std::string_view body, std::string_view name = "node") {
    const std::filesystem::path path = dir_.path() / name;
    // The recording comes before `body`, so it is there even when the body fails or is killed, and
    // the body's exit status is the script's. The script file is copied while the child runs
    // because the command removes it afterwards. `body` goes into the shell text unchanged and
    // must do its own quoting.
    write_file(path.string(), fmt::format(R"(#!/bin/sh
seen='{}'
for arg in "$@"; do printf '%s\n' "$arg"; done > "$seen/argv"
stat -c %a "$1" > "$seen/mode"
cp "$1" "$seen/script"
{}
)",
                                          seen_.string(), body));
    // Without the execute bit the file could not be started as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::filesystem::path printing(std::string_view stdout_text) {
    // Reads its input to the end before printing. The text stands between single quotes, so it
    // must not contain one; backslashes and percent signs pass through unchanged because it is the
    // argument of '%s'.
    return stub(fmt::format("cat > \"$seen/stdin\"\nprintf '%s' '{}'", stdout_text));
  }

  BriefingSystem system_for(const std::filesystem::path& node) {
    // An explicit `node_bin` wins over `path`, so the folders listed here do not matter until a
    // test clears it. The clock stands at 0, which makes a run without `now_ms` happen at the
    // epoch.
    return {.node = {.node_bin = node.string(), .path = "/usr/bin:/bin"}, .temp_dir = tmp_, .clock = [] {
              return std::int64_t{0};
            }};
  }

  std::expected<void, std::string> run(BriefingRequest request, const BriefingSystem& system, ServedView view = {}) {
    asio::io_context io;
    testing::CapturedOutput output;
    std::optional<std::expected<void, std::string>> result;
    std::exception_ptr fault;
    // The reader holds its own copy of the view and counts its calls, so a test can show that a
    // run failed before reading anything.
    BriefingViewReader reader = [this, view]() -> asio::awaitable<std::expected<ServedView, std::string>> {
      ++view_reads_;
      co_return view;
    };
    // The handler keeps an exception and an ordinary failure apart: `fault` is for the first,
    // while the command's error text arrives inside `result`.
    asio::co_spawn(io, run_briefing(std::move(request), reader, state_db_, output, pool_, system),
                   [&](std::exception_ptr error, std::expected<void, std::string> outcome) {
                     fault = error;
                     if (!error) result = std::move(outcome);
                   });
    // Returns when the coroutine has finished, so the local output and result that it refers to
    // outlive it.
    io.run();
    // Taken before the rethrow, so `out_` belongs to this run even when it throws.
    out_ = output.out_text();
    if (fault) std::rethrow_exception(fault);
    // The handler fills `result` whenever there is no exception, and an exception has left the
    // function on the line above.
    return *result;
  }

  std::vector<std::string> argv() { return briefing_lines(read_file((seen_ / "argv").string())); }
  // The arguments after the script's path.
  std::vector<std::string> flags() {
    std::vector<std::string> args = argv();
    if (!args.empty()) args.erase(args.begin());
    return args;
  }
  std::string seen(std::string_view name) { return read_file((seen_ / name).string()); }
  // The script writes "argv" before anything else, so the file's presence means that it started.
  bool ran() { return std::filesystem::exists(seen_ / "argv"); }

  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename().string();
      // Matches the command's own file name pattern, so other files in the temporary folder would
      // not be counted.
      if (name.starts_with("zelto-briefing-") && name.ends_with(".mjs")) names.push_back(name);
    }
    return names;
  }

  void store_schedule(std::string_view days, std::string_view time) {
    // `db` lives until this helper returns, so the run that follows opens the same file by itself
    // and reads what was stored.
    auto db = store::open_kv_store(state_db_);
    ASSERT_TRUE(db) << db.error();
    json::object schedule{{"days", days}, {"time", time}};
    ASSERT_TRUE(store::kv_store_set(**db, {"briefing", "schedule"}, schedule));
  }

  // Must stay the first member: the paths below are built from it in declaration order, and the
  // folder is destroyed after the members that use it.
  TempDir dir_;
  std::filesystem::path tmp_ = dir_.path() / "tmp";
  std::filesystem::path seen_ = dir_.path() / "seen";
  std::filesystem::path state_db_ = dir_.path() / "state" / "zelto-state.db";
  std::string out_;  // what the last run printed on standard output
  ovik_kl::engine::BlockingPool pool_{2};
  int view_reads_ = 0;

 private:
  ovik_kl::js::testing::LocalZone zone_{"Europe/Berlin"};
};

// The stub would succeed if it were started, so the untouched counter and the missing "argv" show
// that the date check comes before both the view and node.
TEST_F(BriefingHost, ADateThatIsNoCalendarDateFailsBeforeTheViewIsReadOrNodeStarts) {
  const std::filesystem::path node = printing("[]");
  for (const char* date : {"2026-2-03", "20260203", "2025-13-01", "2026-02-30"}) {
    auto done = run({.date = date}, system_for(node));
    ASSERT_FALSE(done) << date;
    EXPECT_EQ(done.error(), fmt::format("--date must be a real YYYY-MM-DD calendar date (for example 2026-09-23), "
                                        "got: \"{}\"",
                                        date));
  }
  EXPECT_EQ(view_reads_, 0);
  EXPECT_FALSE(ran());
  EXPECT_EQ(out_, "");
}

TEST_F(BriefingHost, TheScriptGetsTheCompactViewItsArgumentsAndAPrivateCopyOfTheBundle) {
  // Only "me" carries the user flag, so "jo" must not show up among the owners.
  ServedView view = briefing_view({briefing_identity("me", {"me@x.com"}, true), briefing_identity("jo", {"jo@x.com"})});
  view.ask_types = {"known"};
  const std::int64_t now = at_utc("2026-06-01T06:30:00Z");  // Monday 08:30 in Berlin, after 08:00
  ASSERT_TRUE(run({.now_ms = now, .json = true}, system_for(printing("[]")), view));
  EXPECT_EQ(out_, briefing_answer("2026-06-01", "\"2026-06-01T06:00:00+00:00\"", R"(["me"])", "[]"));

  const std::vector<std::string> args = argv();
  // The script's path and three pairs of flag and value.
  ASSERT_EQ(args.size(), 7u);
  // The six characters replace the X's of the name template; the folder must be the one given as
  // `temp_dir`.
  EXPECT_TRUE(std::regex_match(args[0], std::regex(tmp_.string() + "/zelto-briefing-[A-Za-z0-9]{6}\\.mjs"))) << args[0];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"--now-ms", std::to_string(now), "--ready-at",
                                      std::to_string(at_utc("2026-06-01T06:00:00Z")), "--owners", R"(["me"])"}));
  // `stat -c %a` prints the permissions in octal: read and write for the owner, nothing for
  // others.
  EXPECT_EQ(seen("mode"), "600\n");
  EXPECT_EQ(seen("script"), briefing_bundle());
  // Compares with the bundle file on disk as well as with the embedded bytes, so a stale copy
  // compiled into the tool would be noticed. The size check after it rules out two empty texts
  // that agree.
  EXPECT_EQ(seen("script"), read_file(ZELTO_BRIEFING_BUNDLE));
  EXPECT_GT(briefing_bundle().size(), 10'000u);

  // What the day stack reads of the view, compact, with no line feed after it.
  EXPECT_EQ(seen("stdin"), ovik_kl::d2::briefing_input_json_text(view));
  EXPECT_EQ(json::parse(seen("stdin")).at("identities").as_array().size(), 2u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The script's answer for the whole view's text, and for what the tool sends it.
std::string script_answer(const std::filesystem::path& node, std::vector<std::string> flags, std::string input) {
  // Node takes the script first and passes what follows on to it. Failures come back as marked
  // text instead of failing here, so the caller sees them in its comparison.
  flags.insert(flags.begin(), ZELTO_BRIEFING_BUNDLE);
  auto child = ChildProcess::spawn(node, flags);
  if (!child) return "spawn: " + child.error();
  auto finished = (*child)->communicate(std::move(input));
  if (!finished) return "wait: " + finished.error();
  return finished->status.success() ? finished->out : "failed: " + finished->err;
}

TEST(BriefingInput, TheScriptAnswersWhatTheToolSendsAsItAnswersTheWholeView) {
  auto node = find_node_binary(NodeLookup::from_environment());
  if (!node) GTEST_SKIP() << node.error();
  // The script inherits TZ from this process, so each round groups the same instants by the days
  // of another zone.
  for (const char* zone : {"Europe/Berlin", "America/New_York"}) {
    ovik_kl::js::testing::LocalZone local(zone);
    const ServedView view = ovik_kl::d2::testing::briefing_input_view();
    const std::string whole = ovik_kl::js::compact_json_text(ovik_kl::d2::served_view_json(view));
    const std::string sent = briefing_view_text(view);
    // Shows that the reduced text really leaves something out; otherwise the comparison below
    // would prove little.
    EXPECT_LT(sent.size(), whole.size() / 2);
    // 15:00 UTC on 3 March is 16:00 in Berlin and 10:00 in New York, and the ready instant is
    // 09:20 and 03:20, so both fall on the same local day in either zone.
    const std::string now = std::to_string(at_utc("2026-03-03T15:00:00Z"));
    const std::string ready = std::to_string(at_utc("2026-03-03T08:20:00Z"));
    // Once with the time alone and once with the split and the owners, since the optional flags
    // change what the script works out.
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"--now-ms", now}, {"--now-ms", now, "--ready-at", ready, "--owners", R"(["me"])"}}) {
      const std::string answer = script_answer(*node, flags, sent);
      // Equality alone would also hold for two identical failure texts; the strings looked for
      // below show that the script gave a real answer.
      EXPECT_EQ(answer, script_answer(*node, flags, whole)) << zone << " " << flags.size();
      // The view gives the stack something of every kind to show.
      for (const char* shown : {"Harbor rollout", "Budget 2026", "Jo Park", "Untitled project", "Budget mail",
                                "Labelled by a claim", "Quiet Harbor", "Multi A", "Solo Label", "Selfy",
                                R"("shownAbove":{"count":1,)", R"("ask":{"title":"Review my CV","type":"recruiting"})",
                                R"("type":"quiet")",
                                R"("title":"Send the deck")", R"("overdue":true)", "We ship on Friday."}) {
        EXPECT_NE(answer.find(shown), std::string::npos) << zone << " " << shown << "\n" << answer;
      }
    }
  }
}

TEST_F(BriefingHost, WithoutOwnersOrBeforeTheBriefingTimeTheirArgumentsAreLeftOut) {
  const std::int64_t now = at_utc("2026-06-01T05:59:00Z");  // 07:59 in Berlin
  ASSERT_TRUE(run({.now_ms = now}, system_for(printing("[]")), briefing_view({briefing_identity("jo", {"jo@x.com"})})));
  // One minute before the default 08:00 the split is not ready, and "jo" is neither flagged nor
  // matched by an owner address, so two arguments remain.
  EXPECT_EQ(flags(), (std::vector<std::string>{"--now-ms", std::to_string(now)}));
  // Without --json the same answer, indented.
  EXPECT_EQ(out_, fmt::format("{{\n  \"date\": \"2026-06-01\",\n  \"readyAt\": null,\n  \"ownerSlugs\": [],\n"
                              "  \"days\": [],\n  \"selectionRule\": \"{}\"\n}}\n",
                              kExpectedRule));
}

TEST_F(BriefingHost, ReadyAtAndTheDayFollowTheScheduleInTheLocalZone) {
  // On 29 March 2026 Berlin skips from 02:00 to 03:00, so 02:30 does not exist; the expected 01:30
  // UTC reads 03:30 on the clock there. On 25 October 02:30 comes twice, and the first one, 00:30
  // UTC, is expected. In the 23:30 row it is already 10 July in Berlin, and that day's briefing is
  // still 23 hours away, hence null.
  const struct {
    const char* schedule_days;
    const char* schedule_time;
    const char* now;
    const char* date;
    const char* ready_at;  // nullptr: no split passed, readyAt null
  } cases[] = {
      {nullptr, nullptr, "2026-06-01T05:59:00Z", "2026-06-01", nullptr},                      // Monday 07:59
      {nullptr, nullptr, "2026-06-01T06:00:00Z", "2026-06-01", "2026-06-01T06:00:00+00:00"},  // 08:00
      {nullptr, nullptr, "2026-06-06T10:00:00Z", "2026-06-06", nullptr},                      // Saturday
      {"weekdays", "08:00", "2026-06-01T06:00:00.001Z", "2026-06-01", "2026-06-01T06:00:00+00:00"},
      {"weekends", "09:15", "2026-06-06T08:00:00Z", "2026-06-06", "2026-06-06T07:15:00+00:00"},
      {"every-day", "02:30", "2026-03-29T02:00:00Z", "2026-03-29", "2026-03-29T01:30:00+00:00"},  // gap
      {"every-day", "02:30", "2026-10-25T02:00:00Z", "2026-10-25", "2026-10-25T00:30:00+00:00"},  // fold
      {"every-day", "23:30", "2025-07-09T22:30:00Z", "2025-07-10", nullptr},  // 00:30 local, UTC's day before
      {"weekdays", "8:00", "2026-06-01T06:30:00Z", "2026-06-01", "2026-06-01T06:00:00+00:00"},  // unusable
  };
  for (const auto& c : cases) {
    // Clears the schedule left by the row before, so the rows without one test the default of
    // weekdays at 08:00.
    std::filesystem::remove_all(state_db_.parent_path());
    if (c.schedule_days != nullptr) store_schedule(c.schedule_days, c.schedule_time);
    const std::int64_t now = at_utc(c.now);
    ASSERT_TRUE(run({.now_ms = now, .json = true}, system_for(printing("[]")))) << c.now;
    const std::string ready_at = c.ready_at ? fmt::format("\"{}\"", c.ready_at) : "null";
    EXPECT_EQ(out_, briefing_answer(c.date, ready_at, "[]", "[]")) << c.now;
    std::vector<std::string> expected{"--now-ms", std::to_string(now)};
    if (c.ready_at) {
      expected.emplace_back("--ready-at");
      // The date and time take 19 characters and "+00:00" the six after them, so the replacement
      // gives the form with "Z" that the parser is used with here. It works because no `ready_at`
      // in the table has milliseconds, which would begin at the same place.
      expected.push_back(std::to_string(at_utc(std::string(c.ready_at).replace(19, 6, "Z").c_str())));
    }
    EXPECT_EQ(flags(), expected) << c.now;
  }
}

TEST_F(BriefingHost, WithADateOnlyThatDaysEntriesAreKeptAndReadyAtOnlyForToday) {
  // For 2026-05-29 two entries qualify: the typed day and the last one, which has no "type" but
  // does have the key. The bare string, the "day" that is text and the numeric key 29 are dropped.
  // The quiet stretch from 30 to 31 May has no "day", so asking for 2026-05-30 gives an empty
  // list.
  const std::string stack =
      R"([{"type":"day","day":{"key":"2026-06-01","isToday":true}},{"type":"quiet","from":"2026-05-30",)"
      R"("to":"2026-05-31","days":2},{"type":"day","day":{"key":"2026-05-29"}},"2026-05-29",)"
      R"({"day":"2026-05-29"},{"day":{"key":29}},{"day":{"key":"2026-05-29","n":2}}])";
  // 09:00 on a Monday in Berlin, so the split is ready in every row; the null in the later rows
  // comes from the date not being today.
  const std::int64_t now = at_utc("2026-06-01T07:00:00Z");
  const struct {
    std::optional<std::string> date;
    std::string ready_at;
    std::string days;
  } cases[] = {
      {std::nullopt, R"("2026-06-01T06:00:00+00:00")", stack},
      {"2026-06-01", R"("2026-06-01T06:00:00+00:00")", R"([{"type":"day","day":{"key":"2026-06-01","isToday":true}}])"},
      {"2026-05-29", "null", R"([{"type":"day","day":{"key":"2026-05-29"}},{"day":{"key":"2026-05-29","n":2}}])"},
      {"2026-05-30", "null", "[]"},
      {"2026-06-02", "null", "[]"},
  };
  for (const auto& c : cases) {
    // The script prints the same stack each time, so any difference in "days" is the tool's own
    // filtering.
    ASSERT_TRUE(run({.date = c.date, .now_ms = now, .json = true}, system_for(printing(stack))));
    EXPECT_EQ(out_, briefing_answer(c.date.value_or("2026-06-01"), c.ready_at, "[]", c.days));
  }
}

TEST_F(BriefingHost, TheScriptsOutputIsOneJsonValueWhateverItsKind) {
  // A Saturday, which has no briefing on the default schedule, so "readyAt" is null in every
  // answer.
  const std::int64_t now = at_utc("2026-06-06T10:00:00Z");
  // White space around the value is accepted and the member order "b", "a" is kept. An object is
  // passed through without a date but becomes an empty list with one. The last row starts with a
  // byte that is not valid UTF-8; its empty `days` marks an expected failure.
  const struct {
    std::string printed;
    std::optional<std::string> date;
    std::string days;
  } cases[] = {
      {"{}", std::nullopt, "{}"},
      {"{}", "2026-06-06", "[]"},
      {"  \n[1,{\"b\":2,\"a\":1}]\n\n", std::nullopt, R"([1,{"b":2,"a":1}])"},
      {"\xff\"x\"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto done = run({.date = c.date, .now_ms = now, .json = true}, system_for(printing(c.printed)));
    if (c.days.empty()) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().starts_with("headless output parse: ")) << done.error();
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(out_, briefing_answer("2026-06-06", "null", "[]", c.days));
  }
}

TEST_F(BriefingHost, FailuresOfTheScriptAreTheCommandsAndLeaveNoScriptFileBehind) {
  const std::int64_t now = at_utc("2026-06-01T05:00:00Z");
  // Standard error is passed on with its blank lines and trailing spaces, and a script killed by a
  // signal is reported like one that exits non-zero. Octal 377 is not valid UTF-8 and appears as
  // the replacement character. The last three bodies exit with 0 but print two values, nothing, or
  // plain text.
  const struct {
    std::string body;
    std::string error;  // a prefix when it ends with "…"
  } cases[] = {
      {"cat >/dev/null; printf 'boom\\n' >&2; exit 3", "briefing-headless.mjs exited non-zero: boom\n"},
      {"printf '  two\\n\\n  lines  \\n' >&2; kill -KILL $$",
       "briefing-headless.mjs exited non-zero:   two\n\n  lines  \n"},
      {"printf 'bad \\377 byte' >&2; exit 1", "briefing-headless.mjs exited non-zero: bad \xEF\xBF\xBD byte"},
      {"cat >/dev/null; printf '[] []'", "headless output parse: …"},
      {"cat >/dev/null", "headless output parse: …"},
      {"cat >/dev/null; printf 'log line'", "headless output parse: …"},
  };
  for (const auto& c : cases) {
    auto done = run({.now_ms = now}, system_for(stub(c.body)));
    ASSERT_FALSE(done) << c.body;
    if (c.error.ends_with("…")) {
      // The mark "…" is three bytes in UTF-8, so three come off to leave the prefix. The next
      // check asks for some parser text after it, whose wording is left open.
      EXPECT_TRUE(done.error().starts_with(c.error.substr(0, c.error.size() - 3))) << done.error();
      EXPECT_GT(done.error().size(), c.error.size() - 3) << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error);
    }
    // The file must be gone after each kind of failure, not just after a good run.
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.body;
  }
  EXPECT_EQ(out_, "");
}

TEST_F(BriefingHost, AScriptThatWritesAMegabyteBeforeReadingFinishes) {
  // A pipe holds far less than a megabyte, by default 64 KiB on Linux. If the command sent all its
  // input before reading any output, both sides would wait for each other forever. The spaces are
  // harmless to the JSON reader, being white space before the value.
  const auto node = stub("head -c 1048576 /dev/zero | tr '\\0' ' '\ncat > \"$seen/stdin\"\nprintf '[]'");
  ServedView view;  // more than a megabyte of script input
  // 8000 identities bring the input above a megabyte as well, so both directions overflow their
  // pipes; the size check below confirms it.
  for (int i = 0; i < 8000; ++i)
    view.identities.push_back(briefing_identity("person-" + std::to_string(i), {"p@x.com"}));
  ASSERT_TRUE(run({.now_ms = at_utc("2026-06-06T10:00:00Z"), .json = true}, system_for(node), view));
  EXPECT_EQ(out_, briefing_answer("2026-06-06", "null", "[]", "[]"));
  // Sent in pieces, it is the whole text.
  EXPECT_GT(seen("stdin").size(), 1u << 20);
  EXPECT_EQ(seen("stdin"), ovik_kl::d2::briefing_input_json_text(view));
  EXPECT_EQ(json::parse(seen("stdin")).at("identities").as_array().size(), 8000u);
}

TEST_F(BriefingHost, AnInterruptKillsTheScriptAndRemovesItsFile) {
  // The marker appears after the recording is done, so the test knows the script is running.
  // `exec` puts sleep in the shell's own process, so killing the child ends it and leaves no
  // grandchild holding the pipes open.
  const auto node = stub("touch \"$seen/started\"\nexec sleep 600");
  asio::io_context io;
  testing::CapturedOutput output;
  asio::cancellation_signal cancel;
  std::exception_ptr fault;
  bool finished = false;
  BriefingViewReader reader = []() -> asio::awaitable<std::expected<ServedView, std::string>> {
    co_return ServedView{};
  };
  // Spawned by hand because the fixture's `run` waits for the end and offers no way to cancel. The
  // slot is bound to the completion handler, which is how the signal reaches the coroutine.
  asio::co_spawn(
      io, run_briefing({.now_ms = 0}, reader, state_db_, output, pool_, system_for(node)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, std::expected<void, std::string>) {
        fault = error;
        finished = true;
      }));
  // The loop needs its own thread, since this one has to watch for the marker while the command
  // waits.
  std::thread runner([&] { io.run(); });
  // An upper limit for a slow machine; normally the loop ends as soon as the marker exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(seen_ / "started") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(seen_ / "started"));
  // The script file stays in place while the child runs, so its absence at the end is the result
  // of the cancelled run.
  EXPECT_EQ(leftovers().size(), 1u);
  // Posted to the loop instead of emitted here because a cancellation signal is not thread-safe
  // and must be used where the coroutine runs.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // After the join the handler has run, so `finished`, `fault` and the output can be read without
  // a lock.
  runner.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(fault);
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(output.out_text(), "");
}

TEST_F(BriefingHost, AStoreThatDoesNotOpenIsAWarningAndNoSplit) {
  // A regular file stands where the database's folder should be, so neither the folder nor the
  // database can be created.
  write_file((dir_.path() / "not-a-folder").string(), "x");
  state_db_ = dir_.path() / "not-a-folder" / "zelto-state.db";
  const std::string log_path = (dir_.path() / "log").string();
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  // The logger for this target may be shared by the whole process, so the sink is added for this
  // run alone.
  auto logger = ovik_kl::tracing_logger(kBriefingLogTarget);
  auto sink = std::make_shared<CliLogSink>(LogLevel::info, log_fd);
  logger->sinks().push_back(sink);
  auto done = run({.now_ms = at_utc("2026-06-01T07:00:00Z"), .json = true}, system_for(printing("[]")));
  // Must come before the descriptor is closed: a sink left in the logger would later write to a
  // closed or reused descriptor.
  std::erase(logger->sinks(), sink);
  ::close(log_fd);
  ASSERT_TRUE(done) << done.error();
  // 09:00 on a Monday is past the default briefing time, so null here comes from the failed
  // opening and not from the schedule. The run itself still succeeds.
  EXPECT_EQ(out_, briefing_answer("2026-06-01", "null", "[]", "[]"));
  EXPECT_EQ(flags(), (std::vector<std::string>{"--now-ms", std::to_string(at_utc("2026-06-01T07:00:00Z"))}));
  const std::vector<std::string> lines = briefing_lines(read_file(log_path));
  // Exactly one line: the failure is reported once, and nothing else is logged at this level.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warn briefing: schedule store open failed (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); no briefing-time split")) << lines[0];
}

TEST_F(BriefingHost, FindingNodeNeverRunsOneFromTheWorkingFolder) {
  // A node in the working folder that would leave a mark if it ran.
  const std::filesystem::path work = dir_.path() / "work";
  std::filesystem::create_directories(work / "bin");
  write_file((work / "node").string(), fmt::format("#!/bin/sh\ntouch '{}'\nprintf '[]'\n", (seen_ / "ran").string()));
  std::filesystem::permissions(work / "node", std::filesystem::perms::owner_all);
  std::filesystem::copy_file(work / "node", work / "bin" / "node");
  struct WorkingFolder {
    // `previous` is initialised before the constructor's body runs, so it holds the old folder.
    // The destructor goes back there even when an assertion leaves the test early.
    explicit WorkingFolder(const std::filesystem::path& path) { std::filesystem::current_path(path); }
    ~WorkingFolder() { std::filesystem::current_path(previous); }
    std::filesystem::path previous = std::filesystem::current_path();
  } in_work(work);
  // An empty entry, whether alone, leading or trailing, traditionally means the working folder,
  // and "bin" and "./bin" resolve against it. All of them have to be skipped although a runnable
  // node lies in each place.
  for (const char* path : {":/nonexistent", "", ":", "bin", "./bin:/nonexistent", "/nonexistent:"}) {
    BriefingSystem system = system_for("/unused");
    // Clearing `node_bin` is what makes the lookup search `path`; the "/unused" given above is
    // dropped.
    system.node = {.node_bin = std::nullopt, .path = path};
    auto done = run({.now_ms = 0}, system);
    ASSERT_FALSE(done) << path;
    EXPECT_EQ(done.error(),
              "node not found; install Node.js 22+ to run zelto briefing and ensure it is on PATH, or set "
              "ZELTO_NODE_BIN to the full path of the node binary")
        << path;
  }
  EXPECT_FALSE(std::filesystem::exists(seen_ / "ran"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(FindNodeBinary, TakesTheFirstExecutableRegularFileOnPath) {
  TempDir dir;
  for (const char* folder : {"a", "b", "c", "d", "e"}) std::filesystem::create_directory(dir.path() / folder);
  std::filesystem::create_directory(dir.path() / "b" / "node");     // a folder
  write_file((dir.path() / "c" / "node").string(), "#!/bin/sh\n");  // not executable
  write_file((dir.path() / "d" / "node").string(), "#!/bin/sh\n");
  std::filesystem::permissions(dir.path() / "d" / "node", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(dir.path() / "d" / "node", dir.path() / "e" / "node");
  const std::string root = dir.path().string();
  // "a" has no node, the one in "b" is a folder and the one in "c" is not executable, so the
  // search ends at "d" and does not get to "e".
  auto found = find_node_binary({.node_bin = std::nullopt, .path = fmt::format("{0}/a:{0}/b:{0}/c:{0}/d:{0}/e", root)});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "d" / "node");
  // A link to an executable file counts, and the result is the path of the link itself, not of its
  // target in "d".
  auto linked = find_node_binary({.node_bin = std::nullopt, .path = fmt::format("{0}/c:{0}/e:{0}/d", root)});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, dir.path() / "e" / "node");
}

TEST_F(BriefingHost, AnExplicitNodeIsCheckedForExistenceOnlyAndPathIsThenNotSearched) {
  // An empty value still counts as set, so it fails with its own message instead of falling back
  // to `path`.
  for (const char* value : {"/nonexistent", ""}) {
    BriefingSystem system = system_for(value);
    system.node.path = "/usr/bin:/bin:/usr/local/bin";
    auto done = run({.now_ms = 0}, system);
    ASSERT_FALSE(done) << value;
    EXPECT_EQ(done.error(), fmt::format("ZELTO_NODE_BIN is set to \"{}\" but that path does not exist; install Node.js "
                                        "22+ or correct the variable",
                                        value));
  }
  // The value is quoted as JSON, so its quotes and its tab arrive escaped in the message.
  EXPECT_EQ(find_node_binary({.node_bin = "/tmp/a \"quoted\"\tname", .path = ""}).error(),
            "ZELTO_NODE_BIN is set to \"/tmp/a \\\"quoted\\\"\\tname\" but that path does not exist; install Node.js "
            "22+ or correct the variable");
  // A folder exists, so it is taken, and the start fails.
  auto folder = run({.now_ms = 0}, system_for(dir_.path()));
  // The lookup accepts a folder because it asks only whether the path exists; the error comes from
  // starting it, and the script file is removed on that path too.
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("node spawn failed: ")) << folder.error();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(BriefingOwnerSlugs, UserIdentitiesFirstElseTheOwnersAddressAmongTheHandles) {
  // "a" has the owner's address but no flag. As soon as flagged identities exist the address is
  // not used, so "a" stays out, and "me" and "b" are taken without any handles.
  const ServedView users = briefing_view(
      {briefing_identity("a", {"me@x.com"}), briefing_identity("me", {}, true), briefing_identity("b", {}, true)});
  EXPECT_EQ(briefing_owner_slugs(users, "me@x.com"), (std::vector<std::string>{"me", "b"}));
  EXPECT_EQ(briefing_owner_slugs(users, std::nullopt), (std::vector<std::string>{"me", "b"}));

  const ServedView handles =
      briefing_view({briefing_identity("work", {"other@x.com", " ME@x.com "}), briefing_identity("jo", {"jo@x.com"}),
                     briefing_identity("home", {"me@x.com"})});
  EXPECT_EQ(briefing_owner_slugs(handles, "  Me@X.COM "), (std::vector<std::string>{"work", "home"}));
  EXPECT_EQ(briefing_owner_slugs(handles, "\tme@x.com\n"), (std::vector<std::string>{"work", "home"}));
  EXPECT_EQ(briefing_owner_slugs(handles, "nobody@x.com"), std::vector<std::string>{});
  EXPECT_EQ(briefing_owner_slugs(handles, "   "), std::vector<std::string>{});
  EXPECT_EQ(briefing_owner_slugs(handles, ""), std::vector<std::string>{});
  EXPECT_EQ(briefing_owner_slugs(handles, std::nullopt), std::vector<std::string>{});
  // Lower-casing goes beyond ASCII: "Ä" has to become "ä" for this match.
  EXPECT_TRUE(identity_has_handle(briefing_identity("x", {" ÄB@x.com"}), "äb@x.com"));
}

TEST_F(BriefingHost, AnOwnersAddressReachesTheScriptOnlyWhenItMatches) {
  const ServedView view = briefing_view({briefing_identity("me", {"me@x.com"}), briefing_identity("jo", {"jo@x.com"})});
  // Instant 0 is 01:00 on Thursday 1 January 1970 in Berlin, before the default briefing time, so
  // the answer has a date but no "readyAt".
  ASSERT_TRUE(run({.now_ms = 0, .owner_email = "  Me@X.COM ", .json = true}, system_for(printing("[]")), view));
  EXPECT_EQ(out_, briefing_answer("1970-01-01", "null", R"(["me"])", "[]"));
  EXPECT_EQ(argv().back(), R"(["me"])");
  ASSERT_TRUE(run({.now_ms = 0, .owner_email = " ", .json = true}, system_for(printing("[]")), view));
  EXPECT_EQ(out_, briefing_answer("1970-01-01", "null", "[]", "[]"));
  // The script's path, "--now-ms" and its value: a blank address matches nobody, so no owners are
  // passed.
  EXPECT_EQ(argv().size(), 3u);
}

TEST_F(BriefingHost, TheEmbeddedScriptRunsUnderTheRealNode) {
  auto node = find_node_binary(NodeLookup::from_environment());
  if (!node) GTEST_SKIP() << node.error();
  BriefingSystem system = system_for(*node);
  const std::int64_t now = at_utc("2026-06-01T07:00:00Z");
  ASSERT_TRUE(run({.now_ms = now, .json = true}, system, briefing_view({briefing_identity("me", {}, true)})));
  // The briefing is ready, so the script splits today into "before" and "after"; with nothing but
  // the owner in the view, both parts are this same empty section.
  const std::string empty = R"({"articles":[],"touched":[],"commitments":[],"people":[]})";
  // The ready instant appears in two forms: the tool's own "readyAt" is RFC 3339 text, while the
  // script's is the number of milliseconds it got as an argument.
  EXPECT_EQ(out_,
            briefing_answer(
                "2026-06-01", R"("2026-06-01T06:00:00+00:00")", R"(["me"])",
                fmt::format(R"([{{"type":"day","day":{{"key":"2026-06-01","isToday":true,"readyAt":{},"after":{},)"
                            R"("before":{},"dueToday":[],"overdue":[]}}}}])",
                            at_utc("2026-06-01T06:00:00Z"), empty, empty)));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelto::cli
