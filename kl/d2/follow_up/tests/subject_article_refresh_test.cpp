#include "kl/d2/follow_up/subject_article_refresh.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

TEST(SubjectArticleRefresh, ASecondPassOverAnUnchangedLedgerWritesNothing) {
  testing::TestRuntime rt({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  testing::put_claim(rt, "k1", R"({"subject_slug":"mara","subject_label":"Mara","value":"runs the yard"})");
  auto client = std::make_shared<ai::testing::ScriptedClient>();
  client->push(ai::testing::reply_status(
      200, ai::testing::chat_answer(
               R"({"elements":[{"kind":"paragraph","sentences":[{"text":"Mara runs the yard.","claim_refs":["k1"]}]}]})")));
  auto host = std::make_shared<ai::testing::TestHost>(rt.runtime());
  ai::WorkerOptions options;
  options.attempts = 1;
  const ai::WorkerConfig worker = ai::WorkerConfig::make("openai", "scripted-model", client, options);

  ArticleOperations operations;
  operations.follow_up_inputs_task = subject_article_refresh_inputs;
  operations.candidate_sources = subject_article_candidate_sources;
  operations.subject_article_task = subject_article_task;
  operations.apply_subject_article_results = apply_subject_article_results;

  auto first = ai::testing::run_task(follow_up_article_refresh(host, worker, operations));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, 0u);
  const std::span<const fsl::SharedRow> written = rt.log().index().rows_for_key("d2:subject-article:mara");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(fsl::row_field_text(*written.back(), "ai_trace_ref").substr(0, 38),
            "meta:ai-trace:d2-subject-article-mara-");

  const std::size_t rows_before = rt.log().rows().size();
  auto second = ai::testing::run_task(follow_up_article_refresh(host, worker, operations));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(rt.log().rows().size(), rows_before);
  EXPECT_EQ(client->requests().size(), 1u);
}

// The follow-ups' first ledger step registers the two subject-article schemas and then
// retires the articles whose subject stopped being one, before it reads anything.
TEST(SubjectArticleRefresh, TheInputsStepRegistersTheSchemasThenRetiresStaleArticles) {
  testing::ContactLedger ledger;
  testing::TestRuntime& rt = ledger.test_runtime();
  for (std::string_view symbol : {"ABSTENTION_V1", "ABSTENTION_RETRY_V1"}) rt.register_entry(symbol);
  const fsl::FslIndex& index = rt.log().index();
  ASSERT_TRUE(index.rows_for_key("meta:schemas:subject-article:1").empty());

  ASSERT_TRUE(subject_article_refresh_inputs(rt.runtime()).has_value());
  for (std::string_view key : {"meta:schemas:subject-article:1", "meta:schemas:subject-article:2"}) {
    const std::span<const fsl::SharedRow> registered = index.rows_for_key(key);
    ASSERT_EQ(registered.size(), 1u) << key;
    EXPECT_EQ(fsl::row_intent_id(*registered.front()), "d2-subject-article-schema-reg-0001");
  }

  // An identity that is no subject any more (a marker outside the Network, not the
  // owner's, no project) and a topic (no marker at all).
  ledger.marker("zed", "Zed", "person", {});
  for (std::string_view slug : {"zed", "topic"}) {
    testing::put_row(rt, "d2:subject-article:" + std::string(slug), "subject-article",
                     R"({"slug":")" + std::string(slug) + R"(","elements":[],"uncovered":[],"basis":"b","worker_provider":"p"})",
                     fsl::Epistemic::derived, 2);
  }
  const std::size_t rows_before = rt.log().rows().size();
  ASSERT_TRUE(subject_article_refresh_inputs(rt.runtime()).has_value());
  EXPECT_EQ(rt.log().rows().size(), rows_before + 1);
  EXPECT_TRUE(fsl::row_field_is_true(*fsl::latest_row_by_key(index, "d2:subject-article:zed"), "retired"));
  EXPECT_EQ(index.rows_for_key("d2:subject-article:topic").size(), 1u);
}

TEST(SubjectArticleRefresh, AFailedRenderLeavesTheSubjectPendingWithoutWrites) {
  testing::TestRuntime rt({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  testing::put_claim(rt, "k1", R"({"subject_slug":"mara","value":"runs the yard"})");
  auto host = std::make_shared<ai::testing::TestHost>(rt.runtime());
  auto inputs = ai::run_on_host(*host, [](core::KlRuntime& runtime) { return subject_article_inputs(runtime); });
  ASSERT_TRUE(inputs.has_value() && inputs->has_value());
  auto shared = std::make_shared<const std::any>(**inputs);
  ai::WorkerOptions options;
  options.attempts = 1;
  auto client = std::make_shared<ai::testing::ScriptedClient>();  // no reply: the call fails
  ::testing::internal::CaptureStderr();
  SubjectArticleRender render = ai::testing::run_task(
      subject_article_task(ai::WorkerConfig::make("openai", "m", client, options), host, 0, "mara", shared));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("d2 articles: subject mara failed after retries; it stays pending: "), std::string::npos)
      << logged;
  EXPECT_EQ(render.failed_calls, 1u);
  const auto& result = std::any_cast<const SubjectArticleRenderResult&>(render.result);
  EXPECT_EQ(result.outcome, ArticleRenderOutcome::failed);
  EXPECT_TRUE(result.writes.empty());
}

}  // namespace
}  // namespace ovik_kl::d2
