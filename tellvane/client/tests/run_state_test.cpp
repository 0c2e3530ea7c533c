// The live run's marker: mirrored session updates, recorded panics, the first write,
// the clean exit, and the terminated marker of a termination signal in a forked child.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_transport.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/tests/manual_clock.hpp"

namespace tellvane::run_state_tests {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using testing::ManualClock;

// Both constants name the same instant and must change together: 22:13:21.5 is 1700000001 seconds
// and 500 milliseconds. The marker stores the number, the session update carries the text.
constexpr std::string_view kStartText = "2023-11-14T22:13:21.5Z";
constexpr std::uint64_t kStartMs = 1700000001500;

// A run whose first marker is already on disk when the test body starts. The members are
// initialized in the order they are declared, and run is built from dir and clock, so it has to
// stay last.
struct LiveRun {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1700000000123);
  std::shared_ptr<RunState> run =
      new_run_state(dir.path(), "r", "test", {clock, ovik_kl::core::fsl::posix_file_ops(), 7});
  // The write returns an error, so false means it worked.
  LiveRun() { EXPECT_FALSE(write_first_run_marker(*run)); }
  fs::path marker_path() const { return run_marker_path(dir.path(), run->run_id); }
  // Reads the file afresh on each call, so tests compare what was stored and not the state in
  // memory. An unreadable marker throws from value() and fails the test.
  RunMarker on_disk() const { return parse_run_marker(read_file(marker_path().string())).value(); }
};

// The init member is left out when not asked for, rather than written as false. The start is the
// same instant in each update, so an adopted session is recognized by kStartMs.
json::object update(std::string_view sid, std::string_view status, std::uint64_t errors = 0, bool init = false) {
  json::object object{{"sid", sid}, {"status", status}, {"started", kStartText}, {"errors", errors}};
  if (init) object["init"] = true;
  return object;
}

TEST(RunMarkerMirror, Table) {
  struct Case {
    std::string name;
    RunMarker before;  // only sid, status, errors and session_number are set
    json::object incoming;
    std::optional<std::uint64_t> number;
    // False demands more than equal fields: the marker file must keep its exact text.
    bool changed;
    std::optional<std::string> sid_after;
    std::uint64_t errors_after;
    std::string status_after;
  };
  auto marker = [](std::optional<std::string> sid, std::string status, std::uint64_t errors,
                   std::optional<std::uint64_t> number) {
    RunMarker m;
    m.sid = std::move(sid);
    m.status = std::move(status);
    m.errors = errors;
    m.session_number = number;
    return m;
  };
  // While the recorded session is open, another session's update takes over only if it opens that
  // session and carries a higher number: 3 over 2 is adopted, 1 over 2 is not. Within one session
  // the larger error count stays, so 5 then 3 gives 5, and 5 then 7 gives 7. A closed session
  // takes no more updates of its own, but a newly opened one may replace it.
  const std::vector<Case> cases = {
      {"foreign exited over open ok", marker("A", "ok", 5, 2), update("B", "exited"), 2, false, "A", 5, "ok"},
      {"foreign exited over open errored", marker("A", "errored", 5, 2), update("B", "exited"), 2, false, "A", 5,
       "errored"},
      {"foreign init with a higher number", marker("A", "ok", 5, 2), update("B", "ok", 0, true), 3, true, "B", 0, "ok"},
      {"foreign init with a lower number", marker("A", "ok", 5, 2), update("B", "ok", 0, true), 1, false, "A", 5, "ok"},
      {"same session, fewer errors", marker("A", "ok", 5, 2), update("A", "ok", 3), 2, true, "A", 5, "ok"},
      {"same session, more errors", marker("A", "ok", 5, 2), update("A", "ok", 7), 2, true, "A", 7, "ok"},
      {"same session closes", marker("A", "ok", 5, 2), update("A", "exited", 5), 2, true, "A", 5, "exited"},
      {"closed session is final", marker("A", "exited", 5, 2), update("A", "ok", 9), 2, false, "A", 5, "exited"},
      {"foreign init over a closed session", marker("A", "crashed", 5, 2), update("B", "ok", 0, true), 3, true, "B", 0,
       "ok"},
      {"first session adopted", marker(std::nullopt, "ok", 0, std::nullopt), update("A", "ok", 0, true), 1, true, "A",
       0, "ok"},
  };
  for (const Case& c : cases) {
    LiveRun run;
    {
      // The marker is set up under the run's lock, in a scope of its own, so that the lock is free
      // again before mirror_session_update() runs.
      std::lock_guard lock(run.run->lock);
      RunMarker& m = run.run->marker;
      m.sid = c.before.sid;
      m.status = c.before.status;
      m.errors = c.before.errors;
      m.session_number = c.before.session_number;
    }
    // The set-up above changed only memory, so the file still holds the first marker. Any write by
    // the mirror call would put the case's session into it, which is how the unchanged cases
    // notice a needless write.
    const std::string before_text = read_file(run.marker_path().string());
    // The clock goes from 1700000000123 to 1700000040123 milliseconds, which the marker records in
    // seconds as 1700000040.
    run.clock->advance(std::chrono::seconds(40));
    mirror_session_update(*run.run, c.incoming, c.number);
    const RunMarker& after = run.run->marker;
    EXPECT_EQ(after.sid, c.sid_after) << c.name;
    EXPECT_EQ(after.errors, c.errors_after) << c.name;
    EXPECT_EQ(after.status, c.status_after) << c.name;
    if (!c.changed) {
      EXPECT_EQ(read_file(run.marker_path().string()), before_text) << c.name;
      continue;
    }
    EXPECT_EQ(run.on_disk(), after) << c.name;
    EXPECT_EQ(after.updated, 1700000040u) << c.name;
    // Only a change of session takes the number from the argument, sets start and end to the
    // update's start time and clears waiting.
    if (c.sid_after != c.before.sid) {
      EXPECT_EQ(after.session_number, c.number) << c.name;
      EXPECT_EQ(after.session_started, kStartMs) << c.name;
      EXPECT_EQ(after.session_end, kStartMs) << c.name;
      EXPECT_FALSE(after.waiting) << c.name;
    }
  }
}

// Builds the envelope of a panic: a fatal event whose mechanism is an unhandled panic, the update
// that ends session C as crashed and, if asked, the one that opens session D. The crashed update
// comes first, so that D's start meets a closed session when both are mirrored in order.
std::string panic_envelope(bool with_opening_session) {
  const std::string event =
      R"({"event_id":"0123456789abcdef0123456789abcdef","level":"fatal","exception":{"values":[{"type":"E","mechanism":{"type":"panic","handled":false}}]}})";
  std::vector<OutgoingItem> items{{"event", event}};
  items.push_back({"session", ovik_kl::js::js_stringify(update("C", "crashed", 1))});
  if (with_opening_session) items.push_back({"session", ovik_kl::js::js_stringify(update("D", "ok", 0, true))});
  return serialize_outbox_envelope(json::object{}, items);
}

TEST(RunMarkerPanic, PanicEventRecordsItsTimeAndTheSessionItOpened) {
  for (const bool opening : {true, false}) {
    for (const bool track : {true, false}) {
      LiveRun run;
      OutboxState state;
      state.outbox_folder = run.dir.path() / "outbox";
      // The outbox writer reaches the marker through this pointer, so envelope storing and marker
      // mirroring are tested together.
      state.run_state = run.run;
      ScrubContext context;
      context.install_id = "iid";
      write_envelope_to_outbox(state, context, panic_envelope(opening), 1700000005000, track,
                               *ovik_kl::core::fsl::posix_file_ops());
      const RunMarker marker = run.on_disk();
      // With tracking off the same envelope must leave the marker alone, both the panic time and
      // the session.
      if (!track) {
        EXPECT_FALSE(marker.panic_at);
        EXPECT_FALSE(marker.sid) << "track off mirrors nothing";
        continue;
      }
      EXPECT_EQ(marker.panic_at, 1700000005000u);
      // The opened session is the one whose update in the same envelope carries init, here D.
      // Without such an update the panic is recorded with no opened session.
      EXPECT_EQ(marker.panic_opened, opening ? std::optional<std::string>("D") : std::nullopt);
      // C is taken over first and closed by its crashed status; then D's start replaces it. If no
      // session follows, C remains as the recorded one.
      EXPECT_EQ(marker.sid, opening ? "D" : "C");
    }
  }
}

TEST(RunMarkerLife, FirstWriteMakesAPrivateFolderAndTheCleanExitLeavesNothing) {
  // The mask must be set before LiveRun is built, because its constructor creates the folder and
  // the file. With 022 ordinary modes would come out open to reading by others, not as 0700 and
  // 0600.
  const mode_t old_mask = ::umask(022);
  LiveRun run;
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((run.dir.path() / "running").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(run.marker_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(run.on_disk(), run.run->marker);

  const fs::path terminated = terminated_marker_path(run.dir.path(), run.run->run_id);
  // Planted by hand, since no signal arrives in this test; the clean exit has to remove it along
  // with the marker.
  ovik_kl::testing::write_file(terminated.string(), "");
  end_run_cleanly(*run.run);
  EXPECT_FALSE(fs::exists(run.marker_path()));
  EXPECT_FALSE(fs::exists(terminated));
  // Nothing writes the marker again.
  mirror_session_update(*run.run, update("A", "ok", 0, true), 1);
  // Each of these calls would bring the marker back if the ended state were not checked, and the
  // next start would then take this finished run for one that was cut short.
  record_run_panic(*run.run, 5, "A");
  // After the end the refresh still answers true, although it writes nothing.
  EXPECT_TRUE(refresh_session_end(*run.run, "A", 9, false));
  EXPECT_FALSE(write_first_run_marker(*run.run));
  EXPECT_FALSE(fs::exists(run.marker_path()));
  EXPECT_FALSE(fs::exists(run.marker_path().string() + ".tmp"));
}

// The handler sets the child's own copy. The parent cannot see that change and learns of it
// through the child's exit status.
bool g_own_handler_ran = false;
void own_sigint_handler(int) { g_own_handler_ran = true; }

// Runs `body` in a forked child and gives its wait status.
template <typename Body>
int in_child(Body body) {
  const pid_t child = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor flushes output
  // buffers copied from the parent, which would print twice.
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // This is the raw wait status. Take it apart with WIFSIGNALED, WTERMSIG, WIFEXITED and
  // WEXITSTATUS before comparing it with anything.
  return status;
}

TEST(TerminationMarker, DefaultSignalLeavesThePrivateMarkerAndEndsTheProcessBySignal) {
  TempDir dir;
  fs::create_directories(dir.path() / "running");
  const fs::path marker = terminated_marker_path(dir.path(), "0000000000001-1");
  // The handlers are installed in a child because they change signal handling for the whole
  // process and the raised signal is meant to kill it. SIGHUP is first set to its default, since
  // an ignored SIGHUP, as under nohup, would be inherited across the fork.
  const int status = in_child([&] {
    ::umask(022);
    ::signal(SIGHUP, SIG_DFL);
    install_termination_handlers(marker);
    ::raise(SIGHUP);
    ::_exit(3);  // not reached: the signal ends the child
  });
  // The process has to die of the signal itself after leaving the marker, so that its parent sees
  // the true cause. An ordinary exit from the handler would fail here, as would reaching the exit
  // with 3.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  ASSERT_TRUE(fs::exists(marker));
  // The marker has no content; that the file exists is the whole message.
  EXPECT_EQ(fs::file_size(marker), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(marker.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TerminationMarker, SignalHandledBySomeoneElseKeepsItsHandlerAndLeavesNoMarker) {
  TempDir dir;
  fs::create_directories(dir.path() / "running");
  const fs::path marker = terminated_marker_path(dir.path(), "0000000000001-1");
  const int status = in_child([&] {
    ::signal(SIGINT, own_sigint_handler);
    // SIGINT already has a handler at this point, so installing must leave it in place. For that
    // the order of the two calls in the child matters.
    install_termination_handlers(marker);
    ::raise(SIGINT);
    ::_exit(g_own_handler_ran ? 0 : 1);
  });
  // The earlier handler returns, so the child runs on and exits normally with 0. Had the installer
  // taken over the signal, the child would have ended by signal or exited with 1.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the earlier handler ran";
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tellvane::run_state_tests
