// The `sources` reading subcommands, the sync's live-run guard, the source refusals and
// the recorded source of `build` and `sync`, over a real SQLite state database in a temp
// folder, through the dispatch the way the run calls it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/account/account.hpp"
#include "app/src/bin/zelto/sources/lookback_days.hpp"
#include "app/src/bin/zelto/sources/recorded_source.hpp"
#include "app/src/bin/zelto/sources/sources.hpp"
#include "app/src/bin/zelto/sources/sources_print.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/source_state.hpp"
#include "connectors/runner/source_storage.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using runner::Outcome;
using runner::Reason;
using runner::RunFact;
using runner::SourceState;
using runner::Stage;
using testing::dispatch;
using testing::ToolRun;
using zelto::testing::ScopedEnv;

using SourceText = std::expected<std::string, std::string>;

// Both run builders start from this fixed time, so the expected texts below can spell it out
// whole. It is also the default progress time of an open run, long past by a real clock.
constexpr std::string_view kStartedAt = "2025-03-04T05:06:07.089Z";

// An open run is one whose outcome and end time are left unset; the stage alone doesn't make it
// open or ended. The counts agree with each other (40 listed less 12 read leaves 28) and render as
// "reading 40/12/10 left=28 retries=0", the text the tests below compare.
RunFact sources_open_run(std::string id, Stage stage = Stage::reading, std::string progress_at = std::string(kStartedAt)) {
  RunFact run = RunFact::make(std::move(id), Reason::schedule, std::string(kStartedAt));
  run.stage = stage;
  run.progress_at = std::move(progress_at);
  run.counts.listed = 40;
  run.counts.read = 12;
  run.counts.accepted = 10;
  run.counts.left = 28;
  return run;
}

// Ended means that both `ended_at` and `outcome` are set. Of the 40 read messages 38 were accepted
// and 2 skipped, so this run also brings out the "skipped=2" piece that the open run's line leaves
// out.
RunFact sources_ended_run(std::string id, Outcome outcome, std::optional<std::string> error = std::nullopt) {
  RunFact run = RunFact::make(std::move(id), Reason::push, std::string(kStartedAt));
  run.stage = Stage::done;
  run.ended_at = "2025-03-04T05:09:00.000Z";
  run.outcome = outcome;
  run.error = std::move(error);
  run.counts = {.listed = 40, .read = 40, .accepted = 38, .left = 0, .skipped = 2, .retries = 1};
  return run;
}

/// The test's own connection to the state database the commands open.
class SourcesDb {
 public:
  // `kv_` is built from `db_`, so `db_` has to stay declared before it: members are initialised in
  // declaration order, whatever this list says.
  explicit SourcesDb(const fs::path& path) : db_(open(path)), kv_(db_) {}

  // A failed ASSERT in a helper returns from the helper only; the calling test is marked as failed
  // but goes on.
  void put_state(const SourceState& state) {
    ASSERT_TRUE(store::kv_store_set(*db_, runner::source_state_key(state.id), runner::serialize_source_state(state)));
  }
  // Replaces the whole stored history of `id`, so a test can call it again to move the same run to
  // a new state. The list goes newest first: its first element is the run the commands take as the
  // newest.
  void put_runs(std::string_view id, const std::vector<RunFact>& runs) {
    ASSERT_TRUE(runner::save_source_runs(kv_, id, runs));
  }
  // Stores the JSON as given, past `serialize_source_state`, which is how a test gets an
  // unreadable state or a key below a source into the database.
  void put_value(const runner::StateKey& key, const json::value& value) {
    ASSERT_TRUE(store::kv_store_set(*db_, key, value));
  }
  store::StateDb& db() { return *db_; }

 private:
  // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
  // function that returns one. The error text is streamed only when the check fails, so `error()`
  // isn't called on a good result.
  static std::shared_ptr<store::StateDb> open(const fs::path& path) {
    auto opened = store::open_kv_store(path);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::shared_ptr<store::StateDb>(std::move(*opened));
  }
  std::shared_ptr<store::StateDb> db_;
  store::StateDbStateStore kv_;
};

// Joins the two sides of each test: `run` carries the context and captured output that `dispatch`
// works on, and `state_db` is the path a test opens for itself through `SourcesDb`. The
// constructor puts that path into the context so that both see the same database. `state_db` must
// stay declared after `run`, because its initialiser reads `run.dir`.
class SourcesCommands : public ::testing::Test {
 protected:
  SourcesCommands() { run.context.state_db = state_db; }

  ToolRun run;
  const fs::path state_db = run.dir.path() / "state" / "s.db";
};

// Covers the answer for nothing stored in both output forms. `cancel` is given no --id and falls
// back to gmail, which its line shows.
TEST_F(SourcesCommands, AnEmptyStateDatabaseHasNoSourcesAndNoRuns) {
  EXPECT_EQ(dispatch(run, {"sources", "state"}), RunOutcome(0));
  EXPECT_EQ(dispatch(run, {"--json", "sources", "state"}), RunOutcome(0));
  EXPECT_EQ(dispatch(run, {"sources", "runs", "--id", "other"}), RunOutcome(0));
  EXPECT_EQ(dispatch(run, {"--json", "sources", "runs", "--id", "other"}), RunOutcome(0));
  EXPECT_EQ(dispatch(run, {"sources", "cancel"}), RunOutcome(0));
  // The captured output gathers all five calls. The JSON form of `runs` adds nothing for an empty
  // history, so "no runs for other" is followed directly by the answer of `cancel`.
  EXPECT_EQ(run.output.out_text(),
            "no sources are connected\n{\"sources\":[]}\nno runs for other\ngmail: no run is open\n");
  EXPECT_EQ(run.output.err_text(), "");
  // None of them needs the knowledge layer.
  EXPECT_EQ(run.opens.load(), 0);
}

// The two sources contradict their own histories in opposite directions, so neither result can
// come from the stored `current`: zeta's must vanish and alpha's must appear. They are also stored
// in the reverse of the expected order.
TEST_F(SourcesCommands, SourcesShowInIdOrderWithTheCurrentRunRecomputedFromTheStoredRuns) {
  SourcesDb db(state_db);
  // zeta's stored state still names a current run, but its newest stored run has ended.
  SourceState zeta = SourceState::make("zeta");
  zeta.kind = "gmail";
  zeta.current = sources_open_run("Z9");
  // The token text sits in both the stored state's `last` and the run history, the two places from
  // which the error can reach the output.
  zeta.last = sources_ended_run("Z8", Outcome::failed, "HTTP 401 (Authorization: Bearer sekrit)");
  db.put_state(zeta);
  db.put_runs("zeta", {*zeta.last});
  // alpha's stored state names none, but its newest stored run is open.
  SourceState alpha = SourceState::make("alpha");
  alpha.kind = "gmail";
  alpha.account = "me@example.org";
  alpha.cursor = "4411";
  alpha.credential.state = "ok";
  alpha.watch = runner::Watch{"2025-03-08T09:12:45.000Z"};
  db.put_state(alpha);
  // The open run comes first because the newest run decides `current`. With A1 in front, the
  // source would count as having no open run.
  db.put_runs("alpha", {sources_open_run("A2"), sources_ended_run("A1", Outcome::ok)});

  ASSERT_EQ(dispatch(run, {"sources", "state"}), RunOutcome(0));
  // alpha shows no last run although its history holds the ended A1: `last` is taken from the
  // stored state, while `current` comes from the history. zeta never sets a credential, so
  // "missing" is what `SourceState::make` starts with.
  EXPECT_EQ(run.output.out_text(),
            "id          alpha\n"
            "kind        gmail\n"
            "account     me@example.org\n"
            "cursor      4411\n"
            "credential  ok\n"
            "watch       2025-03-08T09:12:45.000Z\n"
            "current     reading 40/12/10 left=28 retries=0\n"
            "last        (none)\n"
            "\n"
            "id          zeta\n"
            "kind        gmail\n"
            "account     (none)\n"
            "cursor      (none)\n"
            "credential  missing\n"
            "watch       (none)\n"
            "current     (none)\n"
            "last        done 40/40/38 left=0 skipped=2 retries=1 failed: HTTP 401 (Authorization: Bearer [redacted])\n");

  testing::CapturedOutput& output = run.output;
  // The capture keeps growing across calls, so the JSON answer is cut out from the length reached
  // before it.
  const std::size_t before = output.out_text().size();
  ASSERT_EQ(dispatch(run, {"--json", "sources", "state"}), RunOutcome(0));
  const std::string line = output.out_text().substr(before);
  EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
  // The first newline is also the last character, so the whole answer is one line.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const json::value answer = json::parse(line);
  const json::array& sources = answer.at("sources").as_array();
  ASSERT_EQ(sources.size(), 2u);
  auto first = runner::read_source_state(sources[0]);
  auto second = runner::read_source_state(sources[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "alpha");
  ASSERT_TRUE(first->current.has_value());
  EXPECT_EQ(first->current->run_id, "A2");
  // The JSON form also carries the history, ended runs included, which the label blocks don't
  // show.
  EXPECT_EQ(first->runs.size(), 2u);
  EXPECT_EQ(second->id, "zeta");
  EXPECT_FALSE(second->current.has_value());
  ASSERT_EQ(second->runs.size(), 1u);
  EXPECT_EQ(second->runs[0].error, std::optional<std::string>("HTTP 401 (Authorization: Bearer [redacted])"));
  // The same error is reached by two paths, `last` and `runs`, and both must come out redacted.
  EXPECT_EQ(second->last->error, second->runs[0].error);
}

// One bad entry must not cost the user the rest of the listing: the command still succeeds, shows
// gmail and reports x through the log instead of the output.
TEST_F(SourcesCommands, AnUnreadableStoredStateIsSkippedWithAWarning) {
  SourcesDb db(state_db);
  // The id is a number where the state needs a string, so the value is valid JSON but not a
  // readable source state.
  db.put_value({"sources", "x"}, json::parse(R"({"id":5})"));
  SourceState gmail = SourceState::make("gmail");
  db.put_state(gmail);
  // Below a source, never a source of its own.
  db.put_value({"sources", "gmail", "backlog"}, json::parse(R"(["m1"])"));

  // Made after the rows are stored and just before the command, so the captured lines are those of
  // the dispatch.
  ovik_kl::testing::LogCapture log(kSourcesLogTarget);
  ASSERT_EQ(dispatch(run, {"sources", "state"}), RunOutcome(0));
  EXPECT_TRUE(run.output.out_text().starts_with("id          gmail\n")) << run.output.out_text();
  EXPECT_EQ(run.output.out_text().find("id          x"), std::string::npos);
  const auto lines = log.lines();
  // Exactly one warning: the backlog key isn't taken for an unreadable source, and gmail's lack of
  // a stored history isn't worth a warning either.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_TRUE(lines[0].text.starts_with("sources/x: the stored source state is unreadable: ")) << lines[0].text;
}

// The history mixes an open and an ended run so that both forms of the first line appear: "(open)"
// stands where the end time would be. The second line is the progress line, with its error already
// redacted.
TEST_F(SourcesCommands, RunsPrintTwoLinesEachAndOneRunFactPerJsonLine) {
  SourcesDb db(state_db);
  db.put_runs("gmail", {sources_open_run("R1"), sources_ended_run("R0", Outcome::failed, "token Bearer sekrit refused")});

  ASSERT_EQ(dispatch(run, {"sources", "runs"}), RunOutcome(0));
  EXPECT_EQ(run.output.out_text(),
            "R1  schedule  2025-03-04T05:06:07.089Z \u2192 (open)\n"
            "  reading 40/12/10 left=28 retries=0\n"
            "R0  push  2025-03-04T05:06:07.089Z \u2192 2025-03-04T05:09:00.000Z\n"
            "  done 40/40/38 left=0 skipped=2 retries=1 failed: token Bearer [redacted] refused\n");

  const std::size_t before = run.output.out_text().size();
  ASSERT_EQ(dispatch(run, {"--json", "sources", "runs"}), RunOutcome(0));
  const auto lines = testing::lines_of(run.output.out_text().substr(before));
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> ids;
  // Each line must parse as a run fact by itself, so a reader can take the output line by line
  // without waiting for an enclosing array.
  for (const std::string& line : lines) {
    auto fact = runner::read_run_fact(json::parse(line));
    ASSERT_TRUE(fact) << line;
    ids.push_back(fact->run_id);
    EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
  }
  // Stored order is kept, newest first, in JSON as in text.
  EXPECT_EQ(ids, (std::vector<std::string>{"R1", "R0"}));
}

// `cancel` can't stop a run that lives in another process, so it answers with the owner and
// changes nothing. A progress time of 2001 would pass the sync guard as stale, but here age
// doesn't matter.
TEST_F(SourcesCommands, CancelOnlyReportsWhoOwnsAnOpenRunHoweverOldItIs) {
  SourcesDb db(state_db);
  db.put_runs("gmail", {sources_open_run("R1", Stage::reading, "2001-01-01T00:00:00.000Z")});
  const RunOutcome refused = dispatch(run, {"sources", "cancel"});
  ASSERT_FALSE(refused.has_value());
  // This is the not-moving form of the message: it lacks " and it is still moving" and closes with
  // the advice about a process that is gone. It comes back as the command's error, and the later
  // output check shows that it wasn't printed too.
  EXPECT_EQ(refused.error(),
            "gmail: run R1 is open (reading 40/12/10 left=28 retries=0), and it belongs to the process that started it "
            "\u2014 press Ctrl-C in that `zelto sources sync`, or press Stop in the app. If that process is already "
            "gone, the next run picks the work back up from the backlog.");
  // Nothing was written: the run is still open.
  store::StateDbStateStore kv(std::shared_ptr<store::StateDb>(&db.db(), [](store::StateDb*) {}));
  // The store wants a shared pointer while `db` keeps ownership, so the pointer above has a
  // deleter that does nothing; a normal one would free the database a second time.
  auto runs = runner::load_source_runs(kv, "gmail");
  ASSERT_TRUE(runs && runs->size() == 1);
  EXPECT_FALSE(runs->front().outcome.has_value());

  // The same run id, now with an outcome, replaces the open entry, and `cancel` has nothing left
  // to report.
  db.put_runs("gmail", {sources_ended_run("R1", Outcome::cancelled)});
  EXPECT_EQ(dispatch(run, {"sources", "cancel"}), RunOutcome(0));
  EXPECT_EQ(run.output.out_text(), "gmail: no run is open\n");
}

// The guard tells a live run from an abandoned one by the age of its last progress, with one
// minute allowed in general and five while storing. Cases on both sides of each limit pin this
// down.
TEST_F(SourcesCommands, TheSyncGuardRefusesAnOpenRunOnlyWhileItStillMoves) {
  // A fixed time passed into the guard, so the ages don't depend on how long the test takes.
  const std::int64_t now = 1'741'000'000'000;
  struct Case {
    Stage stage;
    std::int64_t ago_ms;
    bool refused;
  };
  // 120 s is too old for reading, yet 240 s still counts as moving for storing, whose limit is 300
  // s. The last case sits exactly on the 60 s limit and is let through: progress must be later
  // than `now` less the limit, not equal to it.
  const std::vector<Case> cases{{Stage::reading, 30'000, true},
                                {Stage::reading, 120'000, false},
                                {Stage::storing, 240'000, true},
                                {Stage::storing, 360'000, false},
                                {Stage::listing, 60'000, false}};
  SourcesDb db(state_db);
  for (const Case& guard : cases) {
    SCOPED_TRACE(std::string(runner::stage_name(guard.stage)) + " " + std::to_string(guard.ago_ms));
    // The age becomes a time text, as the guard compares texts. Each pass overwrites the one
    // stored run, so the cases don't affect each other.
    db.put_runs("gmail", {sources_open_run("R1", guard.stage, runner::iso_time_from_ms(now - guard.ago_ms))});
    auto checked = check_no_live_run(state_db, "gmail", now);
    EXPECT_EQ(!checked.has_value(), guard.refused);
    if (!checked) {
      EXPECT_NE(checked.error().find(" and it is still moving"), std::string::npos);
      EXPECT_TRUE(checked.error().ends_with("Wait for it to end, or stop it there, then sync again."));
    }
  }
  // Once the newest run has an outcome, the guard lets the sync through without regard to its age.
  db.put_runs("gmail", {sources_ended_run("R1", Outcome::ok)});
  EXPECT_TRUE(check_no_live_run(state_db, "gmail", now));
}

// Pins the order of checks: a source is refused by its id first, then for the absent cloud
// address, and both come before the database file is created.
TEST_F(SourcesCommands, RefusedSourcesEndTheCommandBeforeAnyStoreOrRunnerIsMade) {
  // With the variable unset, the cases can't reach a real cloud, and the last one gets its refusal
  // even on a machine that sets the address. The refusals by id still win over it.
  ScopedEnv no_cloud("CLOUD_AUTH_URL", std::nullopt);
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  // The last case names no source: gmail is the default and passes the id checks, so it is the
  // cloud address that stops it.
  const std::vector<Case> cases{
      {{"sources", "sync", "--id", "sim"}, "this build has no simulated worlds"},
      {{"sources", "sync", "--id", "zavedazu"},
       "this build has no bundled fixture: the source \"zavedazu\" is a development build's"},
      {{"sources", "sync", "--id", "x"}, "no connector for source x: this build drives gmail"},
      {{"build", "--source", "zavedazu"},
       "this build has no bundled fixture: the source \"zavedazu\" is a development build's"},
      {{"build", "--source", "sim"}, "this build has no simulated worlds"},
      {{"sources", "sync"},
       missing_cloud_address_text()},
  };
  for (const Case& refusal : cases) {
    EXPECT_EQ(dispatch(run, refusal.words), RunOutcome(std::unexpected(refusal.text)));
  }
  // The file itself must be absent, not just empty: opening the database would already have
  // created it.
  EXPECT_FALSE(fs::exists(state_db));
  EXPECT_EQ(run.opens.load(), 0);
  EXPECT_EQ(run.output.out_text(), "");
  EXPECT_EQ(run.output.err_text(), "");
}

// A missing key and a failed read both give nullopt here; the EXPECT tells them apart by failing
// the test on a read error.
std::optional<std::string> sources_stored_text(store::StateDb& db, const runner::StateKey& key) {
  auto text = store::kv_store_get_text(db, key);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::nullopt;
}

// Follows one database through its life: no record, the first `--source` that writes one, then
// requests that agree with it, leave it out or contradict it.
TEST_F(SourcesCommands, TheFirstBuildRecordsItsSourceAndLaterOnesMayOnlyRepeatIt) {
  ScopedEnv no_cloud("CLOUD_AUTH_URL", std::nullopt);
  const std::string no_cloud_text = missing_cloud_address_text();

  EXPECT_EQ(dispatch(run, {"build"}),
            RunOutcome(std::unexpected(std::string("no source is recorded in the state DB: pass --source gmail"))));
  {
    // The inner scope closes this connection before the next command runs, and the check shows
    // that the refused build left no record behind.
    SourcesDb db(state_db);
    EXPECT_EQ(sources_stored_text(db.db(), tenant_ingestion_key()), std::nullopt);
  }

  // The record is written before the run: this one then stops at the cloud's address.
  EXPECT_EQ(dispatch(run, {"build", "--source", "gmail"}), RunOutcome(std::unexpected(no_cloud_text)));
  SourcesDb db(state_db);
  // Compared as text, so the member order and the zero counts of a fresh record are part of what
  // is checked.
  EXPECT_EQ(sources_stored_text(db.db(), tenant_ingestion_key()),
            std::optional<std::string>(
                R"({"source":"gmail","threadsRead":0,"messagesRead":0,"recognized":{"network":0,"projects":0,)"
                R"("commitments":0},"people":[],"projects":[],"commitments":{"open":0,"broken":0}})"));
  sqlite3* connection = nullptr;
  // A separate read-only connection, because the store's read gives back the value alone and the
  // test needs the `expires_at` column of the row.
  ASSERT_EQ(sqlite3_open_v2(state_db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // A key is stored as the compact JSON array of its parts, so the SQL must match that exact text,
  // without spaces.
  ASSERT_EQ(sqlite3_prepare_v2(connection, R"(SELECT expires_at FROM kv WHERE key = '["tenant","ingestion"]')", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // NULL rather than a time: the record of the source carries no expiry.
  EXPECT_EQ(sqlite3_column_type(statement, 0), SQLITE_NULL);
  sqlite3_finalize(statement);
  sqlite3_close(connection);

  // No request and a matching request both resolve to the recorded source; a different one is
  // refused instead of replacing the record.
  EXPECT_EQ(check_recorded_source(db.db(), std::nullopt), SourceText("gmail"));
  EXPECT_EQ(check_recorded_source(db.db(), std::string("gmail")), SourceText("gmail"));
  EXPECT_EQ(check_recorded_source(db.db(), std::string("other")),
            SourceText(std::unexpected(std::string(
                "the state DB already records source gmail; drop --source, or build into another --state-db"))));
  // The database already records gmail, yet the answer is the refusal of "sim" by name, so that
  // check comes before the comparison with the record.
  EXPECT_EQ(dispatch(run, {"build", "--source", "sim"}),
            RunOutcome(std::unexpected(std::string("this build has no simulated worlds"))));
  EXPECT_EQ(run.opens.load(), 0);
}

// A record can exist and still name no source. `recorded_source` then gives nullopt without an
// error, and `sync` treats it like a database with nothing to follow.
TEST_F(SourcesCommands, SyncDeclinesWhenTheRecordedSourceIsEmpty) {
  {
    SourcesDb db(state_db);
    json::value record = first_tenant_ingestion("");
    db.put_value(tenant_ingestion_key(), record);
    const auto recorded = recorded_source(db.db());
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, std::nullopt);
  }
  // Declining counts as success, exit 0, in both forms; a caller that needs to know must read the
  // output.
  EXPECT_EQ(dispatch(run, {"sync"}), RunOutcome(0));
  EXPECT_EQ(dispatch(run, {"--json", "sync"}), RunOutcome(0));
  EXPECT_EQ(run.output.out_text(), "declined: no source is recorded in the state DB\n{\"outcome\":\"declined\"}\n");
  EXPECT_EQ(run.opens.load(), 0);
}

// Adds one piece at a time to the same run, so each expected line also fixes the place of the new
// piece. "retries=" is the exception that is there even at 0, unlike "skipped=".
TEST(SourcesOutput, TheProgressLineShowsEachPieceOnlyWhenItHasSomethingToSay) {
  RunFact run = sources_open_run("R1");
  EXPECT_EQ(format_run_progress(run), "reading 40/12/10 left=28 retries=0");
  run.counts.skipped = 3;
  run.counts.retries = 2;
  run.phase = "identity";
  EXPECT_EQ(format_run_progress(run), "reading 40/12/10 left=28 skipped=3 retries=2 phase=identity");
  // The stage stays at reading: a cancelled run keeps the stage it had reached, and the outcome
  // follows as a word of its own.
  run.outcome = Outcome::cancelled;
  EXPECT_EQ(format_run_progress(run), "reading 40/12/10 left=28 skipped=3 retries=2 phase=identity cancelled");
  run.error = "gmail said Bearer abc.def";
  EXPECT_EQ(format_run_progress(run),
            "reading 40/12/10 left=28 skipped=3 retries=2 phase=identity cancelled: gmail said Bearer [redacted]");
}

// A sync follows one run, so that run's lines need no id, while those of another must say whose
// they are. The JSON form adds no prefix even for another run, since the fact holds its own id.
TEST(SourcesOutput, AChangeOfAnotherRunCarriesItsIdAndJsonIsTheRedactedFact) {
  RunFact run = sources_open_run("R1");
  // `failure` isn't part of the progress line, so JSON is the form in which this text could leak.
  run.failure = "the model said Bearer sk-1";
  EXPECT_EQ(render_run_change(false, run, "R1"), SourceText(format_run_progress(run)));
  EXPECT_EQ(render_run_change(false, run, "R2"),
            SourceText("R1 " + format_run_progress(run)));
  auto line = render_run_change(true, run, "R2");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, ovik_kl::js::compact_json_text(runner::serialize_run_fact(redact_run(run))));
  // The comparison above uses `redact_run` on both sides and would hold even if it changed
  // nothing; this check looks for the redacted text itself.
  EXPECT_NE(line->find(R"("failure":"the model said Bearer [redacted]")"), std::string::npos) << *line;
}

TEST(SourcesOutput, AReasonIsOneOfTheFiveNames) {
  const std::vector<std::pair<std::string, Reason>> names{{"first-build", Reason::first_build},
                                                          {"push", Reason::push},
                                                          {"focus", Reason::focus},
                                                          {"retry", Reason::retry},
                                                          {"schedule", Reason::schedule}};
  for (const auto& [name, reason] : names) {
    EXPECT_EQ(parse_reason(name).value_or(Reason::schedule), reason) << name;
  }
  // Matching is exact, case included, and the refusal repeats the text as it was given.
  const auto unknown = parse_reason("Push");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown reason Push");
}

// Walks the report through its endings: a result, the JSON form, an ok run without a result and a
// failed run. The rejection line comes first in each text form.
TEST(SourcesOutput, ABuildReportsRejectionsBeforeItsConstructionLine) {
  RunFact run = sources_ended_run("R1", Outcome::ok);
  run.projects_rejected = 2;
  runner::ConstructionResult result;
  result.capabilities = {{"network", "people", 3}, {"projects", "programs", 1}};
  run.result = result;

  testing::CapturedOutput text;
  print_build_report(text, false, run);
  EXPECT_EQ(text.out_text(), "the engine rejected 2 project name(s)\n" + construction_summary(result) + "\n");

  testing::CapturedOutput json_output;
  // JSON prints the construction result alone; the two rejections don't appear, so the output
  // stays one parsable value.
  print_build_report(json_output, true, run);
  EXPECT_EQ(json_output.out_text(),
            ovik_kl::js::compact_json_text(runner::serialize_construction_result(result)) + "\n");

  // Without a result the outcome decides: an ok run gets the "no build rows" line, while a failed
  // one gets nothing more.
  run.result.reset();
  testing::CapturedOutput no_rows;
  print_build_report(no_rows, false, run);
  EXPECT_EQ(no_rows.out_text(), "the engine rejected 2 project name(s)\nno build rows: the engine did not answer its view\n");
  run.outcome = Outcome::failed;
  testing::CapturedOutput failed;
  print_build_report(failed, false, run);
  EXPECT_EQ(failed.out_text(), "the engine rejected 2 project name(s)\n");
}

TEST(SourcesLookback, TheToolReadsTheEnvironmentOverTheBuiltInCopy) {
  {
    // 12 lies within 1 to 365 and is used as it is. The scope ends before the next value is set,
    // so the two settings don't overlap.
    ScopedEnv variable("INGEST_LOOKBACK_DAYS", "12");
    EXPECT_EQ(ingest_lookback_days(), 12u);
  }
  // 400 is above the limit of 365. It is dropped, not clamped to 365, and the answer falls back to
  // 7 with one warning that quotes the value.
  ScopedEnv variable("INGEST_LOOKBACK_DAYS", "400");
  ovik_kl::testing::LogCapture log("app_lib");
  EXPECT_EQ(ingest_lookback_days(), 7u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "INGEST_LOOKBACK_DAYS env var \"400\" is not an integer from 1 to 365; ignoring it");
}

}  // namespace
}  // namespace zelto::cli
