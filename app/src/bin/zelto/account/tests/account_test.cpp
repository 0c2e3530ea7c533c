// The tool's folders from an injected environment, and the session lookup against a
// loopback server playing the cloud sign-in service.

#include "app/src/bin/zelto/account/account.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScopedEnv;
using zelto::testing::ScriptedAnswer;

// Stands in for the process environment and the home folder lookup, so the cases need not change
// real variables. A name missing from the map reads as unset, which differs from one mapped to an
// empty text; the cases use both. The lambdas own their copies, so the result may outlive the
// arguments.
FolderEnv folder_env(std::map<std::string, std::string> variables, std::optional<fs::path> user_home) {
  return FolderEnv{[variables = std::move(variables)](const char* name) -> std::optional<std::string> {
                     auto found = variables.find(name);
                     if (found == variables.end()) return std::nullopt;
                     return found->second;
                   },
                   [user_home] { return user_home; }};
}

// Flattens a path or a failure into one text, so that a table column can expect either.
std::string path_shown(const std::expected<fs::path, std::string>& path) {
  return path ? path->string() : "error: " + path.error();
}

// Each case checks two results from one environment: `data` is the account's folder, `config` is
// the state database of the old layout.
TEST(Folders, TheAccountFolderFollowsTheXdgRules) {
  const AppIdentity dev = development_identity();
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<fs::path> user_home;
    std::string data;
    std::string config;
  };
  // In order: absolute XDG folders win over HOME; relative ones are ignored, and HOME then wins
  // over `user_home`; empty variables count as unset, which leaves `user_home`. The last two cases
  // have no home at all. With only the configuration folder known, the old layout fails too, and
  // with the data folder's message, since it needs both folders. With only the data folder known,
  // just the configuration side fails.
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/data/x"}, {"XDG_CONFIG_HOME", "/conf/y"}, {"HOME", "/home/u"}},
       std::nullopt,
       "/data/x/works.quenth.zelto.dev/accounts/a1",
       "/conf/y/works.quenth.zelto.dev/zelto-state.db"},
      {{{"XDG_DATA_HOME", "rel/x"}, {"XDG_CONFIG_HOME", "rel/y"}, {"HOME", "/home/u"}},
       "/home/db",
       "/home/u/.local/share/works.quenth.zelto.dev/accounts/a1",
       "/home/u/.config/works.quenth.zelto.dev/zelto-state.db"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", ""}},
       "/home/db",
       "/home/db/.local/share/works.quenth.zelto.dev/accounts/a1",
       "/home/db/.config/works.quenth.zelto.dev/zelto-state.db"},
      {{{"XDG_CONFIG_HOME", "/conf/y"}},
       std::nullopt,
       "error: this platform reports no data dir; pass the path explicitly",
       "error: this platform reports no data dir; pass the path explicitly"},
      {{{"XDG_DATA_HOME", "/data/x"}},
       std::nullopt,
       "/data/x/works.quenth.zelto.dev/accounts/a1",
       "error: this platform reports no config dir; pass the path explicitly"},
  };
  for (const auto& c : cases) {
    const FolderEnv env = folder_env(c.variables, c.user_home);
    EXPECT_EQ(path_shown(default_account_dir(dev, "a1", env)), c.data);
    auto old = old_layout_paths(dev, env);
    EXPECT_EQ(old ? old->state_db.string() : "error: " + old.error(), c.config);
    if (old) {
      // The old `kl` folder is a sibling of `accounts`: two steps up from
      // `/data/x/works.quenth.zelto.dev/accounts/a1` is the application's folder, so
      // `/data/x/works.quenth.zelto.dev/kl` is expected.
      EXPECT_EQ(old->kl_folder, fs::path(c.data).parent_path().parent_path() / "kl");
    }
  }
  // The second argument is the word that appears in the message, so one function serves both kinds
  // of folder.
  EXPECT_EQ(path_shown(app_dir(std::nullopt, "config", dev)),
            "error: this platform reports no config dir; pass the path explicitly");
  EXPECT_EQ(account_dir("/d/works.quenth.zelto", "a1"), fs::path("/d/works.quenth.zelto/accounts/a1"));
}

// Without a `FolderEnv` argument the function reads the real process environment, which the cases
// above never touch.
TEST(Folders, TheProcessEnvironmentIgnoresARelativeDataHome) {
  ScopedEnv data("XDG_DATA_HOME", "rel/x");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(path_shown(default_account_dir(production_identity(), "a1")), "/home/u/.local/share/works.quenth.zelto/accounts/a1");
}

// The installed app falls back to the build's production address; a build that names
// none (the tree's own, and every test build) has no fallback.
TEST(CloudAuthUrl, TheEnvironmentFirstThenTheInstalledAppsBuiltInAddress) {
  // Taken from the build's own constant, so the test holds for builds with and without a
  // production address.
  const std::optional<std::string> built_in =
      kProductionCloudAuthUrl.empty() ? std::nullopt : std::optional<std::string>(kProductionCloudAuthUrl);
  // Unset and empty must behave alike. The development app gets nothing in either case, even in a
  // build that names a production address.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("CLOUD_AUTH_URL", value);
    EXPECT_EQ(cloud_auth_url(true), built_in);
    EXPECT_EQ(cloud_auth_url(false), std::nullopt);
  }
  // A set variable wins for both apps and comes back unchanged, with its trailing slash; slashes
  // are dealt with only when the request address is formed, as the lookup test below shows.
  ScopedEnv set("CLOUD_AUTH_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(cloud_auth_url(true), "http://127.0.0.1:9/");
  EXPECT_EQ(cloud_auth_url(false), "http://127.0.0.1:9/");
}

TEST(AccountFromSession, TheMissingAddressNamesTheDeploymentAndSendsNothing) {
  ScopedEnv unset("CLOUD_AUTH_URL", std::nullopt);
  const std::string text = missing_cloud_address_text();
  EXPECT_EQ(text, "CLOUD_AUTH_URL is not set: export it (for example CLOUD_AUTH_URL=" + std::string(kExampleCloudAuthUrl) +
                      ") or put it in .env; Gmail token exchange goes through the cloud");
  // Only one branch runs in a given build. The production lookup is tried only where no address is
  // built in; otherwise it would have an address to call.
  if (kProductionCloudAuthUrl.empty()) {
    // The example is a reserved name that never resolves, never an invented host.
    EXPECT_EQ(kExampleCloudAuthUrl, "https://cloud.example");
    EXPECT_EQ(missing_cloud_address_text(true),
              "--production needs the installed app's cloud service, and this build names none: build it with "
              "-DZELTO_CLOUD_URL=https://<host>, or export CLOUD_AUTH_URL");
    auto installed = zelto::testing::run_task(account_from_session("tok", std::string(kEnvSessionLabel), true));
    EXPECT_EQ(installed.error(), missing_cloud_address_text(true));
  } else {
    EXPECT_EQ(kExampleCloudAuthUrl, kProductionCloudAuthUrl);
  }
  // The development app has no built-in fallback, so this lookup fails with the same text in every
  // build.
  auto lookup = zelto::testing::run_task(account_from_session("tok", std::string(kEnvSessionLabel), false));
  EXPECT_EQ(lookup.error(), text);
}

// The frame shared by most failures of the lookup, so a case states only the session's label and
// the reason.
std::string lookup_failure_text(std::string_view label, std::string_view why) {
  return "the tool could not learn whose data " + std::string(label) + " opens (" + std::string(why) +
         "); name the paths with --work-dir and --state-db to run without it";
}

TEST(AccountFromSession, EachAnswerOfTheCloudBecomesTheAccountOrOneText) {
  const std::string env_label(kEnvSessionLabel);
  const std::string stored_label(kStoredSessionLabel);
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string label;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an account", {.body = R"({"user":{"id":"a1","email":"e@x","name":"E"},"session":{}})"}, env_label,
       "account a1 e@x"},
      {"an id that climbs", {.body = R"({"user":{"id":"a/b","email":"e@x"}})"}, env_label,
       lookup_failure_text(env_label, "the account id a/b is not 1 to 128 letters, digits, '_' or '-'")},
      {"an id with a dot", {.body = R"({"user":{"id":"..","email":"e@x"}})"}, env_label,
       lookup_failure_text(env_label, "the account id .. is not 1 to 128 letters, digits, '_' or '-'")},
      {"an id that steers the terminal", {.body = R"({"user":{"id":"a\u001b[2Jb","email":"e@x"}})"}, env_label,
       lookup_failure_text(env_label, "the account id a\\u001b[2Jb is not 1 to 128 letters, digits, '_' or '-'")},
      {"an empty id", {.body = R"({"user":{"id":"","email":"e@x"}})"}, stored_label,
       lookup_failure_text(stored_label, "get-session response missing user.id")},
      {"no address", {.body = R"({"user":{"id":"a1"}})"}, env_label,
       lookup_failure_text(env_label, "get-session response missing user.email")},
      {"null", {.body = "null"}, stored_label,
       "the cloud does not know the stored session: sign in again, or name the paths with --work-dir and --state-db"},
      {"a refusal", {.status = 401, .body = "{}"}, env_label,
       lookup_failure_text(env_label, "get-session answered 401 Unauthorized")},
      {"a broken body", {.body = "{"}, env_label,
       lookup_failure_text(env_label, "invalid get-session response: " + ovik_kl::js::parse_json("{").error())},
  };
  for (const auto& c : cases) {
    FakeHttpServer cloud;
    cloud.push_answer(c.answer);
    // The base ends in two slashes on purpose; the target checked below must still begin with a
    // single one.
    ScopedEnv base("CLOUD_AUTH_URL", cloud.url("//"));
    auto lookup = zelto::testing::run_task(account_from_session("tok", c.label, false));
    EXPECT_EQ(lookup ? "account " + lookup->id + " " + lookup->email : lookup.error(), c.expected) << c.name;
    // One request, never retried, at one "/" after the host.
    const auto requests = cloud.requests();
    // Has to be an assertion that stops the test, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/auth/get-session") << c.name;
    // Collects every authorization header instead of the first, so a bearer sent twice fails as
    // well. The name is compared in lower case, which counts on the fake server reporting it that
    // way.
    std::vector<std::string> bearers;
    for (const auto& [header, value] : requests[0].headers) {
      if (header == "authorization") bearers.push_back(value);
    }
    EXPECT_EQ(bearers, std::vector<std::string>{"Bearer tok"}) << c.name;
  }
}

TEST(AccountFromSession, TheBearerNeverTravelsInClearToAnotherComputer) {
  FakeHttpServer cloud;
  const std::string port = std::to_string(cloud.port());
  for (const std::string& base : {"http://127.0.0.1@example.invalid:" + port, "http://example.invalid:" + port + "/"}) {
    ScopedEnv env("CLOUD_AUTH_URL", base);
    auto lookup = zelto::testing::run_task(account_from_session("tok", std::string(kStoredSessionLabel), true));
    ASSERT_FALSE(lookup.has_value()) << base;
    EXPECT_EQ(lookup.error(),
              lookup_failure_text(kStoredSessionLabel, "get-session transport error: plain http to another computer"))
        << base;
  }
  EXPECT_EQ(cloud.request_count(), 0u);
}

// Opening a server and letting it go out of scope yields a port on which it no longer listens.
TEST(AccountFromSession, NoServerIsATransportError) {
  std::uint16_t port = 0;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ScopedEnv env("CLOUD_AUTH_URL", base);
  auto lookup = zelto::testing::run_task(account_from_session("tok", std::string(kEnvSessionLabel), false));
  ASSERT_FALSE(lookup.has_value());
  // Only the beginning is compared, because the rest is the transport's own reason. The label is
  // spelled out here, so a changed `kEnvSessionLabel` shows up in this test, while the table above
  // follows the constant.
  EXPECT_TRUE(lookup.error().starts_with(
      "the tool could not learn whose data the session in `ZELTO_SESSION_BEARER` opens (get-session transport error: "))
      << lookup.error();
}

}  // namespace
}  // namespace zelto::cli
