// One source end to end: the Gmail mailbox against a loopback server playing Gmail and
// the cloud, the in-process host over a real engine on a temp ledger whose model client
// posts to a second loopback server playing an OpenAI-compatible provider, and the
// runner on a virtual clock: registration, one run of one page, the mail in the ledger,
// the cursor from the profile and the push watch.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connectors/email/tests/gmail_batch_support.hpp"
#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::runner::testing {
namespace {

namespace et = zelto::email::testing;
using ovik_kl::engine::Engine;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

std::optional<ScriptedAnswer> gmail_and_cloud(const RecordedRequest& request) {
  const std::string& target = request.target;
  if (target.ends_with("/gmail/access-token")) return et::token_answer("tok-1");
  if (target.ends_with("/account/push-subscription")) return ScriptedAnswer{.status = 204};
  if (target.find("/users/me/profile") != std::string::npos) {
    return et::gmail_json_answer(
        200, R"({"emailAddress":"me@example.org","messagesTotal":2,"threadsTotal":2,"historyId":"4411"})");
  }
  if (target.find("/users/me/watch") != std::string::npos) {
    return et::gmail_json_answer(200, R"({"historyId":"4411","expiration":"1741425165000"})");
  }
  if (target == "/batch/gmail/v1") {
    return et::batch_answer([](const std::vector<std::string>& ids) {
      std::vector<et::AnswerPart> parts;
      for (const auto& id : ids) {
        parts.push_back(et::part_for(
            id, 200,
            et::message_json(id, et::leaf_part("text/plain", "Lunch on Friday " + id + "?",
                                               {{"From", "Ann Lee <ann@example.org>"},
                                                {"To", "me@example.org"},
                                                {"Subject", "Lunch " + id}}))));
      }
      return parts;
    })(request);
  }
  if (target.find("/users/me/messages") != std::string::npos) {
    return et::gmail_json_answer(200, R"({"messages":[{"id":"g1","threadId":"t-g1"},{"id":"g2","threadId":"t-g2"}]})");
  }
  return et::gmail_json_answer(404, "{}");
}

TEST(RunnerEndToEnd, RegistersRunsAPageAndStoresTheMailTheCursorAndTheWatch) {
  FakeHttpServer gmail;
  gmail.set_responder(gmail_and_cloud);
  FakeHttpServer provider;
  provider.set_default_answer(
      {.status = 200,
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"choices":[{"message":{"role":"assistant","content":"{}"}}]})"});
  et::ScopedEnv api_base("GMAIL_API_BASE", gmail.url(""));

  auto clock = std::make_shared<VirtualClock>();
  auto mailbox = email::GmailMailbox::create({.cloud_auth_url = gmail.url("/"),
                                              .push_topic = std::string("projects/p/topics/mail"),
                                              .keychain_reader = std::make_shared<et::ScriptedKeychain>(),
                                              .http_platform = HttpPlatform::create(gmail.url("/")),
                                              .clock = clock});
  ovik_kl::engine::testing::TestEngine opened(
      ovik_kl::engine::testing::TestEngineOptions()
          .with_model(ovik_kl::ai::testing::loopback_openai_client(provider.url("")))
          .with_timers({.idle_ms = 20, .run_idle_ms = 1000}));
  std::shared_ptr<Engine> engine = opened.engine;
  auto pool = std::make_shared<ovik_kl::engine::BlockingPool>(2);
  auto host = std::make_shared<InProcessHost>(
      [engine] { return std::expected<std::shared_ptr<Engine>, HostError>(engine); }, pool);
  auto store = std::make_shared<MemoryStateStore>();

  boost::asio::io_context io;
  auto runner = Runner::create(store, host, clock, RunnerSettings{}, io.get_executor());
  // An engine that never settles must not keep the test alive: two virtual hours at most.
  // The engine reads in real time while the runner's waits take none, so each wait leaves
  // it a moment: else a fast build spends the two hours before the engine has read a mail.
  clock->on_sleep = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (clock->now_ms() > kStartMs + 7'200'000) (void)runner->cancel("gmail");
  };

  std::optional<std::expected<Runner::Registration, std::string>> registered;
  std::optional<std::expected<ovik_kl::d2::Stats, ovik_kl::engine::EngineError>> stats;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(engine->start_door_loop());
        registered = co_await runner->register_source("gmail", mailbox, 30, std::string("Me"));
        (void)runner->start_run("gmail", Reason::first_build, {});
        co_await runner->wait_runs_idle();
        stats = engine->stats();
        co_await engine->stop(std::chrono::milliseconds(2000), pool.get());
      },
      boost::asio::detached);
  {
    ovik_kl::engine::AsyncThreadScope scope(io.get_executor());
    io.run();
  }

  ASSERT_TRUE(registered && *registered) << (registered ? registered->error() : "no answer");
  EXPECT_EQ((*registered)->state.credential.state, "ok");
  EXPECT_EQ((*registered)->state.account, std::optional<std::string>("me@example.org"));

  auto state = load_source_state(*store, "gmail");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->cursor, std::optional<std::string>("4411"));
  EXPECT_EQ((*state)->watch, std::optional<Watch>(Watch{"2025-03-08T09:12:45.000Z"}));
  ASSERT_TRUE((*state)->last.has_value());
  const RunFact& run = *(*state)->last;
  EXPECT_EQ(run.counts.listed, 2u);
  EXPECT_EQ(run.counts.read, 2u);
  EXPECT_EQ(run.counts.accepted, 2u);
  EXPECT_TRUE(run.head.has_value());
  EXPECT_NE(run.head, std::optional<std::uint64_t>(4411));

  EXPECT_EQ(run.outcome, Outcome::ok) << run.error.value_or("");
  ASSERT_TRUE(stats && *stats);
  std::uint64_t artifacts = 0;
  std::string kinds;
  for (const auto& [kind, count] : (*stats)->by_type) {
    kinds += kind + " ";
    if (kind == "artifact") artifacts = count;
  }
  EXPECT_EQ(artifacts, 2u) << kinds;
}

}  // namespace
}  // namespace zelto::runner::testing
