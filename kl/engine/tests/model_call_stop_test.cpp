// The engine's stop during a long model pass, with the real model-call layer over a
// loopback model that takes every request and never answers: the pass blocks a thread of
// its own, as a tool command's blocking job does, and the stop comes from another. The
// call in flight is cut off (its connection closed), the pass answers the stop at once
// instead of after the call's time-out, and no request reaches the model after the stop.

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/engine/conflict_agent_loop.hpp"
#include "kl/engine/tests/support/refine_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::engine {
namespace {

namespace fsl = core::fsl;
using namespace std::chrono_literals;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScriptedAnswer;

// Two neighbours to re-project, so the cycle would go on asking after the first.
void seed_edited_articles(testing::TestEngine& opened) {
  opened.register_schemas(
      {"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "MARKER_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  opened.put_row("d2:article:a", "article", testing::refine_article_payload("a", "a.md"), fsl::Epistemic::derived);
  opened.put_row("d2:source:a-md", "source-fact", testing::refine_source_payload("Alpha notes."),
                 fsl::Epistemic::derived);
  opened.put_row("d2:authored-override:a:article", "authored-override",
                 R"({"target_article":"a","field":"article","value":"Edited."})");
  opened.put_row("d2:article:gamma", "article", testing::refine_article_payload("gamma", "gamma.md"),
                 fsl::Epistemic::derived);
  opened.put_row("d2:source:gamma-md", "source-fact", testing::refine_source_payload("Gamma notes."),
                 fsl::Epistemic::derived);
  opened.put_row("d2:authored-override:gamma:claim", "authored-override",
                 R"({"target_article":"gamma","field":"claim","value":"The launch is on 1 May"})");
  opened.put_row("d2:marker:m1", "marker",
                 R"({"slug":"m1","label":"m1","kind":"semantic","status":"core","contains":[],"cited_source":{},)"
                 R"("article_refs":["a","gamma"],"worker_provider":"p"})",
                 fsl::Epistemic::derived);
}

// Two open conflicts, so the agent would go on asking after the first.
void seed_open_conflicts(testing::TestEngine& opened) {
  opened.register_schemas({"REFINE_CONFLICT_V1"});
  for (std::string_view ref : {"d2:refine:conflict:launch:000000000001", "d2:refine:conflict:launch:000000000002"}) {
    opened.put_row(ref, "refine-conflict",
                   R"({"neighbor_article":"launch","seed_article":"seed","authored_claim":"due 1 May",)"
                   R"("authored_claim_key":"d2:authored-claim:launch:date","authored_claim_actor":"owner",)"
                   R"("contradicting_quote":"the launch moved","contradicting_source":"",)"
                   R"("routed_to":"owner","depth":1,"rationale":"r","worker_provider":"p"})",
                   fsl::Epistemic::derived);
  }
}

template <class Answer>
std::string answer_text(const std::expected<Answer, EngineError>& answer) {
  return answer ? "answered" : answer.error().display();
}

TEST(ModelCallStop, TheStopEndsALongPassAtOnceAndNoRequestFollowsIt) {
  struct Case {
    std::string name;
    std::function<void(testing::TestEngine&)> seed;
    std::function<std::string(std::shared_ptr<Engine>)> pass;
  } cases[] = {
      {"refine", seed_edited_articles, [](std::shared_ptr<Engine> engine) { return answer_text(engine->refine()); }},
      {"conflict agent", seed_open_conflicts,
       [](std::shared_ptr<Engine> engine) {
         return answer_text(ai::conflict_agent_pass(std::move(engine), ai::AgentOptions{"llm-agent-1", true}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.set_default_answer(ScriptedAnswer{.silent = true});
    testing::TestEngine opened(testing::TestEngineOptions().with_model(ai::testing::loopback_openai_client(server.url(""), "m")));
    c.seed(opened);

    ::testing::internal::CaptureStderr();
    std::future<std::string> answer = std::async(std::launch::async, [&] { return c.pass(opened.engine); });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    boost::asio::io_context io;
    boost::asio::co_spawn(io, opened.engine->stop(), boost::asio::detached);
    io.run();
    ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << "the pass waited for its model call's time-out";
    EXPECT_EQ(answer.get(), "the engine is stopped");
    EXPECT_TRUE(server.wait_for_closed_connections(1, 2s)) << "the call in flight kept its connection";
    EXPECT_EQ(server.request_count(), 1u);
    // Nothing is told after the stop: no retry notice, no note of an unrecorded call.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace ovik_kl::engine
