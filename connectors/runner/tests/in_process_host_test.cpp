// The in-process knowledge host over a real engine on a temp ledger, and over an engine
// call that fails on cue.

#include <gtest/gtest.h>

#include <stdexcept>

#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace zelto::runner::testing {
namespace {

using ovik_kl::engine::Engine;

struct HostFixture {
  boost::asio::io_context io;
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool = std::make_shared<ovik_kl::engine::BlockingPool>(2);

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
};

TEST(InProcessHost, AnEngineGetterErrorIsAnsweredUnchanged) {
  HostFixture f;
  for (const HostError& error : {HostError::not_ready("the knowledge layer is still opening"),
                                 HostError::refused("Nobody is signed in.")}) {
    InProcessHost host([error] { return std::expected<std::shared_ptr<Engine>, HostError>(std::unexpected(error)); },
                       f.pool);
    auto answer = f.run(host.ingest_batch("gmail", {mail_item("m1")}, false, {}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
    EXPECT_EQ(f.run(host.health()).error(), error.display());
    EXPECT_EQ(f.run(host.synthesize("gmail")).error(), error.display());
  }
  EXPECT_EQ(HostError::not_ready("the knowledge layer is still opening").display(),
            "it is not ready (the knowledge layer is still opening)");
}

TEST(InProcessHost, AFaultWhileTheEngineTakesTheBatchBecomesARefusal) {
  HostFixture f;
  InProcessHost host([] { return std::expected<std::shared_ptr<Engine>, HostError>(std::shared_ptr<Engine>()); },
                     f.pool, [](Engine&, const ovik_kl::d2::IngestBatch&)
                         -> std::expected<ovik_kl::d2::IngestReceipt, ovik_kl::engine::EngineError> {
                       throw std::runtime_error("door broke");
                     });
  auto answer = f.run(host.ingest_batch("gmail", {mail_item("m1")}, true, {}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            HostError::refused("the knowledge layer stopped on an internal fault while it took this batch (door "
                               "broke); the mail stays on the backlog and the next run offers it again"));
}

TEST(InProcessHost, TheBatchCarriesTheConvertedMailsTheOwnerHandlesAndThePrograms) {
  HostFixture f;
  std::vector<ovik_kl::d2::IngestBatch> seen;
  InProcessHost host([] { return std::expected<std::shared_ptr<Engine>, HostError>(std::shared_ptr<Engine>()); },
                     f.pool, [&seen](Engine&, const ovik_kl::d2::IngestBatch& batch)
                         -> std::expected<ovik_kl::d2::IngestReceipt, ovik_kl::engine::EngineError> {
                       seen.push_back(batch);
                       ovik_kl::d2::IngestReceipt receipt;
                       receipt.accepted = batch.mails.size();
                       receipt.head = 77;
                       return receipt;
                     });
  host.set_owner_handles("gmail", {"me@example.com"});
  email::MailItem lonely = mail_item("m2");
  lonely.participants.clear();
  auto answer = f.run(host.ingest_batch("gmail", {mail_item("m1"), lonely}, true,
                                        {{"apollo", std::string("moon")}, {"zeus", std::nullopt}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head, 77u);
  host.forget_source("gmail");
  ASSERT_TRUE(f.run(host.synthesize("gmail")));

  ASSERT_EQ(seen.size(), 2u);
  const auto& batch = seen[0];
  EXPECT_EQ(batch.source, "gmail");
  EXPECT_EQ(batch.owner_handles, (std::vector<std::string>{"me@example.com"}));
  EXPECT_EQ(batch.tracked_projects, (std::vector<std::pair<std::string, std::string>>{{"apollo", "moon"}, {"zeus", ""}}));
  EXPECT_TRUE(batch.run_open);
  ASSERT_EQ(batch.mails.size(), 2u);
  const auto& mail = batch.mails[0];
  EXPECT_EQ(mail.kind, "email");
  EXPECT_EQ(mail.label, std::optional<std::string>("subject m1"));
  EXPECT_EQ(mail.content, "From: a@example.com\n\nbody m1");
  ASSERT_TRUE(mail.envelope.participants.has_value());
  EXPECT_EQ(mail.envelope.participants->size(), 1u);
  EXPECT_EQ(mail.envelope.thread_key, std::optional<std::string>("t-m1"));
  ASSERT_TRUE(mail.envelope.source.has_value());
  EXPECT_EQ(mail.envelope.source->id, "m1");
  EXPECT_TRUE(mail.envelope.sent_at.has_value());
  EXPECT_FALSE(batch.mails[1].envelope.participants.has_value());
  // The synthesize batch: empty, closed, and the forgotten label has no handles.
  EXPECT_TRUE(seen[1].mails.empty());
  EXPECT_FALSE(seen[1].run_open);
  EXPECT_TRUE(seen[1].owner_handles.empty());
}

TEST(InProcessHost, AKeylessEngineRefusesEveryBatchAndReadsStillAnswer) {
  HostFixture f;
  ovik_kl::engine::testing::TestEngine opened;
  auto engine = opened.engine;
  InProcessHost host([engine] { return std::expected<std::shared_ptr<Engine>, HostError>(engine); }, f.pool);
  auto answer = f.run(host.ingest_batch("gmail", {mail_item("m1")}, false, {}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), HostError::refused("this call needs a model and the engine is keyless"));
  EXPECT_EQ(f.run(host.synthesize("gmail")).error(),
            "the batch was refused (this call needs a model and the engine is keyless)");
  auto health = f.run(host.health());
  ASSERT_TRUE(health);
  EXPECT_EQ(*health, HostHealth{});
  auto view = f.run(host.view());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->identity_count, 0u);
  auto stats = f.run(host.stats());
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->records, 0u);
}

TEST(InProcessHost, PostPlatformSendsOnePostWithTheHeadersInOrderAndTheCompactBody) {
  HostFixture f;
  zelto::testing::FakeHttpServer server;
  server.set_default_answer({.status = 201, .headers = {{"Content-Type", "application/json"}}, .body = "{\"ok\":1}"});
  boost::json::value body = boost::json::object{{"model", "m"}, {"n", 2}};
  auto answer = f.run(InProcessHost::post_platform(new_http_platform(server.url("")), server.url("/v1/relay"),
                                                   {{"authorization", "Bearer t"}, {"x-two", "2"}}, body));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 201);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/relay");
  EXPECT_EQ(requests[0].body, "{\"model\":\"m\",\"n\":2}");
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  const auto auth = std::find(names.begin(), names.end(), "authorization");
  const auto two = std::find(names.begin(), names.end(), "x-two");
  ASSERT_NE(auth, names.end());
  ASSERT_NE(two, names.end());
  EXPECT_LT(auth, two);
}

}  // namespace
}  // namespace zelto::runner::testing
