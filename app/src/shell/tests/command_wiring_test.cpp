// The bodies other layers own, reached through the dispatch: the key-value commands over
// the state-database holder, the browser sign-in start, which answers before its
// loopback server has served anything, and the credentialed fetch, whose events reach
// the page's channel.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/src/auth/auth_begin.hpp"
#include "app/src/auth/pending_auth.hpp"
#include "app/src/auth/tests/support/fake_sign_in_flow.hpp"
#include "app/src/auth/tests/support/raw_http_client.hpp"
#include "app/src/auth/tests/support/recording_window.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/secrets/tests/support/memory_secrets.hpp"
#include "app/src/shell/tests/support/dispatch_harness.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/tests/support/state_db_support.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"

namespace zelto::shell {
namespace {

using namespace std::chrono_literals;
using testing::DispatchHarness;

TEST(CommandWiring, AKeySetIsReadBackFromTheOpenDatabaseAndWithNoneOpenEveryKvCommandSaysNobodyIsSignedIn) {
  DispatchHarness harness;
  // The holder is managed before any database is installed in it, so the refusals below come from
  // the empty holder and not from a missing state.
  auto holder = std::make_shared<store::StateDb>(std::make_shared<zelto::testing::ManualClock>(1000));
  harness.states->manage(holder);
  struct Call {
    std::string_view command;
    std::string_view args;
  };
  // Each call carries arguments its command accepts; otherwise an argument refusal would hide the
  // answer under test.
  const Call calls[] = {{"kv_get", R"({"key":["a"]})"},
                        {"kv_set", R"({"key":["a"],"value":1})"},
                        {"kv_take", R"({"key":["a"]})"},
                        {"kv_delete", R"({"key":["a"]})"},
                        {"kv_list", R"({"prefix":[]})"}};
  for (const Call& call : calls) {
    EXPECT_EQ(harness.answer(call.command, call.args), R"(error "Nobody is signed in.")") << call.command;
  }

  ovik_kl::testing::TempDir dir;
  auto opened = store::open_kv_store(dir.path() / "zelto-state.db", {});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The database goes into the holder that is already registered, so the commands find it without
  // a new registration. The double dereference goes through the expected and then through the
  // pointer it holds.
  ASSERT_TRUE(store::install_state_db(*holder, **opened).has_value());
  EXPECT_EQ(harness.answer("kv_set", R"({"key":["onboarding","step"],"value":{"at":"sources","n":[1,2]}})"),
            "ok null");
  EXPECT_EQ(harness.answer("kv_get", R"({"key":["onboarding","step"]})"), R"(ok {"at":"sources","n":[1,2]})");
  // A prefix is a list of whole segments: ["onboarding"] finds the key ["onboarding","step"], and
  // the listed entry carries the full key.
  EXPECT_EQ(harness.answer("kv_list", R"({"prefix":["onboarding"]})"),
            R"(ok [{"key":["onboarding","step"],"value":{"at":"sources","n":[1,2]}}])");
}

TEST(CommandWiring, TheSignInStartAnswersBeforeItsLoopbackServerHasServedAnything) {
  // Unset so that an address from the environment cannot replace the one supplied below.
  zelto::testing::ScopedEnv no_env_base("CLOUD_AUTH_URL", std::nullopt);
  DispatchHarness harness;
  auto window = std::make_shared<zelto::testing::RecordingWindow>();
  zelto::testing::FakeSignInFlow flow;
  auto sign_in = std::make_shared<auth::SignInApp>();
  sign_in->executor = harness.io.get_executor();
  sign_in->window = window;
  sign_in->cloud_auth_url = [] { return std::optional<std::string>("https://auth.test"); };
  sign_in->pending = std::make_shared<auth::PendingAuthState>();
  sign_in->sign_in_flow = flow.flow();
  harness.states->manage(sign_in);

  std::vector<webshell::ReplyOutcome> answers;
  auto args = ovik_kl::js::parse_json_object(R"({"mode":"signin"})");
  ASSERT_TRUE(args.has_value());
  // The invocation is built by hand and dispatched directly, so that nothing runs harness.io
  // before the answer is checked.
  webshell::Invocation invocation{
      "auth_begin", std::move(*args), webshell::Window(), "zelto-app://localhost/index.html",
      webshell::InvokeReply("auth_begin", [&answers](webshell::ReplyOutcome outcome) { answers.push_back(outcome); })};
  ASSERT_TRUE(dispatch_command(harness.host, invocation));
  // Nothing has turned the runtime the server runs on: the answer did not wait for it.
  EXPECT_EQ(answers, (std::vector<webshell::ReplyOutcome>{{true, "null"}}));
  ASSERT_EQ(window->opened_urls().size(), 1u);
  EXPECT_TRUE(window->opened_urls()[0].starts_with("https://auth.test/authorize/begin?")) << window->opened_urls()[0];

  // The port and the server handle are copied out under the lock, and the lock is not held while
  // the test talks to the server. The result has two layers: the outer one comes from with_lock,
  // the inner one is empty when no sign-in is pending.
  auto server = sign_in->pending->with_lock([](std::optional<auth::PendingSignIn>& record) {
    return record ? std::optional(std::pair(record->port, record->server)) : std::nullopt;
  });
  ASSERT_TRUE(server.has_value() && server->has_value());
  // The client below blocks this thread, so the runtime needs one of its own. The work guard keeps
  // run() from returning while the server is idle; only stop() ends it.
  std::thread runtime([&harness] {
    auto work = boost::asio::make_work_guard(harness.io);
    harness.io.run();
  });
  // Once the runtime turns, the attempt's server serves its port.
  zelto::testing::RawHttpClient client((*server)->first);
  client.send_request("GET", "/favicon.ico");
  const auto response = client.read_response();
  // A stray browser request gets a 404 and does not reach the sign-in flow, so it cannot use up
  // the attempt.
  EXPECT_TRUE(response && response->status == 404);
  EXPECT_TRUE(flow.calls().empty());
  (*server)->second.abort();
  // The task can only finish while the runtime turns, so this wait comes before stop(); in the
  // other order it would run into its 20 second limit.
  EXPECT_TRUE((*server)->second.finished().wait(20s).has_value());
  harness.io.stop();
  // A thread that is still joinable when destroyed ends the process, so the join must come before
  // the end of the test.
  runtime.join();
}


TEST(CommandWiring, ACredentialedFetchStreamsItsAnswerOnThePagesChannelEventByEvent) {
  zelto::testing::FakeHttpServer server;
  server.push_answer({.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "hi"});
  DispatchHarness harness;
  auto secrets = std::make_shared<secrets::testing::MemorySecrets>();
  // States are found by type. Naming the interface registers the fake as a SecretReader; left to
  // deduction it would be registered as MemorySecrets.
  harness.states->manage<secrets::SecretReader>(secrets);

  struct Sent {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  // Shared with the window's callback, which may outlive this scope's use of it and may be called
  // from another thread, hence the mutex.
  auto sent = std::make_shared<Sent>();
  const webshell::Window window =
      webshell::Window::detached("main", [sent](std::uint64_t channel, const boost::json::value& message)
                                             -> std::expected<void, std::string> {
        const std::lock_guard lock(sent->mutex);
        // Each event is recorded behind its channel number, so one comparison checks both: "7 "
        // followed by the JSON.
        sent->events.push_back(std::to_string(channel) + " " + boost::json::serialize(message));
        return {};
      });
  boost::json::object req;
  req.emplace("url", server.url("/x"));
  boost::json::object args;
  args.emplace("req", std::move(req));
  args.emplace("onEvent", boost::json::parse(R"({"__zeltoChannel":7})"));
  std::vector<webshell::ReplyOutcome> answers;
  {
    // The invocation is destroyed at the end of this block, before the runtime turns, so the
    // running fetch must not depend on it.
    webshell::Invocation invocation{"platform_fetch", std::move(args), window, "zelto-app://localhost/index.html",
                                    webshell::InvokeReply("platform_fetch", [&answers](webshell::ReplyOutcome outcome) {
                                      answers.push_back(outcome);
                                    })};
    ASSERT_TRUE(dispatch_command(harness.host, invocation));
  }
  // Without a work guard, run() returns when no work is left, so the whole stream has been
  // delivered when the checks begin.
  harness.io.run();
  EXPECT_EQ(answers, (std::vector<webshell::ReplyOutcome>{{true, "null"}}));
  const std::lock_guard lock(sent->mutex);
  ASSERT_EQ(sent->events.size(), 3u);
  // Only the beginning is compared, which leaves room for headers the server adds itself. The name
  // sent as Content-Type reaches the page in lower case.
  EXPECT_TRUE(sent->events[0].starts_with(
      R"(7 {"event":"started","data":{"status":200,"headers":[["content-type","text/plain"],)"))
      << sent->events[0];
  // The body travels as byte values: "hi" is 104 and 105.
  EXPECT_EQ(sent->events[1], R"(7 {"event":"chunk","data":{"bytes":[104,105]}})");
  EXPECT_EQ(sent->events[2], R"(7 {"event":"finished"})");
  // The request names no credential, so the secret store must not be read at all.
  EXPECT_EQ(secrets->reads(), 0u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/x");
}

}  // namespace
}  // namespace zelto::shell
