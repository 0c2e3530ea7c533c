// The pieces of the owner acts' answers that need no engine: which backfill run belongs
// to a `track`, how long its attempts wait (on a clock of the test's own), what the
// track answer prints, the merge summary line, the fold checks, and the acts `track` and
// `contacts` build from their arguments.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/commands/owner_acts.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/bin/zelto/commands/track_answer.hpp"
#include "connectors/runner/platform/clock.hpp"

namespace zelto::cli {
namespace {

namespace d2 = ovik_kl::d2;

using KnownRuns = std::set<std::string, std::less<>>;

// Every run built here has the same start and end time, so a test that needs one run to be newer
// than another has to express it through the id and the place in the list, not through the times.
d2::SurfaceProjectBackfillRun track_test_run(std::string id, std::string slug, boost::json::array tiers = {},
                                             std::optional<std::string> error = std::nullopt) {
  d2::SurfaceProjectBackfillRun run;
  run.id = std::move(id);
  run.project_slug = std::move(slug);
  run.trigger = "track-project";
  run.started_at = "2024-01-15T10:00:00.000Z";
  run.ended_at = "2024-01-15T10:00:01.000Z";
  run.tiers = std::move(tiers);
  run.error = std::move(error);
  return run;
}

// Claims and linked items are given apart because the fact count of a program is their sum, and
// the status decides whether it counts as served.
d2::SurfaceProject track_test_program(std::string slug, std::string label, std::string status,
                                      std::uint64_t claims, std::uint64_t linked) {
  d2::SurfaceProject project;
  project.slug = std::move(slug);
  project.label = std::move(label);
  project.status = std::move(status);
  project.claim_count = claims;
  project.linked_count = linked;
  return project;
}

// Case matters in the slug: `Alpha` and `alpha` are two programs. Known runs are skipped, not
// treated as a stop, so with alpha:3 known the answer falls back to alpha:2, which is still new to
// the caller.
TEST(TrackAnswer, TheRunOfATrackIsTheNewestUnknownRunOfExactlyThatSlug) {
  const std::vector<d2::SurfaceProjectBackfillRun> runs{
      track_test_run("d2:backfill-run:alpha:1", "alpha"), track_test_run("d2:backfill-run:beta:1", "beta"),
      track_test_run("d2:backfill-run:alpha:2", "alpha"), track_test_run("d2:backfill-run:alpha:3", "alpha"),
      track_test_run("d2:backfill-run:Alpha:1", "Alpha")};
  struct Case {
    std::string slug;
    KnownRuns known;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases{
      {"alpha", {"d2:backfill-run:alpha:1"}, "d2:backfill-run:alpha:3"},
      {"alpha", {"d2:backfill-run:alpha:1", "d2:backfill-run:alpha:3"}, "d2:backfill-run:alpha:2"},
      {"alpha", {"d2:backfill-run:alpha:1", "d2:backfill-run:alpha:2", "d2:backfill-run:alpha:3"}, std::nullopt},
      {"Alpha", {}, "d2:backfill-run:Alpha:1"},
      {"gamma", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const d2::SurfaceProjectBackfillRun* run = find_track_run(runs, c.slug, c.known);
    // The id is compared instead of the pointer, with null mapped to an empty optional, so "no
    // run" can stand in the table like any other answer.
    EXPECT_EQ(run ? std::optional<std::string>(run->id) : std::nullopt, c.found) << c.slug;
  }
}

// The two sets follow different rules. Run r2 is known although its program is untracked, so it
// can never be taken for the result of a later `track`. Among the programs only the tracked one is
// kept: neither `untracked` nor `proposed` counts as served.
TEST(TrackAnswer, TheSnapshotKnowsEveryRunAndOnlyTheServedPrograms) {
  ovik_kl::engine::ProgramRuns served;
  served.backfill_runs = {track_test_run("r1", "alpha"), track_test_run("r2", "gone")};
  served.programs = {track_test_program("alpha", "Alpha", "tracked", 0, 0),
                     track_test_program("gone", "Gone", "untracked", 0, 0),
                     track_test_program("maybe", "Maybe", "proposed", 0, 0)};
  const TrackSnapshot snapshot = track_snapshot(served);
  EXPECT_EQ(snapshot.known_runs, (KnownRuns{"r1", "r2"}));
  EXPECT_EQ(snapshot.known_programs, (KnownRuns{"alpha"}));
}

TEST(TrackAnswer, TheTextReportShowsTheRunItsTiersAndAStopOnlyWithAnErrorText) {
  // Four tiers, three of them malformed in some way. A count that is missing, negative, fractional
  // or a string reads as 0, while valid counts beside it survive: the second tier keeps truncated
  // 4 and calls 7. A null rule prints blank, an object rule prints as its JSON, and an entry that
  // is no object still gets a row of zeros. `input_tokens` has no column.
  const boost::json::array tiers = boost::json::parse(
                                       R"([{"rule":"name-match/v1","candidates":3,"linked":2,"declined":1,)"
                                       R"("outranked":0,"failed":0,"model_calls":0,"input_tokens":9},)"
                                       R"({"rule":null,"candidates":-1,"linked":1.5,"declined":"2","truncated":4,)"
                                       R"("model_calls":7},{"rule":{"a":1}},"not a tier"])")
                                       .as_array();
  struct Case {
    std::string label;
    std::optional<d2::SurfaceProjectBackfillRun> run;
    std::string out;
  };
  // The rule column is as wide as `name-match/v1` plus two blanks, 15 characters, and rows with a
  // blank rule are padded to the same width. An empty error text is treated like no error, so only
  // the last case gets the line about the stop.
  const std::vector<Case> cases{
      {"no run", std::nullopt,
       "no retroactive search for alpha has landed: a program already on file starts none, and one queued behind "
       "mail that is still arriving runs with that pass\n"},
      {"tiers", track_test_run("d2:backfill-run:alpha:1", "alpha", tiers),
       "\n"
       "d2:backfill-run:alpha:1 (track-project)\n"
       "rule           candidates  linked  declined  outranked  failed  truncated  calls\n"
       "name-match/v1  3           2       1         0          0       0          0\n"
       "               0           0       0         0          0       4          7\n"
       "{\"a\":1}        0           0       0         0          0       0          0\n"
       "               0           0       0         0          0       0          0\n"},
      {"no tiers and an empty error", track_test_run("d2:backfill-run:alpha:1", "alpha", {}, ""),
       "\nd2:backfill-run:alpha:1 (track-project)\nno tier ran\n"},
      {"stopped", track_test_run("d2:backfill-run:alpha:1", "alpha", {}, "Error: the model is down"),
       "\nd2:backfill-run:alpha:1 (track-project)\nno tier ran\nthe search stopped: Error: the model is down\n"},
  };
  for (const Case& c : cases) {
    testing::CapturedOutput output;
    // The optional is turned into a pointer, where null stands for "no run has landed".
    print_track_search(output, "alpha", c.run ? &*c.run : nullptr, 200);
    EXPECT_EQ(output.out_text(), c.out) << c.label;
  }
}

// Two kinds of absence are written differently. A missing run is an explicit `"backfillRun":null`,
// so a reader always finds the key, while an act without a result and a run without an error leave
// their keys out.
TEST(TrackAnswer, TheJsonAnswerCarriesTheSlugTheActAndTheRunOrNull) {
  ActAnswer act{"track-project", "i-1", boost::json::object{{"slug", "alpha"}}};
  testing::CapturedOutput none;
  print_track_answer(none, "alpha", act, nullptr);
  EXPECT_EQ(none.out_text(),
            R"({"slug":"alpha","act":{"action":"track-project","intent_id":"i-1","result":{"slug":"alpha"}},)"
            R"("backfillRun":null})"
            "\n");

  const d2::SurfaceProjectBackfillRun run = track_test_run("r1", "alpha");
  testing::CapturedOutput found;
  print_track_answer(found, "alpha", ActAnswer{"track-project", "i-1", std::nullopt}, &run);
  EXPECT_EQ(found.out_text(),
            R"({"slug":"alpha","act":{"action":"track-project","intent_id":"i-1"},"backfillRun":{"id":"r1",)"
            R"("project_slug":"alpha","trigger":"track-project","started_at":"2024-01-15T10:00:00.000Z",)"
            R"("ended_at":"2024-01-15T10:00:01.000Z","tiers":[]}})"
            "\n");
}

// Epoch milliseconds that move only when the attempts sleep, by `step` per sleep.
class TrackTestClock final : public runner::Clock {
 public:
  // A negative step, the default, moves the clock by exactly the time asked for. Any other value
  // replaces it: with 3000, a pause of 500 ms moves the clock by 3 s, as on a machine that was
  // held up.
  explicit TrackTestClock(std::int64_t step = -1) : step_(step) {}
  std::int64_t now_ms() const override { return now_; }
  // Finishes without waiting, so a ten-second wait costs no real time. The interface declares
  // `sleep` const, which is why the record of sleeps and the current time are mutable.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    sleeps.push_back(duration);
    now_ += step_ < 0 ? duration.count() : step_;
    co_return;
  }
  mutable std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::int64_t step_;
  mutable std::int64_t now_ = 1'700'000'000'000;
};

// The probes of the attempts, scripted: the phase is idle until attempt `busy_at`, and
// the view holds the runs of `runs_at` from the given attempt on (1-based).
struct TrackTestProbe {
  // 0 means never busy: the read count is raised before it is compared, so the first read is
  // number 1.
  int busy_at = 0;
  // The number is the first view read that shows the run. Every later read shows it as well, in
  // the order of this list.
  std::vector<std::pair<int, d2::SurfaceProjectBackfillRun>> runs_at;
  std::optional<std::string> health_failure;
  int health_reads = 0;
  int view_reads = 0;

  // Both lambdas hold `this`, so the scripted probe has to outlive the `TrackSearchProbe` it hands
  // out and must not be moved while that is in use. The counters rise before anything else
  // happens, so a failed health read is counted too.
  TrackSearchProbe probe() {
    TrackSearchProbe probe;
    probe.follow_up_idle = [this]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
      ++health_reads;
      if (health_failure) co_return std::unexpected(*health_failure);
      // Busy for that one read only. A wait that missed it would see an idle phase again and go
      // on, which the read counts of the tests would show.
      co_return health_reads != busy_at;
    };
    probe.backfill_runs =
        [this]() -> boost::asio::awaitable<std::expected<std::vector<d2::SurfaceProjectBackfillRun>, std::string>> {
      ++view_reads;
      std::vector<d2::SurfaceProjectBackfillRun> runs;
      for (const auto& [from, run] : runs_at) {
        if (view_reads >= from) runs.push_back(run);
      }
      co_return runs;
    };
    return probe;
  }
};

// Runs the wait to its end on an event loop of its own and returns its answer. The coroutine
// captures this function's locals by reference, which holds because `io.run()` returns before they
// go out of scope.
std::expected<void, std::string> track_test_wait(TrackTestProbe& scripted, const runner::Clock& clock,
                                                 const KnownRuns& known = {}) {
  boost::asio::io_context io;
  // Stays empty unless the coroutine gets past its last await. A wait left suspended with nothing
  // pending, or one ended by an exception, which `detached` drops, therefore shows up as the
  // fallback error below.
  std::optional<std::expected<void, std::string>> answer;
  const TrackSearchProbe probe = scripted.probe();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto waiting = await_track_search(probe, "alpha", known, clock);
        answer = co_await std::move(waiting);
      },
      boost::asio::detached);
  io.run();
  return answer.value_or(std::unexpected(std::string("the wait did not end")));
}

TEST(TrackAnswer, WhileThePhaseStaysIdleAndNoRunLandsTheAttemptsStopAtTheDeadline) {
  TrackTestProbe scripted;
  TrackTestClock clock;
  // Running out of time is not a failure: the wait returns success, and the caller finds out by
  // looking for the run.
  ASSERT_TRUE(track_test_wait(scripted, clock).has_value());
  // Attempts at 0, 500, ..., 10 000 ms: 21, with 20 pauses of 500 ms between them.
  EXPECT_EQ(scripted.health_reads, 21);
  EXPECT_EQ(scripted.view_reads, 21);
  // No pause follows the last attempt, so there is one sleep fewer than there are reads.
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(500)));
}

TEST(TrackAnswer, TheDeadlineIsSetOnceWhenTheAttemptsBegin) {
  // A clock that leaps 3 s per pause: attempts at 0, 3, 6, 9 and 12 s.
  TrackTestProbe scripted;
  // The leaps tell a clock deadline from a count of attempts: counting would still make 21. A
  // deadline renewed at each pause would never be reached, as 3 s is always less than the 10 s
  // allowed.
  TrackTestClock clock(3000);
  ASSERT_TRUE(track_test_wait(scripted, clock).has_value());
  // At 9 s the deadline has not passed, so one more pause follows and the attempt at 12 s is still
  // made. The deadline is looked at after an attempt, not before it, so a late wake-up still gets
  // a last look.
  EXPECT_EQ(scripted.health_reads, 5);
  EXPECT_EQ(clock.sleeps.size(), 4u);
}

TEST(TrackAnswer, TheAttemptsEndAsSoonAsTheWorkBeginsOrTheNewRunShows) {
  // Within an attempt health is read before the view. An attempt that finds the phase busy ends
  // the wait without a view read, so busy at the fourth gives 4 health reads and 3 view reads. A
  // run that shows at the third gives 3 of each.
  struct Case {
    std::string label;
    int busy_at;
    std::vector<std::pair<int, d2::SurfaceProjectBackfillRun>> runs_at;
    int health_reads;
    int view_reads;
  };
  const std::vector<Case> cases{
      {"busy before the first attempt", 1, {}, 1, 0},
      {"busy at the fourth", 4, {}, 4, 3},
      {"the run shows at the third", 0, {{3, track_test_run("new", "alpha")}}, 3, 3},
      // An older run of the slug and a new run of another slug never end the wait.
      {"only a known run and another slug's",
       0,
       {{1, track_test_run("old", "alpha")}, {2, track_test_run("new", "beta")}, {6, track_test_run("new", "alpha")}},
       6,
       6},
  };
  for (const Case& c : cases) {
    TrackTestProbe scripted;
    scripted.busy_at = c.busy_at;
    scripted.runs_at = c.runs_at;
    TrackTestClock clock;
    // "old" is the one known id. In the last case the beta run has the id "new" as well, so an
    // unknown id alone does not end the wait: the slug has to match too, which happens from the
    // sixth view read on.
    ASSERT_TRUE(track_test_wait(scripted, clock, {"old"}).has_value()) << c.label;
    EXPECT_EQ(scripted.health_reads, c.health_reads) << c.label;
    EXPECT_EQ(scripted.view_reads, c.view_reads) << c.label;
    // The wait pauses between attempts only and returns at once when it has its answer.
    EXPECT_EQ(clock.sleeps.size(), static_cast<std::size_t>(c.health_reads - 1)) << c.label;
  }
}

TEST(TrackAnswer, AFailedHealthReadEndsTheWaitWithItsText) {
  TrackTestProbe scripted;
  scripted.health_failure = "engine: the engine is stopped";
  TrackTestClock clock;
  const std::expected<void, std::string> stopped = std::unexpected("engine: the engine is stopped");
  EXPECT_EQ(track_test_wait(scripted, clock), stopped);
  // The failure is returned as it stands, before the view is asked for.
  EXPECT_EQ(scripted.view_reads, 0);
}

// Several entries share the slug `k`. The untracked one (9 + 9) is passed over, the first tracked
// one gives 1 + 0 = 1 fact, and the second tracked one (5 + 5) is never reached.
TEST(TrackAnswer, TheMergeSummaryCountsTheFactsOfTheFirstServedProgram) {
  const std::vector<d2::SurfaceProject> projects{
      track_test_program("k", "Old K", "untracked", 9, 9), track_test_program("k", "K", "tracked", 1, 0),
      track_test_program("z", "Zero", "tracked", 0, 0), track_test_program("two", "Two", "tracked", 1, 1),
      track_test_program("k", "Second K", "tracked", 5, 5)};
  struct Case {
    std::string slug;
    std::optional<std::uint64_t> before;
    std::string line;
  };
  // The earlier count is shown only when it is given and differs: `two` has 1 + 1 = 2 facts, so
  // before 2 adds nothing and before 1 adds "(was 1)". Exactly 1 takes the singular, 0 the plural.
  // A slug that is not served has no label to show, so the line names the slug and ignores the
  // earlier count.
  const std::vector<Case> cases{
      {"k", 0, "K: 1 fact (was 0)"},
      {"k", 1, "K: 1 fact"},
      {"k", std::nullopt, "K: 1 fact"},
      {"z", std::nullopt, "Zero: 0 facts"},
      {"two", 2, "Two: 2 facts"},
      {"two", 1, "Two: 2 facts (was 1)"},
      {"gone", 3, "gone is no longer served; `zelto projects` lists what is"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_summary_text(projects, c.slug, c.before), c.line) << c.slug;
  EXPECT_EQ(program_fact_count(projects, "k"), 1u);
  // An empty optional keeps "not served" apart from a served program with 0 facts.
  EXPECT_EQ(program_fact_count(projects, "gone"), std::nullopt);
}

// One pass from left to right decides which fault is named when there are two. In a, a, k the
// repeated `a` comes up before `k`, while in a, k, a the program to keep comes up before the
// repeat.
TEST(TrackAnswer, TheFoldsAreCheckedInOrderAndTheFirstFaultIsNamed) {
  struct Case {
    std::vector<std::string> folds;
    std::expected<void, std::string> answer;
  };
  const std::vector<Case> cases{
      {{"a", "b"}, {}},
      {{"k"}, std::unexpected("merge: k is the program to keep")},
      {{"a", "b", "a"}, std::unexpected("merge: a is listed twice")},
      {{"a", "a", "k"}, std::unexpected("merge: a is listed twice")},
      {{"a", "k", "a"}, std::unexpected("merge: k is the program to keep")},
      // Exact texts: a case or a blank makes another program.
      {{"K", "a", "A", "a "}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_merge_folds("k", c.folds), c.answer) << c.folds.size();
}

TEST(TrackAnswer, TrackSendsAnEmptyAliasListAndContactsTrimTheRationale) {
  // An absent description is left out of the act, but the alias list is sent even when empty, so
  // its presence and its type are both checked.
  const ovik_kl::engine::Act track = track_act(Command::Track{"Alpha", std::nullopt});
  EXPECT_EQ(track.name(), "track-project");
  EXPECT_EQ(track.text_of("label"), "Alpha");
  EXPECT_EQ(track.find("description"), nullptr);
  const auto* aliases = track.find("aliases");
  ASSERT_NE(aliases, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(*aliases));
  EXPECT_TRUE(std::get<std::vector<std::string>>(*aliases).empty());
  // An empty description is passed on as it is. The rationale below is treated differently: there,
  // blank text counts as none.
  EXPECT_EQ(track_act(Command::Track{"Alpha", ""}).text_of("description"), "");

  struct Case {
    std::optional<std::string> rationale;
    std::optional<std::string> sent;
  };
  // Trimming takes the no-break space as white space along with tabs and line feeds, and text with
  // nothing left is not sent at all. Only the ends are trimmed: the two blanks inside "met at  the
  // fair" stay.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"\t\u00a0\n", std::nullopt},
      {"  met at  the fair ", "met at  the fair"},
  };
  for (const Case& c : cases) {
    const ovik_kl::engine::Act add = contacts_act(ContactsCommand{ContactsCommand::Add{"ann", c.rationale}});
    EXPECT_EQ(add.name(), "join-network");
    EXPECT_EQ(add.text_of("slug"), "ann");
    const auto sent = add.text_of("rationale");
    // The text found in the act is copied into a string so that it can be compared with the
    // expected optional, an absent rationale matching an empty one.
    EXPECT_EQ(sent ? std::optional<std::string>(*sent) : std::nullopt, c.sent) << c.rationale.value_or("(none)");
  }
  const ovik_kl::engine::Act remove = contacts_act(ContactsCommand{ContactsCommand::Remove{"ann"}});
  EXPECT_EQ(remove.name(), "leave-network");
  EXPECT_EQ(remove.text_of("slug"), "ann");
  EXPECT_EQ(remove.find("rationale"), nullptr);
}

}  // namespace
}  // namespace zelto::cli
