// `Engine::refine`: the program's refine cycle on a private runtime over the engine's
// ledger, and a stop during the pass answered as the stop.

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/engine/passes.hpp"
#include "kl/engine/tests/support/refine_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::engine {
namespace {

namespace fsl = core::fsl;

// Two articles joined by one marker, of which only "a" has an authored override. That leaves a
// single seed with a single neighbour, so a full cycle needs one model answer.
class RefinePass : public ::testing::Test {
 protected:
  RefinePass() : opened_(testing::TestEngineOptions().with_model(client_)), engine_(opened_.engine) {
    opened_.register_schemas(
        {"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "MARKER_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
    put_refine_row("d2:article:a", "article", article("a", "a.md"));
    // The scripted answer quotes "moved to the third of May after" from this sentence, so the two
    // must stay in step.
    put_refine_row("d2:source:a-md", "source-fact", source("The launch moved to the third of May after the review."));
    put_refine_row("d2:authored-override:a:article", "authored-override",
                   R"({"target_article":"a","field":"article","value":"Edited."})", fsl::Epistemic::observed);
    // No override is written for gamma: it enters the cycle as a's neighbour and not as a seed.
    put_refine_row("d2:article:gamma", "article", article("gamma", "gamma.md"));
    put_refine_row("d2:source:gamma-md", "source-fact", source("Gamma: the launch is planned for the first of May."));
    put_refine_row("d2:marker:m1", "marker",
                   R"({"slug":"m1","label":"m1","kind":"semantic","status":"core","contains":[],"cited_source":{},)"
                   R"("article_refs":["a","gamma"],"worker_provider":"p"})");
  }

  static std::string article(std::string_view slug, std::string_view file) {
    return testing::refine_article_payload(slug, file);
  }
  static std::string source(std::string_view content) { return testing::refine_source_payload(content); }

  // Stamps a row with a fixed time and intent, lays the given JSON members over it and writes it
  // through the gate under the engine lock.
  void put_refine_row(std::string_view key, std::string_view kind, std::string_view members,
                      fsl::Epistemic epistemic = fsl::Epistemic::derived) {
    engine_->engine_lock_run([&](core::KlRuntime& runtime) {
      fsl::Row row = fsl::stamped_row(key, kind, 1, runtime.dispatcher.actor_id(), "2024-01-15T10:00:00.000Z",
                                      "test-intent", epistemic);
      const boost::json::value parsed = boost::json::parse(members);
      // Members are set after the stamping, so one that shares a name with a stamped field
      // replaces it.
      for (const auto& member : parsed.as_object()) row[member.key()] = member.value();
      auto written = core::gate_write(*runtime.log, std::move(row));
      // An ASSERT would leave only this lambda and let the fixture carry on without the row;
      // throwing does not.
      if (!written) throw std::runtime_error(written.error().display());
    });
  }

  // Counts each row written under the key, not just the newest: an article written once and
  // re-projected once gives 2.
  std::size_t rows_under(std::string_view key) {
    std::size_t count = 0;
    engine_->engine_lock_run([&](core::KlRuntime& runtime) { count = runtime.log->index().rows_for_key(key).size(); });
    return count;
  }

  // Declared ahead of opened_, whose initializer hands this client to the engine.
  std::shared_ptr<ai::testing::ScriptedClient> client_ = std::make_shared<ai::testing::ScriptedClient>();
  testing::TestEngine opened_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(RefinePass, TheEngineRunsTheProgramsCycleAndAnUnchangedRerunAsksNothing) {
  // The only answer scripted, for the one call expected: gamma's re-projection.
  client_->push(ai::testing::reply_status(
      200, ai::testing::chat_answer(R"({"title":"Gamma","article":"Now the third.","facts":[)"
                                    R"({"text":"moved","source_file":"a.md","quote":"moved to the third of May after"}]})")));
  ::testing::internal::CaptureStderr();
  auto report = engine_->refine();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->seeds, (std::vector<std::string>{"a"}));
  EXPECT_EQ(report->reprojected, (std::vector<std::string>{"gamma"}));
  // The fixture's row and the one the cycle wrote.
  EXPECT_EQ(rows_under("d2:article:gamma"), 2u);
  EXPECT_EQ(rows_under("d2:refine:watermark:gamma"), 1u);
  EXPECT_EQ(rows_under("d2:refine:coverage:d2-s8b-refine-0001"), 1u);

  const std::uint64_t before = engine_->shared_slot();
  auto again = engine_->refine();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skipped, (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(engine_->shared_slot(), before);
  // Counts the requests of both cycles, so 1 means the second asked nothing.
  EXPECT_EQ(client_->requests().size(), 1u);
}

TEST_F(RefinePass, AStopDuringTheCycleIsTheStopError) {
  // Stands in for the program's cycle: it stops the engine first and then runs the real cycle on
  // what is left. The closure holds the engine by shared pointer, and being a named variable it
  // outlives the coroutine, which reads its captures through it.
  RefineCycle<d2::RefineCycleReport> stopping = [engine = engine_](ai::WorkerConfig worker,
                                                                   std::shared_ptr<ai::RuntimeHost> host)
      -> boost::asio::awaitable<std::expected<d2::RefineCycleReport, PassLedgerError>> {
    auto stop = engine->stop();
    // The stop has to finish before the cycle starts, otherwise the cycle might get through its
    // work first and the outcome would depend on timing.
    co_await std::move(stop);
    auto cycling = d2::refine_cycle(std::move(host), std::move(worker));
    co_return co_await std::move(cycling);
  };
  const std::uint64_t before = engine_->shared_slot();
  // Called directly because, unlike Engine::refine, it takes the cycle to run as an argument.
  auto report = engine_refine<d2::RefineCycleReport>(engine_, stopping);
  ASSERT_FALSE(report);
  // The caller has to see the stop itself, not whatever ledger or call error the cycle met because
  // of it.
  EXPECT_EQ(report.error(), EngineError{EngineError::Stopped{}});
  EXPECT_EQ(engine_->shared_slot(), before);
}

}  // namespace
}  // namespace ovik_kl::engine
