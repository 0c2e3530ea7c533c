// The real `zelto` executable: what lands on standard output, on standard error, and
// the exit code.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/engine/tests/support/refine_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

// POSIX leaves this declaration to the program. The array holds "name=value" strings and ends with
// a null pointer.
extern char** environ;

namespace zelto::cli {
namespace {

using Finished = testing::ZeltoExit;

// This test run's own environment, for the flows that never reach the run.
testing::ZeltoEnv inherited_environment() {
  testing::ZeltoEnv environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Split at the first '=' only, so a value may hold more of them: "A=b=c" gives the name "A"
    // and the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = text.substr(0, eq);
    // The process harness hands the sanitizers' settings on by itself.
    if (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS") continue;
    environment.emplace(name, text.substr(eq + 1));
  }
  return environment;
}

// Blocks until the executable has ended. It runs with the caller's real HOME and session bus, so
// it suits only command lines that are answered before any ledger or keychain is opened.
Finished run_zelto(std::vector<std::string> words) {
  return testing::SpawnedZelto(std::move(words), inherited_environment()).finish();
}

// The version line is compared whole, so a change of the version number has to be made here too.
TEST(ZeltoBinary, VersionAndHelpAskedForGoToStdoutWithExitZero) {
  for (std::string flag : {"--version", "-V"}) {
    Finished version = run_zelto({flag});
    EXPECT_EQ(version.out, "zelto 0.6.2\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.code, 0);
  }
  Finished help = run_zelto({"--help"});
  // Only the start is compared, so the rest of the help may change. This long form goes on with a
  // description, where the help printed for a bare `zelto` goes straight to its usage line.
  EXPECT_TRUE(
      help.out.starts_with("Run the Zelto knowledge layer without the desktop app.\n\nThe knowledge layer opens"))
      << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.code, 0);
}

// Exit code 2 marks a command line that was never run, as opposed to 1 for a run that failed.
// Standard output stays empty, so a script reading it never takes help text for an answer.
TEST(ZeltoBinary, TheHelpThatStandsInForASubcommandAndUsageErrorsGoToStderrWithExitTwo) {
  Finished bare = run_zelto({});
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(
      bare.err.starts_with("Run the Zelto knowledge layer without the desktop app.\n\nUsage: zelto [OPTIONS] "
                           "<COMMAND>\n\nCommands:\n  health"))
      << bare.err;
  EXPECT_EQ(bare.code, 2);

  Finished unknown = run_zelto({"frobnicate"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "error: unrecognized subcommand 'frobnicate'\n\nUsage: zelto [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(unknown.code, 2);

  // The byte 0xFF occurs in no valid UTF-8 text, so the refusal must come from reading the
  // arguments, before `track` could write to a ledger.
  Finished not_utf8 = run_zelto({"track", "\xff"});
  EXPECT_EQ(not_utf8.out, "");
  EXPECT_TRUE(not_utf8.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << not_utf8.err;
  EXPECT_EQ(not_utf8.code, 2);
}

// ---------------------------------------------------------------------------------------
// Flows that reach the run: each with an environment of its own, so nothing reaches the
// desktop's keyring, bus or data.

namespace fs = std::filesystem;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScriptedAnswer;

using ZeltoEnvironment = testing::ZeltoEnv;
using ZeltoProcess = testing::SpawnedZelto;

/// A second process that holds the ledger lock the way the desktop program does: flock
/// on the lock file, with its own pid written in it. The shell hands its pid to the
/// helper it becomes through exec.
class AppHoldsTheLedger {
 public:
  // Starts the holder and returns only after its first output line has arrived or its output has
  // ended. The lock attempt is therefore settled by then, and locked() tells how it went.
  explicit AppHoldsTheLedger(const fs::path& lock_file) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own stdin, it would never see that input end and the destructor would wait
    // for ever. The copies made by dup2 on descriptors 0 and 1 do not carry the flag, so those two
    // survive the exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The words after the command string become the shell's $0 and $1: the holder's path and the
    // lock file. Because exec keeps the process id, the "$$" passed on equals pid_, which is what
    // the test later compares with the file's content.
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$$\"", ZELTO_FLOCK_HOLDER, lock_file.string()};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, so args must stay unchanged until posix_spawn
    // has returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Kept open for the object's whole life: the holder stays until this end is closed.
    stdin_ = to_child[1];
    if (spawned != 0) throw std::runtime_error("posix_spawn of the lock holder failed");
    // Read byte by byte up to the newline, which is dropped. If the holder dies early, read
    // returns 0 and the line stays short or empty, so locked() is false instead of the test
    // hanging.
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    ::close(from_child[0]);
  }
  // The order matters: closing the pipe tells the holder to leave, and only then can waitpid
  // return. After the wait the child is reaped and its flock is gone with it.
  ~AppHoldsTheLedger() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  AppHoldsTheLedger(const AppHoldsTheLedger&) = delete;
  AppHoldsTheLedger& operator=(const AppHoldsTheLedger&) = delete;

  bool locked() const { return first_line_ == "locked"; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string first_line_;
};

// Gives the member names in the order they stand in the text, since Boost.JSON objects keep
// insertion order; comparisons with this result check the order too. A line that is no JSON object
// throws and fails the test. A trailing newline is accepted as white space.
std::vector<std::string> json_keys(const std::string& line) {
  std::vector<std::string> keys;
  const boost::json::value value = boost::json::parse(line);
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

// Every test gets a fresh temporary folder, and the ledger and state database paths lie inside it,
// so tests share no data on disk.
class ZeltoRun : public ::testing::Test {
 protected:
  /// A home of the test's own, no session bus (the address names nothing), no cloud.
  ZeltoEnvironment environment() const {
    // This is the whole environment of the child; nothing is inherited. TZ is fixed because the
    // briefing's day and ready time are compared as text.
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (root / "home").string()},
            {"TZ", "UTC"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}};
  }
  Finished run(std::vector<std::string> words, const ZeltoEnvironment& environment) {
    return ZeltoProcess(std::move(words), environment).finish();
  }
  Finished run(std::vector<std::string> words) { return run(std::move(words), environment()); }
  /// The paths named: the run asks no keychain and no cloud.
  std::vector<std::string> named(std::vector<std::string> words) const {
    // The options go in front of the caller's words because they belong to the tool as a whole and
    // not to the subcommand.
    std::vector<std::string> all{"--work-dir", work.string(), "--state-db", state_db.string()};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }

  // Must stay the first member: the paths below are initialised from it in the order of
  // declaration.
  ovik_kl::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path work = root / "w";
  const fs::path ledger = work / "kl";
  const fs::path state_db = root / "s.db";
};

// Naming both paths answers the question of whose data it is, so the run succeeds although this
// environment has no keychain to ask.
TEST_F(ZeltoRun, NamedPathsAnswerHealthWithoutAKeychainOrACloud) {
  Finished health = run(named({"--keyless", "--json", "health"}));
  EXPECT_EQ(health.code, 0) << health.err;
  ASSERT_TRUE(health.out.ends_with("\n"));
  // The first newline is also the last character, so the answer is exactly one line.
  EXPECT_EQ(health.out.find('\n'), health.out.size() - 1) << health.out;
  EXPECT_EQ(json_keys(health.out), (std::vector<std::string>{"contract", "mode", "articleCount", "followUp"}));
  struct stat folder {};
  // Nothing created this folder before the run, so health itself made it, open to its owner alone.
  // The mask 0777 drops the file type bits from the mode.
  ASSERT_EQ(::stat(ledger.c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // The second run finds the ledger already there and must answer in the same shape; with --quiet
  // the notes on standard error disappear as well.
  Finished quiet = run(named({"--keyless", "--quiet", "--json", "health"}));
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(json_keys(quiet.out), (std::vector<std::string>{"contract", "mode", "articleCount", "followUp"}));
}

TEST_F(ZeltoRun, ARunThatCannotTellWhoseDataItIsNeverTouchesTheLedgerFolder) {
  // No bus: the keychain cannot be read, and --work-dir alone leaves the state database
  // to the account.
  Finished health = run({"--work-dir", work.string(), "--keyless", "health"});
  EXPECT_EQ(health.code, 1);
  EXPECT_EQ(health.out, "");
  // The last line is the failure; the keyring's own warning may come before it.
  EXPECT_NE(health.err.find("zelto: keychain: "), std::string::npos) << health.err;
  EXPECT_TRUE(health.err.ends_with("; set `ZELTO_SESSION_BEARER` to skip the keychain, or name the paths with "
                                   "--work-dir and --state-db\n"))
      << health.err;
  // The missing folder proves the order: the account has to be known before anything is created,
  // even under a work folder the user named.
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(ZeltoRun, EjectWritesTheCartridgeFileOrEndsWithTheWriteTextAndExitOne) {
  const fs::path out = root / "out.json";
  Finished wrote = run(named({"--keyless", "eject", "-o", out.string()}));
  EXPECT_EQ(wrote.code, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "");
  const std::string text = ovik_kl::testing::read_file(out.string());
  ASSERT_FALSE(text.empty());
  // The file ends with the last byte of the JSON, without a newline.
  EXPECT_NE(text.back(), '\n');
  const boost::json::value cartridge = boost::json::parse(text);
  // The number in the message is checked against the file just written, so the two cannot drift
  // apart.
  const std::size_t files = cartridge.as_object().at("files").as_object().size();
  EXPECT_TRUE(
      wrote.err.ends_with("wrote the cartridge (" + std::to_string(files) + " files) to " + out.string() + "\n"))
      << wrote.err;
  struct stat written {};
  ASSERT_EQ(::stat(out.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0600u);

  // A directory cannot be replaced by the file: the write text, and no temp file left.
  const fs::path folder = root / "target";
  // The file cannot take the place of an existing directory, which makes the last step of the
  // write fail after a temporary file may already exist.
  fs::create_directory(folder);
  Finished refused = run(named({"--keyless", "--quiet", "eject", "--output", folder.string()}));
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "zelto: write " + folder.string() + ": Is a directory\n");
  EXPECT_EQ(refused.code, 1);
  // The search covers the target's parent folder, where a leftover temporary file would lie.
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zelto-write-")) << entry.path();
  }
}

TEST_F(ZeltoRun, TheBriefingOfAnEmptyLedgerIsTodayAloneUnderTheMachinesNode) {
  // The child's PATH is only /usr/bin and /bin, so a node installed elsewhere on the machine would
  // not be found by the tool.
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node in /usr/bin";
  // 2026-06-03T10:00:00Z, a Wednesday.
  Finished briefing = run(named({"--keyless", "--quiet", "--json", "briefing", "--now-ms", "1780480800000"}));
  ASSERT_EQ(briefing.code, 0) << briefing.err;
  const boost::json::value answer = boost::json::parse(briefing.out);
  const boost::json::array& days = answer.at("days").as_array();
  // With an empty ledger no other day has anything to show, so a second entry would mean that
  // empty days are listed.
  ASSERT_EQ(days.size(), 1U) << briefing.out;
  EXPECT_EQ(days[0].at("type"), "day") << briefing.out;
  EXPECT_EQ(days[0].at("day").at("key"), "2026-06-03") << briefing.out;
  // A weekday after the default briefing time of 08:00.
  EXPECT_EQ(answer.at("readyAt"), "2026-06-03T08:00:00+00:00") << briefing.out;
  EXPECT_EQ(answer.at("selectionRule"), "briefing-days:briefingStack (only=null, TS headless)");

  // The month has one digit. The date would name a real day, yet the form is refused, so the check
  // covers the written shape as well as the calendar.
  Finished bad_date = run(named({"--keyless", "--quiet", "briefing", "--date", "2026-2-03"}));
  EXPECT_EQ(bad_date.code, 1);
  EXPECT_EQ(bad_date.err,
            "zelto: --date must be a real YYYY-MM-DD calendar date (for example 2026-09-23), got: \"2026-2-03\"\n");
}

TEST_F(ZeltoRun, WhileTheAppHoldsTheLedgerTheToolReadsAndRefusesTheWrite) {
  // A first run creates the ledger folder, so that the holder has a place for its lock file. It
  // has ended by the time the holder starts, so its own lock is free again.
  ASSERT_EQ(run(named({"--keyless", "--quiet", "health"})).code, 0);
  const fs::path lock_file = ledger / "log.jsonl.lock";
  AppHoldsTheLedger app(lock_file);
  ASSERT_TRUE(app.locked());
  const std::string pid = std::to_string(app.pid());
  ASSERT_EQ(ovik_kl::testing::read_file(lock_file.string()), pid);

  // Run without --quiet, because the note naming the holder's pid on standard error is part of
  // what is checked.
  Finished health = run(named({"health"}));
  EXPECT_EQ(health.code, 0) << health.err;
  EXPECT_TRUE(health.out.starts_with("runtime       " + ledger.string() + " (read-only, the app holds it)\n"))
      << health.out;
  EXPECT_NE(health.err.find("knowledge layer: the app has this ledger open (pid " + pid +
                            "); reads answer here, writes go through the app\n"),
            std::string::npos)
      << health.err;

  Finished actions = run(named({"--quiet", "--json", "actions"}));
  EXPECT_EQ(actions.code, 0);
  EXPECT_TRUE(actions.out.starts_with("{\"capability\":\"d2-workbench\",\"operations\":[")) << actions.out;

  // Read-only comes before keyless: the text names the lock, not the missing model.
  Finished refine = run(named({"--quiet", "--keyless", "refine"}));
  EXPECT_EQ(refine.code, 1);
  EXPECT_EQ(refine.out, "");
  EXPECT_EQ(refine.err, "zelto: engine: the knowledge layer is open read-only: writes go through the process that "
                        "holds " +
                            lock_file.string() + "\n");

  // The tool never took the holder's lock or wrote its file.
  EXPECT_EQ(ovik_kl::testing::read_file(lock_file.string()), pid);
  // The probe asks from another process whether the lock can be had. It must fail, since the
  // holder is still alive and three runs of the tool have come and gone.
  EXPECT_FALSE(zelto::testing::FlockHolder::another_process_can_lock(lock_file.string()));
}

TEST_F(ZeltoRun, TheSessionVariableOpensTheAccountsLedgerInTheDataFolder) {
  // Stands in for the account service: whatever is asked, it answers that the session belongs to
  // user "a1", and that id becomes the account's folder name below.
  FakeHttpServer cloud;
  cloud.set_default_answer(
      {200, {{"Content-Type", "application/json"}}, R"({"user":{"id":"a1","email":"a1@example.com"}})"});
  ZeltoEnvironment environment = this->environment();
  environment["ZELTO_SESSION_BEARER"] = "tok";
  // The address ends in two slashes, while the request must arrive under a path with a single
  // leading slash, so the tool has to trim the ends when it joins them.
  environment["CLOUD_AUTH_URL"] = cloud.url("//");
  environment["XDG_DATA_HOME"] = (root / "d").string();

  // No path is named here, so both the ledger and the state database follow from the account.
  Finished health = run({"--keyless", "--quiet", "health"}, environment);
  EXPECT_EQ(health.code, 0) << health.err;
  const fs::path account_ledger = root / "d" / "works.quenth.zelto.dev" / "accounts" / "a1" / "kl";
  EXPECT_TRUE(health.out.starts_with("runtime       " + account_ledger.string() + " (read-write)\n")) << health.out;
  EXPECT_TRUE(fs::is_directory(account_ledger));
  // One request for the whole run: the session is looked up once and not again for each path.
  ASSERT_EQ(cloud.request_count(), 1u);
  EXPECT_EQ(cloud.requests().front().target, "/api/auth/get-session");
}

// A ledger on which `refine` has work: the owner edited article "a", and "gamma" shares
// its marker, so the cycle asks the model to re-project gamma.
void write_refine_ready_ledger(const fs::path& folder) {
  namespace engine_testing = ovik_kl::engine::testing;
  // The rows are written through a test engine in its own temporary folder, and only its log is
  // copied, so the tool meets the ledger as a plain file with no lock left on it.
  engine_testing::TestEngine opened;
  opened.register_schemas(
      {"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "MARKER_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  const auto derived = ovik_kl::core::fsl::Epistemic::derived;
  opened.put_row("d2:article:a", "article", engine_testing::refine_article_payload("a", "a.md"), derived);
  opened.put_row("d2:source:a-md", "source-fact",
                 engine_testing::refine_source_payload("Alpha notes: the launch moved to the third of May."), derived);
  // Unlike the other rows this one is not marked derived: it is the owner's own statement about
  // article "a".
  opened.put_row("d2:authored-override:a:article", "authored-override",
                 R"({"target_article":"a","field":"article","value":"Edited."})");
  opened.put_row("d2:article:gamma", "article", engine_testing::refine_article_payload("gamma", "gamma.md"), derived);
  opened.put_row("d2:source:gamma-md", "source-fact",
                 engine_testing::refine_source_payload("Gamma notes: the launch is planned for the first of May."),
                 derived);
  // Listing both articles here is what carries the edit of "a" over to gamma. Without this row the
  // cycle would find nothing to ask the model, and the test would wait in vain for a request.
  opened.put_row("d2:marker:m1", "marker",
                 R"({"slug":"m1","label":"m1","kind":"semantic","status":"core","contains":[],"cited_source":{},)"
                 R"("article_refs":["a","gamma"],"worker_provider":"p"})",
                 derived);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  // The engine is still open at this point, so the copy relies on each row being in the file once
  // put_row has returned.
  fs::copy_file(opened.dir.path() / "log.jsonl", folder / "log.jsonl");
}

TEST_F(ZeltoRun, AnInterruptDuringAStalledRefineEndsWith130AndFreesTheLedgerAtOnce) {
  // `view` answers before a signal could reliably land in it; a refine whose model
  // never answers stays in its command until the signal comes, for either signal.
  write_refine_ready_ledger(ledger);
  FakeHttpServer model;
  // The server takes the request and never replies, which holds the refine inside its command.
  model.set_default_answer(ScriptedAnswer{.silent = true});
  ZeltoEnvironment environment = this->environment();
  environment["AI_HOST"] = model.url("");
  const fs::path lock_file = ledger / "log.jsonl.lock";

  // Counts requests over both rounds, because they share one server. If the first round made two
  // requests, the second waits for the third.
  std::size_t asked = 0;
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    ZeltoProcess refine(named({"--quiet", "refine"}), environment);
    ++asked;
    // The signal may only be sent once the request has arrived, since that proves the command is
    // under way. The three minutes are an upper limit and not a delay.
    ASSERT_TRUE(model.wait_for_requests(asked, std::chrono::minutes(3)));
    asked = model.request_count();
    refine.signal(number);
    Finished finished = refine.finish();
    // Both signals give 130 here, because run_command uses one code for every interrupted command
    // except `sources sync`, which picks its code by signal.
    EXPECT_EQ(finished.code, 130) << finished.err;
    EXPECT_EQ(finished.out, "");
    // Before it, the keychain's note that no account names the AI key (no bus here).
    EXPECT_TRUE(finished.err.ends_with("\nzelto: interrupted\n")) << finished.err;
    // The lock must be free as soon as the process has ended. The second round needs this too:
    // with the lock still held, its refine would be refused as read-only and never reach the
    // model.
    EXPECT_TRUE(zelto::testing::FlockHolder::another_process_can_lock(lock_file.string()));
  }
}

}  // namespace
}  // namespace zelto::cli
