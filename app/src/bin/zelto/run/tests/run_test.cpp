// The run between the parsed command line and the command: the refusals, whose data it
// is, and the ledger folder and state database of each case of the folder table. The
// run is driven whole through `cli_run` with a secret store of the test's own (counting
// every keychain call), a loopback server as the cloud and temp folders as the
// platform's; the command is replaced by one that only looks at the context, except
// where the real dispatch and engine are the point.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/run/cli_run.hpp"
#include "app/src/bin/zelto/account/identity.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/fake_secret_store.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
using testing::CapturedOutput;
using testing::FakeSecretStore;
using zelto::testing::FakeHttpServer;

// Every variable the run (and the open after it) reads; each test starts with them unset
// and gets the process's values back afterwards.
constexpr const char* kRunVariables[] = {"HOME",           "XDG_DATA_HOME",        "XDG_CONFIG_HOME",
                                         "KL_STATE_DIR",   "KL_WORK_DIR",          "KL_FIXTURE",
                                         "CLOUD_AUTH_URL", "ZELTO_SESSION_BEARER", "AI_HOST",
                                         "AI_API_KEY",     "AI_MODEL",             "DBUS_SESSION_BUS_ADDRESS"};

// Guards the process environment for one scope: construction saves and clears every name in
// kRunVariables, destruction puts the saved state back. Guards nest, because an inner one saves
// what the outer scope had set and restores exactly that.
class RunEnvironment {
 public:
  RunEnvironment() {
    for (const char* name : kRunVariables) {
      // A variable that is set but empty is saved as an empty string, while an unset one gets no
      // entry. The destructor relies on that difference.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  ~RunEnvironment() {
    for (const char* name : kRunVariables) {
      auto found = saved_.find(name);
      // No entry means the variable was unset at construction, so a value the test gave it is
      // removed rather than left as an empty string.
      if (found == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, found->second.c_str(), 1);
      }
    }
  }
  // A copy would restore the same values a second time, at whatever moment it happened to be
  // destroyed.
  RunEnvironment(const RunEnvironment&) = delete;
  RunEnvironment& operator=(const RunEnvironment&) = delete;

  // Changes the live environment without recording anything. The change is undone only for names
  // in kRunVariables, and only while some guard is alive, so a new variable must join that list
  // first.
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// What one run left behind. The code starts at -1, so a run that assigned nothing cannot pass for
// exit 0 or 1.
struct RunFinished {
  int code = -1;
  std::string out;
  std::string err;
  /// The context's folders when the run got as far as building it.
  std::optional<RunPaths> paths;
};

// Whether the request carries `Authorization: <value>` (the name in any case).
bool carries_authorization(const zelto::testing::RecordedRequest& request, std::string_view value) {
  for (const auto& [name, text] : request.headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold. Only the name is folded: the value must match exactly, so
    // "bearer tok" does not equal "Bearer tok".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization" && text == value) return true;
  }
  return false;
}

std::string get_session_answer(std::string_view id, std::string_view email) {
  return "{\"session\":{\"id\":\"s\"},\"user\":{\"id\":\"" + std::string(id) + "\",\"email\":\"" + std::string(email) +
         "\"}}";
}

// Any folder named "kl" or any ledger lock file below `root`.
bool holds_a_ledger_folder(const fs::path& root) {
  // With the error_code overloads a folder that cannot be read does not throw: the loop ends there
  // and the answer is what was found so far, which is false for a root that does not exist.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() == "kl" || it->path().filename() == "log.jsonl.lock") return true;
  }
  return false;
}

// Gives each test a cleared environment, a temp folder as home and a fresh secret store. The
// members are built before the constructor body runs, so HOME is set after the guard has cleared
// it, and the guard restores the real values last because it is destroyed last.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    RunEnvironment::set("HOME", home.string());
    // Nothing here may reach the desktop's keyring or any bus.
    RunEnvironment::set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
  }

  /// Runs `zelto <words>`. Unless `real_command`, the command only answers 0: the test
  /// sees the run's decisions, and nothing opens the ledger.
  RunFinished run(std::vector<std::string> words, bool real_command = false) {
    CapturedOutput output;
    RunFinished finished;
    {
      // The inner scope destroys the context and the runtime before the captured texts are read.
      // The objects the callback refers to, `finished` among them, are declared outside it and
      // outlive both.
      ToolRuntime runtime;
      RunContext context{output, runtime, secrets};
      // This hook is the only place that fills `paths`, so an empty optional shows that the run
      // ended before it had built a command context.
      context.on_context = [&](const CommandContext& built) {
        finished.paths = RunPaths{built.ledger_dir, built.state_db};
      };
      // With real_command the member is left as RunContext made it, and the run goes on to the
      // real dispatch and engine.
      if (!real_command) {
        context.command = [](const Cli&, CommandContext&) -> boost::asio::awaitable<RunOutcome> { co_return 0; };
      }
      // The first argument is the program name, as in argv: run({"health"}) passes {"zelto",
      // "health"}.
      std::vector<std::string> args{"zelto"};
      args.insert(args.end(), words.begin(), words.end());
      finished.code = runtime.block_on(cli_run(std::move(args), context));
    }
    finished.out = output.out_text();
    finished.err = output.err_text();
    return finished;
  }

  // The order of these members matters: `root` is initialized from `dir` and `home` from `root`,
  // and the environment is cleared before any of them.
  RunEnvironment environment;
  ovik_kl::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path home = root / "home";
  // run() hands over whatever store this points to at that moment. Tests that run several times
  // assign a new one in between, so that recorded calls, bound name and account start empty again.
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
};

// Each case runs with the real dispatch and a usable stored session. Zero keychain calls and no
// folder therefore come from the refusal itself, not from there being nothing to read or open.
TEST_F(RunTest, RefusalsComeBeforeAnyKeychainReadAndLeaveNoLedgerFolder) {
  // Pins the length of the text. The comparisons below use the constant itself and would not
  // notice an edit to it.
  EXPECT_EQ(kAppFlagGoneText.size(), 223u);
  struct Case {
    std::vector<std::string> words;
    std::string_view text;
    /// Whether the store was bound before the refusal.
    bool bound;
  };
  // The first case carries both --app and --world and expects the --app text, so that refusal
  // wins. The fourth names both paths and is still refused, so naming them does not get --world
  // through. The `context` command is the one refused before the store is bound.
  const std::vector<Case> cases{
      {{"--app", "--world", "/x", "view"}, kAppFlagGoneText, true},
      {{"--app", "view"}, kAppFlagGoneText, true},
      {{"--world", "/x", "health"}, kNoWorldsText, true},
      {{"--work-dir", (root / "w").string(), "--state-db", (root / "s.db").string(), "--world", "/x", "health"},
       kNoWorldsText,
       true},
      {{"context", "opened", "c1"}, kNoWorldsText, false},
  };
  for (const Case& refused : cases) {
    secrets = std::make_shared<FakeSecretStore>();
    secrets->put_session("tok", {{"account", "a1"}, {"email", "a1@example.com"}});
    RunFinished finished = run(refused.words, true);
    SCOPED_TRACE(refused.words.front() + " " + refused.words.back());
    EXPECT_EQ(finished.code, 1);
    EXPECT_EQ(finished.out, "");
    // The whole of standard error is compared, so an extra line or a second copy of the text fails
    // the case.
    EXPECT_EQ(finished.err, "zelto: " + std::string(refused.text) + "\n");
    EXPECT_EQ(secrets->keychain_calls(), 0u);
    EXPECT_EQ(secrets->bound().has_value(), refused.bound);
    EXPECT_FALSE(finished.paths.has_value());
    EXPECT_FALSE(holds_a_ledger_folder(root));
  }
}

// The ledger folder and the state database are chosen separately. For the ledger, --work-dir W
// gives W/kl, then KL_STATE_DIR is taken as it is, then KL_WORK_DIR X gives X/kl, and last comes
// the account's folder. With --production the two variables do not count, but --state-db still
// does.
TEST_F(RunTest, TheFolderTableGivesEachCaseItsLedgerFolderAndStateDatabase) {
  const fs::path data = root / "data";
  const fs::path w = root / "w";
  const fs::path w2 = root / "w2";
  const fs::path k = root / "k";
  const fs::path s = root / "s.db";
  // The two account folders differ only in the application id, which keeps development data apart
  // from that of the installed app for the same account a1.
  const fs::path dev_account = data / "works.quenth.zelto.dev" / "accounts" / "a1";
  const fs::path installed_account = data / "works.quenth.zelto" / "accounts" / "a1";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::map<std::string, std::string> variables;
    fs::path ledger;
    fs::path state_db;
    // True when at least one of the two paths falls back to the account's folder. Only when both
    // are named can the run do without knowing the account.
    bool account_looked_up;
  };
  const std::vector<Case> cases{
      {"work dir and state db", {"--work-dir", w.string(), "--state-db", s.string()}, {}, w / "kl", s, false},
      {"KL_STATE_DIR and state db", {"--state-db", s.string()}, {{"KL_STATE_DIR", k.string()}}, k, s, false},
      {"KL_WORK_DIR and state db", {"--state-db", s.string()}, {{"KL_WORK_DIR", w2.string()}}, w2 / "kl", s, false},
      {"KL_STATE_DIR beats KL_WORK_DIR",
       {"--state-db", s.string()},
       {{"KL_STATE_DIR", k.string()}, {"KL_WORK_DIR", w2.string()}},
       k,
       s,
       false},
      {"--work-dir beats both",
       {"--work-dir", w.string(), "--state-db", s.string()},
       {{"KL_STATE_DIR", k.string()}, {"KL_WORK_DIR", w2.string()}},
       w / "kl",
       s,
       false},
      {"work dir only", {"--work-dir", w.string()}, {}, w / "kl", dev_account / "zelto-state.db", true},
      {"KL_STATE_DIR only", {}, {{"KL_STATE_DIR", k.string()}}, k, dev_account / "zelto-state.db", true},
      {"state db only", {"--state-db", s.string()}, {}, dev_account / "kl", s, true},
      {"neither", {}, {}, dev_account / "kl", dev_account / "zelto-state.db", true},
      {"installed app with state db",
       {"--production", "--state-db", s.string()},
       {{"KL_STATE_DIR", k.string()}, {"KL_WORK_DIR", w2.string()}},
       installed_account / "kl",
       s,
       true},
      {"installed app",
       {"--production"},
       {{"KL_STATE_DIR", k.string()}, {"KL_WORK_DIR", w2.string()}},
       installed_account / "kl",
       installed_account / "zelto-state.db",
       true},
  };
  for (const Case& folders : cases) {
    SCOPED_TRACE(folders.name);
    // A guard for each case, so one row's variables cannot leak into the next. It also clears what
    // the fixture set, which is why HOME and the bus address are set again right after it.
    RunEnvironment reset;
    RunEnvironment::set("HOME", home.string());
    RunEnvironment::set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
    RunEnvironment::set("XDG_DATA_HOME", data.string());
    for (const auto& [name, value] : folders.variables) RunEnvironment::set(name.c_str(), value);
    secrets = std::make_shared<FakeSecretStore>();
    secrets->put_session("tok", {{"account", "a1"}, {"email", "a1@example.com"}});

    // The row is const, so its words are copied before the command is added after the options.
    std::vector<std::string> words = folders.words;
    words.push_back("health");
    RunFinished finished = run(words);
    EXPECT_EQ(finished.code, 0) << finished.err;
    // Guards the dereferences below. A failure here leaves the whole test, so the later rows are
    // not run.
    ASSERT_TRUE(finished.paths.has_value());
    EXPECT_EQ(finished.paths->ledger_dir, folders.ledger);
    EXPECT_EQ(finished.paths->state_db, folders.state_db);
    // Looks only at the first word, so a row for the installed app must put --production first.
    const bool production = !words.empty() && words.front() == "--production";
    EXPECT_EQ(secrets->bound(), production ? "works.quenth.zelto" : "works.quenth.zelto.dev");
    if (folders.account_looked_up) {
      // The session read must be the first call recorded on the store. The account it yields is
      // then set on the store as well.
      EXPECT_EQ(secrets->calls().front(), (FakeSecretStore::Call{"session", std::nullopt}));
      EXPECT_EQ(secrets->account(), "a1");
    } else {
      EXPECT_EQ(secrets->keychain_calls(), 0u);
      EXPECT_EQ(secrets->account(), std::nullopt);
    }
    // The run computes the folders; it creates none of them.
    EXPECT_FALSE(holds_a_ledger_folder(root));
  }
}

// An empty ZELTO_SESSION_BEARER counts as unset. The loopback cloud is there so that a request, if
// one were made, would be counted.
TEST_F(RunTest, AnEmptySessionVariableReadsTheKeychainAndARelativeDataHomeIsIgnored) {
  FakeHttpServer cloud;
  RunEnvironment::set("CLOUD_AUTH_URL", cloud.url("/"));
  RunEnvironment::set("ZELTO_SESSION_BEARER", "");
  // A relative data home is skipped in favour of .local/share below HOME, so the paths expected
  // further down start at `home` and not at the working directory.
  RunEnvironment::set("XDG_DATA_HOME", "rel/x");
  secrets->put_session("stored", {{"account", "a1"}});

  RunFinished finished = run({"health"});
  EXPECT_EQ(finished.code, 0) << finished.err;
  const fs::path account = home / ".local" / "share" / "works.quenth.zelto.dev" / "accounts" / "a1";
  ASSERT_TRUE(finished.paths.has_value());
  EXPECT_EQ(*finished.paths, (RunPaths{account / "kl", account / "zelto-state.db"}));
  EXPECT_GE(secrets->keychain_calls(), 1u);
  // The attributes named the account: the cloud was not asked.
  EXPECT_EQ(cloud.request_count(), 0u);
}

// The bearer in the variable belongs to a1 while the stored session names "other". A run that read
// the keychain would end in accounts/other, so the path alone shows which source was used.
TEST_F(RunTest, TheSessionVariableAsksTheCloudOnceAndNeverTheKeychain) {
  FakeHttpServer cloud;
  cloud.set_default_answer({200, {{"Content-Type", "application/json"}}, get_session_answer("a1", "a1@example.com")});
  // Trailing slashes of the base are dropped: one "/" before the path.
  RunEnvironment::set("CLOUD_AUTH_URL", cloud.url("//"));
  RunEnvironment::set("ZELTO_SESSION_BEARER", "tok");
  RunEnvironment::set("XDG_DATA_HOME", (root / "d").string());
  secrets->put_session("stored", {{"account", "other"}});

  RunFinished finished = run({"health"});
  EXPECT_EQ(finished.code, 0) << finished.err;
  const fs::path account = root / "d" / "works.quenth.zelto.dev" / "accounts" / "a1";
  ASSERT_TRUE(finished.paths.has_value());
  EXPECT_EQ(*finished.paths, (RunPaths{account / "kl", account / "zelto-state.db"}));
  // Exactly one request, and an ASSERT because front() below needs one to exist.
  ASSERT_EQ(cloud.request_count(), 1u);
  const auto request = cloud.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/auth/get-session");
  EXPECT_TRUE(carries_authorization(request, "Bearer tok")) << request.raw;
  EXPECT_EQ(secrets->keychain_calls(), 0u);
  // The account is set on the store even though the keychain itself was never read.
  EXPECT_EQ(secrets->account(), "a1");
}

// The runs share one server, so its request count adds up: 0 after the first run and 1 after the
// second.
TEST_F(RunTest, AStoredSessionIsAskedOfTheCloudOnlyWhenItsAttributesNameNoValidAccount) {
  FakeHttpServer cloud;
  cloud.set_default_answer({200, {{"Content-Type", "application/json"}}, get_session_answer("a2", "a2@example.com")});
  RunEnvironment::set("CLOUD_AUTH_URL", cloud.url("/"));
  RunEnvironment::set("XDG_DATA_HOME", (root / "d").string());

  // A valid attribute: that account, no request.
  secrets->put_session("stored-tok", {{"account", "a1"}, {"email", "a1@example.com"}});
  RunFinished named = run({"health"});
  EXPECT_EQ(named.code, 0) << named.err;
  ASSERT_TRUE(named.paths.has_value());
  EXPECT_EQ(named.paths->ledger_dir, root / "d" / "works.quenth.zelto.dev" / "accounts" / "a1" / "kl");
  EXPECT_EQ(cloud.request_count(), 0u);

  // An id with a "." would climb out of nothing, but it is no account id: the cloud is
  // asked with the stored bearer, and its answer decides.
  secrets = std::make_shared<FakeSecretStore>();
  secrets->put_session("stored-tok", {{"account", "ab.c"}});
  RunFinished asked = run({"health"});
  EXPECT_EQ(asked.code, 0) << asked.err;
  ASSERT_TRUE(asked.paths.has_value());
  // The cloud answers a2 while the first session named a1, so the folder shows that the cloud's
  // answer decided.
  EXPECT_EQ(asked.paths->ledger_dir, root / "d" / "works.quenth.zelto.dev" / "accounts" / "a2" / "kl");
  ASSERT_EQ(cloud.request_count(), 1u);
  const auto request = cloud.requests().front();
  EXPECT_TRUE(carries_authorization(request, "Bearer stored-tok")) << request.raw;

  // The lookup's texts name where the bearer came from.
  cloud.set_default_answer({200, {{"Content-Type", "application/json"}}, "null"});
  secrets = std::make_shared<FakeSecretStore>();
  secrets->put_session("stored-tok", {{"account", "ab.c"}});
  // The status is 200 but the body is JSON null, which counts as a session the cloud does not
  // know. The run ends with 1 and builds no context.
  RunFinished unknown = run({"health"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "zelto: the cloud does not know the stored session: sign in again, or name the paths with --work-dir and "
            "--state-db\n");
  EXPECT_FALSE(unknown.paths.has_value());
}

// Three ways to end up without an account: no session stored, a keychain read that reports an
// error, and one that throws. Each must end in exit 1 with its own text.
TEST_F(RunTest, NobodySignedInOrAFailingKeychainEndsTheRunBeforeAnythingOpens) {
  // --work-dir settles only the ledger. The state database would still come from the account's
  // folder, so the missing session ends the run although the ledger path is known.
  const fs::path w = root / "w";
  // The real dispatch: had the run gone on, `health` would have opened w/kl.
  RunFinished nobody = run({"--work-dir", w.string(), "health"}, true);
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "zelto: nobody is signed in to Zelto Dev, so the tool does not know whose data to open: sign "
                        "in with `npm run app`, set ZELTO_SESSION_BEARER, or name the ledger and the state database "
                        "with --work-dir and --state-db\n");
  EXPECT_FALSE(fs::exists(w));
  EXPECT_FALSE(secrets->account().has_value());

  secrets = std::make_shared<FakeSecretStore>();
  // Here only --state-db is given, so it is the ledger folder that needs the account and leads to
  // the failing read.
  secrets->fail("session", "keyring_unavailable: no bus");
  RunFinished failing = run({"--state-db", (root / "s.db").string(), "health"}, true);
  EXPECT_EQ(failing.code, 1);
  EXPECT_EQ(failing.err,
            "zelto: keychain: keyring_unavailable: no bus; set `ZELTO_SESSION_BEARER` to skip the keychain, or name "
            "the paths with --work-dir and --state-db\n");

  secrets = std::make_shared<FakeSecretStore>();
  // The exception must not escape cli_run. Only the start of the message and the thrown text are
  // checked, so the wording between them is free to change.
  secrets->throw_on_read("the client broke");
  RunFinished broken = run({"health"}, true);
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.err.starts_with("zelto: the keychain read did not finish: ")) << broken.err;
  EXPECT_NE(broken.err.find("the client broke"), std::string::npos) << broken.err;
  EXPECT_FALSE(holds_a_ledger_folder(root));
}

// With both paths named no account is needed. The real command runs here, so the ledger folder is
// really created.
TEST_F(RunTest, NamedPathsOpenTheLedgerWithoutTheKeychainOrTheCloud) {
  FakeHttpServer cloud;
  RunEnvironment::set("CLOUD_AUTH_URL", cloud.url("/"));
  const fs::path w = root / "w";
  const fs::path s = root / "s.db";
  RunFinished health =
      run({"--work-dir", w.string(), "--state-db", s.string(), "--keyless", "--quiet", "--json", "health"}, true);
  EXPECT_EQ(health.code, 0) << health.err;
  EXPECT_EQ(health.err, "");
  ASSERT_TRUE(health.out.ends_with("\n"));
  // The first newline is also the last character, so the answer is exactly one line.
  EXPECT_EQ(health.out.find('\n'), health.out.size() - 1) << health.out;
  const boost::json::object answer = boost::json::parse(health.out).as_object();
  std::vector<std::string> keys;
  for (const auto& member : answer) keys.emplace_back(member.key());
  // boost::json::object keeps the order of insertion, so this pins the order of the keys as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "mode", "articleCount", "followUp"}));
  EXPECT_EQ(answer.at("mode"), "keyless");

  struct stat folder {};
  ASSERT_EQ(::stat((w / "kl").c_str(), &folder), 0);
  // The mask drops the file type bits from st_mode. What remains must be 0700: the owner may read,
  // write and enter, and others get nothing.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(secrets->keychain_calls(), 0u);
  EXPECT_EQ(cloud.request_count(), 0u);
}

// Builds its own context because run() can only replace the command with one that answers 0.
TEST_F(RunTest, AFailingCommandPrintsItsTextOnceAndExitsOne) {
  RunEnvironment::set("XDG_DATA_HOME", (root / "d").string());
  secrets->put_session("tok", {{"account", "a1"}});
  CapturedOutput output;
  int code = -1;
  {
    ToolRuntime runtime;
    RunContext context{output, runtime, secrets};
    context.command = [](const Cli&, CommandContext&) -> boost::asio::awaitable<RunOutcome> {
      // The command fails by returning text, not by throwing. The run adds the "zelto: " prefix
      // and the newline and replaces the word after "bearer", so abc123 is printed as [redacted].
      co_return std::unexpected(std::string("it failed, bearer abc123"));
    };
    code = runtime.block_on(cli_run({"zelto", "stats"}, context));
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output.out_text(), "");
  EXPECT_EQ(output.err_text(), "zelto: it failed, bearer [redacted]\n");
}

}  // namespace
}  // namespace zelto::cli
