// `sources sync` end to end: the real `zelto` against three loopback fakes (the cloud,
// Gmail and an OpenAI-compatible provider), a real SQLite state database and a real
// ledger, with SIGINT and SIGTERM sent at points the fakes hold still: a batch read or
// a token exchange that is answered late.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/email/tests/gmail_batch_support.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/source_storage.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
namespace et = zelto::email::testing;
using testing::SpawnedZelto;
using testing::ZeltoEnv;
using testing::ZeltoExit;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

/// Tells when the n-th request whose target contains a text arrived.
class SyncArrivals {
 public:
  // Adds to the history under the lock and wakes the waiter, as the request can arrive on another
  // thread than the one the test waits on.
  void note(const std::string& target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    changed_.notify_all();
  }
  // Counts over the whole history, not just new arrivals, so a request that came before the call
  // is found and there is no race with the process. Gives false after three minutes, which is
  // longer than the longest delay the scripts set, so a hang ends as a failed test.
  bool wait_for(std::string_view part, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(3), [&] {
      std::size_t seen = 0;
      for (const std::string& target : targets_) seen += target.find(part) != std::string::npos ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> targets_;
};

/// How the fakes answer; set before the process starts.
struct SyncScript {
  // The arrival is noted before the delay starts, so a test can learn that the exchange is under
  // way and act while the process still waits for the answer.
  std::chrono::milliseconds token_delay{0};
  std::chrono::milliseconds batch_delay{0};
  /// Answers the batch read with this content type and no parts.
  std::optional<std::string> broken_batch_type;
};

// The child process talks to three fakes whose addresses reach it through `environment()`.
// Requests to the cloud and Gmail pass through `arrivals` before they are answered, and `script`
// sets the delay or the broken answer. A test therefore sets `script` first, starts `zelto`, waits
// for an arrival and then sends its signal. The members are public because a free helper function
// below uses them too.
class SourcesSync : public ::testing::Test {
 public:
  SourcesSync() {
    cloud.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      arrivals.note(request.target);
      // The token exchange is the one cloud path that gets a real answer; the rest is 404.
      if (!request.target.ends_with("/gmail/access-token")) return ScriptedAnswer{.status = 404};
      ScriptedAnswer answer = et::token_answer("gtok");
      answer.delay = script.token_delay;
      return answer;
    });
    gmail.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      arrivals.note(request.target);
      return gmail_answer(request);
    });
    // Every model request gets the same reply, a well-formed completion whose content is an empty
    // JSON object, so the runs don't depend on what is asked.
    provider.set_default_answer({.status = 200,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"choices":[{"message":{"role":"assistant","content":"{}"}}]})"});
  }

  // A small Gmail mailbox with two messages, g1 and g2, and history id 4411. The history answer
  // repeats that id and lists no changes, so a run that starts from the stored cursor finds
  // nothing new.
  std::optional<ScriptedAnswer> gmail_answer(const RecordedRequest& request) {
    const std::string& target = request.target;
    if (target.find("/users/me/profile") != std::string::npos) {
      return et::gmail_json_answer(
          200, R"({"emailAddress":"me@example.org","messagesTotal":2,"threadsTotal":2,"historyId":"4411"})");
    }
    if (target == "/batch/gmail/v1") {
      ScriptedAnswer answer;
      // The status stays 200, so the run fails on the content type while reading the batch and not
      // on an HTTP error.
      if (script.broken_batch_type) {
        answer = ScriptedAnswer{.status = 200, .headers = {{"Content-Type", *script.broken_batch_type}}, .body = "x"};
      } else {
        // Answers with one part for each id the request asks for, so the fake fits any batch size.
        // `batch_answer` gives back a responder, which is then called with this request.
        answer = et::batch_answer([](const std::vector<std::string>& ids) {
          std::vector<et::AnswerPart> parts;
          for (const auto& id : ids) {
            parts.push_back(et::part_for(
                id, 200,
                et::plain_message(id, {{"From", "Ann Lee <ann@example.org>"}, {"To", "me@example.org"},
                                       {"Subject", "Lunch " + id}},
                                  "Lunch on Friday " + id + "?")));
          }
          return parts;
        })(request);
      }
      // Set after both branches, so a broken answer can be held back as well as a good one.
      answer.delay = script.batch_delay;
      return answer;
    }
    if (target.find("/users/me/history") != std::string::npos) return et::gmail_json_answer(200, R"({"historyId":"4411"})");
    if (target.find("/users/me/messages") != std::string::npos) {
      return et::gmail_json_answer(200, R"({"messages":[{"id":"g1","threadId":"t-g1"},{"id":"g2","threadId":"t-g2"}]})");
    }
    return et::gmail_json_answer(404, "{}");
  }

  // The three base addresses lead to the fakes, and HOME and the bus address point into the temp
  // folder. "tok" is the session bearer that the cloud fake later sees in the authorization
  // header.
  ZeltoEnv environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (root / "home").string()},
            {"TZ", "UTC"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
            {"ZELTO_SESSION_BEARER", "tok"},
            {"CLOUD_AUTH_URL", cloud.url("")},
            {"GMAIL_API_BASE", gmail.url("")},
            {"AI_HOST", provider.url("")}};
  }
  // The work folder and the database are global options, so they go in front of the subcommand.
  // Runs in one test share both, which lets a later command see what an earlier one stored.
  std::vector<std::string> named(std::vector<std::string> words) const {
    std::vector<std::string> all{"--work-dir", work.string(), "--state-db", state_db.string()};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }
  ZeltoExit run_zelto(std::vector<std::string> words) { return SpawnedZelto(named(std::move(words)), environment()).finish(); }

  // Writes the history directly, as if another process had left it, and replaces what was there.
  // The connection is local and closed on return, before a test starts the process.
  void store_runs(const std::vector<runner::RunFact>& runs) {
    auto opened = store::open_kv_store(state_db);
    ASSERT_TRUE(opened) << opened.error();
    store::StateDbStateStore kv(std::shared_ptr<store::StateDb>(std::move(*opened)));
    ASSERT_TRUE(runner::save_source_runs(kv, "gmail", runs));
  }

  // The order of the members matters: the paths are built from `dir`, and the responders use
  // `script` and `arrivals`, which are declared before the servers and so outlive them.
  ovik_kl::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path work = root / "w";
  const fs::path state_db = root / "s.db";
  SyncScript script;
  SyncArrivals arrivals;
  FakeHttpServer cloud;
  FakeHttpServer gmail;
  FakeHttpServer provider;
};

// The last line of a sync is the run's final rendering, the one with its outcome. Empty output
// gives an empty string, so the caller's check fails instead of reading past the end.
std::string sync_last_line(const std::string& out) {
  const auto lines = testing::lines_of(out);
  return lines.empty() ? std::string() : lines.back();
}

// Runs twice on one database: the first sync reads the mailbox in full, the second starts from the
// cursor the first one stored.
TEST_F(SourcesSync, ASyncPrintsEachNewRenderingOnceAndEndsOk) {
  ZeltoExit synced = run_zelto({"sources", "sync"});
  ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
  const auto lines = testing::lines_of(synced.out);
  ASSERT_GE(lines.size(), 3u) << synced.out;
  // Neighbouring lines must differ: a change of the run that renders the same as the line before
  // isn't printed again.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << synced.out;
  // Both messages of the fake were listed, read and accepted, hence 2/2/2.
  EXPECT_TRUE(lines.back().starts_with("done 2/2/2 left=0 retries=0")) << synced.out;
  EXPECT_TRUE(lines.back().ends_with(" ok")) << synced.out;
  EXPECT_EQ(synced.err.find("zelto: "), std::string::npos) << synced.err;
  // The Gmail token came from the cloud for the session the environment gave.
  ASSERT_GE(cloud.request_count(), 1u);
  EXPECT_EQ(et::recorded_header(cloud.requests().front(), "authorization"), "Bearer tok");

  // Again as JSON: the next run reads the changes since the stored cursor.
  ZeltoExit again = run_zelto({"--json", "sources", "sync", "--reason", "push"});
  ASSERT_EQ(again.code, 0) << again.err;
  const auto facts = testing::lines_of(again.out);
  ASSERT_FALSE(facts.empty());
  std::optional<runner::RunFact> last;
  // Every line has to parse, but the outcome is checked on the last one, as the earlier facts
  // describe a run still under way.
  for (const std::string& line : facts) {
    auto fact = runner::read_run_fact(boost::json::parse(line));
    ASSERT_TRUE(fact) << line;
    last = std::move(*fact);
  }
  EXPECT_EQ(last->reason, runner::Reason::push);
  EXPECT_EQ(last->outcome, std::optional(runner::Outcome::ok));
}

// The first interrupt is a request, not an abort: the run finishes the batch it is waiting for,
// ends as cancelled, and the command exits with 0.
TEST_F(SourcesSync, OneCtrlCWhileReadingStopsTheRunAtItsBatchBoundary) {
  // Long enough for the signal to land during the read, yet short, because this test has to wait
  // until the batch is answered.
  script.batch_delay = std::chrono::seconds(3);
  SpawnedZelto sync(named({"sources", "sync"}), environment());
  ASSERT_TRUE(arrivals.wait_for("/batch/gmail/v1"));
  sync.signal(SIGINT);
  ZeltoExit ended = sync.finish();
  EXPECT_EQ(ended.code, 0) << ended.out << ended.err;
  EXPECT_NE(ended.err.find("stopping run run-"), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find(" at its next batch boundary; press Ctrl-C again to leave it running\n"),
            std::string::npos)
      << ended.err;
  EXPECT_TRUE(sync_last_line(ended.out).ends_with(" cancelled")) << ended.out;
}

// The run stays open in the state database afterwards, moving as far as anyone can tell:
// each case has a fresh one.
void second_interrupt_leaves_the_run(SourcesSync& test, int number, int code) {
  // Far longer than the time between the two signals, so the run can't reach its batch boundary
  // and end as cancelled before the second one.
  test.script.batch_delay = std::chrono::minutes(2);
  SpawnedZelto sync(test.named({"sources", "sync"}), test.environment());
  ASSERT_TRUE(test.arrivals.wait_for("/batch/gmail/v1"));
  sync.signal(number);
  // The message proves that the first signal was handled. Sent back to back, two equal signals
  // could merge into one, as pending standard signals aren't queued.
  ASSERT_TRUE(sync.wait_for_err("at its next batch boundary"));
  sync.signal(number);
  ZeltoExit ended = sync.finish();
  EXPECT_EQ(ended.code, code) << ended.out << ended.err;
  EXPECT_TRUE(ended.err.ends_with("zelto: interrupted\n")) << ended.err;
  // The process left without ending the run, so no cancelled line may appear.
  EXPECT_FALSE(sync_last_line(ended.out).ends_with(" cancelled")) << ended.out;
}

// The exit code is 128 plus the signal number: SIGINT is 2, which gives 130.
TEST_F(SourcesSync, ASecondCtrlCLeavesTheRunWith130) { second_interrupt_leaves_the_run(*this, SIGINT, 130); }

// SIGTERM is 15, so the code is 128 + 15 = 143.
TEST_F(SourcesSync, ASecondSigtermLeavesTheRunWith143) { second_interrupt_leaves_the_run(*this, SIGTERM, 143); }

// While the token is still being fetched there is no run to stop gently, so the first signal is
// enough to end the command, with 130 and no output.
TEST_F(SourcesSync, AnInterruptWhileTheSourceRegistersEndsAtOnce) {
  script.token_delay = std::chrono::minutes(2);
  SpawnedZelto sync(named({"sources", "sync"}), environment());
  ASSERT_TRUE(arrivals.wait_for("/gmail/access-token"));
  sync.signal(SIGINT);
  ZeltoExit ended = sync.finish();
  EXPECT_EQ(ended.code, 130) << ended.err;
  EXPECT_EQ(ended.out, "");
  EXPECT_TRUE(ended.err.ends_with("zelto: interrupted\n")) << ended.err;
}

// The error quotes the content type the server sent, so a token in that header could reach the
// progress line, the JSON facts and the stored history. The test follows it through all of them.
TEST_F(SourcesSync, AFailedRunExitsOneWithItsErrorRedactedEverywhere) {
  script.broken_batch_type = "text/plain; note=Bearer sekrit";
  ZeltoExit text = run_zelto({"sources", "sync"});
  EXPECT_EQ(text.code, 1) << text.out << text.err;
  EXPECT_TRUE(sync_last_line(text.out).ends_with(
      " failed: Gmail batch response carries no multipart boundary (text/plain; note=Bearer [redacted])"))
      << text.out;
  // The failure of a run is told by its last line and the exit code; stderr doesn't repeat it.
  EXPECT_EQ(text.err.find("zelto: "), std::string::npos) << text.err;

  ZeltoExit json = run_zelto({"--json", "sources", "sync"});
  EXPECT_EQ(json.code, 1) << json.err;
  auto fact = runner::read_run_fact(boost::json::parse(sync_last_line(json.out)));
  ASSERT_TRUE(fact) << json.out;
  EXPECT_EQ(fact->outcome, std::optional(runner::Outcome::failed));

  // These two read what the failed runs stored, so the check also covers errors shown later by
  // another command.
  ZeltoExit runs = run_zelto({"--json", "sources", "runs"});
  ZeltoExit state = run_zelto({"--json", "sources", "state"});
  for (const ZeltoExit* seen : {&text, &json, &runs, &state}) {
    EXPECT_EQ(seen->out.find("sekrit"), std::string::npos) << seen->out;
    EXPECT_EQ(seen->err.find("sekrit"), std::string::npos) << seen->err;
  }
}

// Takes the guard through the real process: the same open run is refused at 30 s without progress
// and taken over at 120 s, as reading has a limit of one minute.
TEST_F(SourcesSync, AnOpenRunThatStillMovesRefusesTheSyncAndAStaleOneIsClosed) {
  const std::int64_t now = runner::system_now_ms();
  runner::RunFact open = runner::RunFact::make("R0", runner::Reason::schedule, runner::iso_time_from_ms(now - 600'000));
  open.stage = runner::Stage::reading;
  open.progress_at = runner::iso_time_from_ms(now - 30'000);
  store_runs({open});
  ZeltoExit refused = run_zelto({"sources", "sync"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("zelto: gmail: run R0 is open (reading 0/0/0 left=0 retries=0) and it is still moving"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with("Wait for it to end, or stop it there, then sync again.\n")) << refused.err;
  // The refusal comes before Gmail is contacted at all.
  EXPECT_EQ(gmail.request_count(), 0u);

  // Only the progress time changes, so it alone makes the difference between the refusal and the
  // sync that follows.
  open.progress_at = runner::iso_time_from_ms(now - 120'000);
  store_runs({open});
  ZeltoExit synced = run_zelto({"sources", "sync"});
  ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
  EXPECT_TRUE(sync_last_line(synced.out).ends_with(" ok")) << synced.out;

  ZeltoExit runs = run_zelto({"--json", "sources", "runs"});
  ASSERT_EQ(runs.code, 0);
  // Stays false if R0 is missing from the history, so the test asks that the stale run is kept and
  // closed as failed, not dropped.
  bool closed = false;
  for (const std::string& line : testing::lines_of(runs.out)) {
    auto fact = runner::read_run_fact(boost::json::parse(line));
    ASSERT_TRUE(fact) << line;
    if (fact->run_id != "R0") continue;
    closed = fact->outcome == runner::Outcome::failed && fact->error == "the app stopped before this run ended";
  }
  EXPECT_TRUE(closed) << runs.out;
}

// `build` and `sync` share the recorded source: the build names gmail, and the later `sync` names
// none and still runs it.
TEST_F(SourcesSync, BuildRecordsItsSourceRunsTheFirstBuildAndSyncFollowsIt) {
  ZeltoExit built = run_zelto({"build", "--source", "gmail", "--name", "Me", "--project", "Alpha"});
  ASSERT_EQ(built.code, 0) << built.out << built.err;
  const auto lines = testing::lines_of(built.out);
  ASSERT_GE(lines.size(), 2u) << built.out;
  // The last run line, then the construction line.
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" ok")) << built.out;
  EXPECT_TRUE(lines.back().starts_with("network=")) << built.out;

  ZeltoExit state = run_zelto({"--json", "sources", "state"});
  ASSERT_EQ(state.code, 0) << state.err;
  auto stored = runner::read_source_state(boost::json::parse(state.out).at("sources").at(0));
  ASSERT_TRUE(stored) << state.out;
  // The name given to the build is kept in the source's stored state, not just used for that one
  // run.
  EXPECT_EQ(stored->user_name, std::optional<std::string>("Me"));
  EXPECT_EQ(stored->last->reason, runner::Reason::first_build);

  ZeltoExit synced = run_zelto({"--json", "sync"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  auto fact = runner::read_run_fact(boost::json::parse(sync_last_line(synced.out)));
  ASSERT_TRUE(fact) << synced.out;
  // Without --reason the run counts as scheduled.
  EXPECT_EQ(fact->reason, runner::Reason::schedule);
  EXPECT_EQ(fact->outcome, std::optional(runner::Outcome::ok));
}

// Unlike `sources sync` in the middle of a batch, a build doesn't offer a gentle stop here: one
// signal ends it with 130, and "stopping run" must not appear.
TEST_F(SourcesSync, ACtrlCEndsABuildThroughTheCommandWideWatch) {
  script.token_delay = std::chrono::minutes(2);
  SpawnedZelto build(named({"build", "--source", "gmail"}), environment());
  ASSERT_TRUE(arrivals.wait_for("/gmail/access-token"));
  build.signal(SIGINT);
  ZeltoExit ended = build.finish();
  EXPECT_EQ(ended.code, 130) << ended.err;
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err.find("stopping run"), std::string::npos) << ended.err;
  EXPECT_TRUE(ended.err.ends_with("zelto: interrupted\n")) << ended.err;
}

TEST_F(SourcesSync, WhileTheAppHoldsTheLedgerTheRunFailsOnItsFirstStore) {
  // This comes first because the lock path below lies in the work folder's "kl" folder, which the
  // fixture doesn't create itself.
  ASSERT_EQ(run_zelto({"--keyless", "--quiet", "health"}).code, 0);
  // Held until the end of the test, so the sync runs wholly while another process owns the ledger
  // and can open it read-only at best.
  zelto::testing::FlockHolder app((work / "kl" / "log.jsonl.lock").string());
  ASSERT_TRUE(app.locked());
  ZeltoExit synced = run_zelto({"sources", "sync"});
  EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
  // The lock doesn't stop the command from starting. The conflict shows when the first batch is to
  // be stored, and it ends the run as failed with the lock's path in its error.
  EXPECT_TRUE(sync_last_line(synced.out).ends_with(
      " failed: engine: the batch was refused (the knowledge layer is open read-only: writes go through the process "
      "that holds " +
      (work / "kl" / "log.jsonl.lock").string() + ")"))
      << synced.out;
  EXPECT_EQ(synced.err.find("zelto: "), std::string::npos) << synced.err;
}

}  // namespace
}  // namespace zelto::cli
