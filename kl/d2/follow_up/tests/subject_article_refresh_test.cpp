/*
 * Drives the subject-article refresh with its real steps over a test ledger, with scripted replies
 * in place of the model. A pass runs the inputs step first, which registers schemas and retires
 * stale articles, then filters the candidate subjects, renders an article for those left with one
 * model call per subject, and applies the results to the ledger. The tests judge a pass by what it
 * leaves behind: ledger row counts, the latest row under an article's key and the number of
 * requests the client received. Comparing those counts around a second pass shows whether the
 * refresh settles.
 */
#include "kl/d2/follow_up/subject_article_refresh.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/subject_article_upkeep.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Fills the table with the functions under test rather than stubs, so follow_up_article_refresh
// goes through the real inputs, candidate, render and apply steps.
ArticleOperations refresh_operations() {
  ArticleOperations operations;
  operations.follow_up_inputs_task = subject_article_refresh_inputs;
  operations.candidate_sources = subject_article_candidate_sources;
  operations.subject_article_task = subject_article_task;
  operations.apply_subject_article_results = apply_subject_article_results;
  return operations;
}

TEST(SubjectArticleRefresh, ASecondPassOverAnUnchangedLedgerWritesNothing) {
  testing::TestRuntime rt({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  testing::put_claim(rt, "k1", R"({"subject_slug":"mara","subject_label":"Mara","value":"runs the yard"})");
  auto client = std::make_shared<ai::testing::ScriptedClient>();
  // One reply is queued for two passes: a second render would find the script empty. The sentence
  // cites k1, the seeded claim, which ties it to something in the ledger.
  client->push(ai::testing::reply_status(
      200, ai::testing::chat_answer(
               R"({"elements":[{"kind":"paragraph","sentences":[{"text":"Mara runs the yard.","claim_refs":["k1"]}]}]})")));
  auto host = std::make_shared<ai::testing::TestHost>(rt.runtime());
  ai::WorkerOptions options;
  options.attempts = 1;
  const ai::WorkerConfig worker = ai::WorkerConfig::make("openai", "scripted-model", client, options);

  const ArticleOperations operations = refresh_operations();

  auto first = ai::testing::run_task(follow_up_article_refresh(host, worker, operations));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, 0u);
  const std::span<const fsl::SharedRow> written = rt.log().index().rows_for_key("d2:subject-article:mara");
  ASSERT_EQ(written.size(), 1u);
  // 38 is the length of the expected prefix, up to and including the hyphen after the slug; the
  // rest of the reference is not compared.
  EXPECT_EQ(fsl::row_field_text(*written.back(), "ai_trace_ref").substr(0, 38),
            "meta:ai-trace:d2-subject-article-mara-");

  // Taken after the first pass, so the article, its trace and the schemas are already counted and
  // the second pass has to add nothing of any kind.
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
  // Empty at first, which proves that the rows found below come from the inputs step and not from
  // the fixture.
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
  // The single new row is zed's retirement. It also shows that calling the step again registers no
  // schema twice and that the topic's article is left as it was.
  EXPECT_EQ(rt.log().rows().size(), rows_before + 1);
  EXPECT_TRUE(fsl::row_field_is_true(*fsl::latest_row_by_key(index, "d2:subject-article:zed"), "retired"));
  EXPECT_EQ(index.rows_for_key("d2:subject-article:topic").size(), 1u);
}

TEST(SubjectArticleRefresh, AFailedRenderLeavesTheSubjectPendingWithoutWrites) {
  testing::TestRuntime rt({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  testing::put_claim(rt, "k1", R"({"subject_slug":"mara","value":"runs the yard"})");
  auto host = std::make_shared<ai::testing::TestHost>(rt.runtime());
  // Both layers must hold a value before the double dereference below. The inputs then travel to
  // the task as a shared const std::any, the type-erased form in which it takes them.
  auto inputs = ai::run_on_host(*host, [](core::KlRuntime& runtime) { return subject_article_inputs(runtime); });
  ASSERT_TRUE(inputs.has_value() && inputs->has_value());
  auto shared = std::make_shared<const std::any>(**inputs);
  ai::WorkerOptions options;
  options.attempts = 1;
  auto client = std::make_shared<ai::testing::ScriptedClient>();  // no reply: the call fails
  ::testing::internal::CaptureStderr();
  // The task is run directly, without the refresh around it, so that the render result can be read
  // before anything is applied. A failed call does not make the task fail: it comes back as a
  // render that counts it.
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

// The retire sweep, the candidate filter and the render's restore ask one rule, so no
// pass undoes what the one before it did: a Network contact and a tracked project keep
// their articles, a plain marker with claims loses its article once, and a second pass
// over the unchanged ledger writes no subject-article row at all.
TEST(SubjectArticleRefresh, SubjectsOfEveryKindAreSettledAfterOnePass) {
  testing::ContactLedger ledger;
  testing::TestRuntime& rt = ledger.test_runtime();
  for (std::string_view symbol : {"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"}) {
    rt.register_entry(symbol);
  }
  ASSERT_TRUE(register_project_schemas(rt.runtime()));
  // The article schemas are registered here, ahead of the refresh's own inputs step, because zed's
  // article is seeded before that step runs.
  ASSERT_TRUE(register_subject_article_schemas(rt.runtime()));
  ledger.prospect("mailbox", {"me@own.io"});
  ledger.marker("me", "Me Owner", "person", {"me@own.io"});
  ledger.marker("ann", "Ann Lee", "person", {"ann@x.io"});  // the owner writes to her
  ledger.marker("zed", "Zed Moor", "person", {"zed@z.io"});  // a plain marker
  ledger.marker("harbor", "Harbor", "org", {});              // also a tracked project
  // This mail, from the owner's address to ann's, is the one thing that sets her apart from zed:
  // both are person markers with an address and a claim.
  ledger.addresses("d2:artifact:m1",
                   boost::json::array{boost::json::object{{"header", "from"}, {"address", "me@own.io"}},
                                      boost::json::object{{"header", "to"}, {"address", "ann@x.io"}}});
  ProjectRecord harbor;
  harbor.slug = "harbor";
  harbor.label = "Harbor";
  ASSERT_TRUE(project_marker_draft(rt.runtime(), "d2-test-seed", harbor, fsl::Epistemic::observed));
  for (std::string_view slug : {"ann", "zed", "harbor"}) {
    // All three get a claim, so having claims cannot be what decides who keeps an article.
    testing::put_claim(rt, "k-" + std::string(slug),
                       R"({"subject_slug":")" + std::string(slug) + R"(","value":"works on the quay"})");
  }
  testing::put_row(rt, "d2:subject-article:zed", "subject-article",
                   R"({"slug":"zed","elements":[],"uncovered":[],"basis":"b","worker_provider":"p"})",
                   fsl::Epistemic::derived, 2);

  // One answer serves either render: each keeps the element that cites its own claim.
  auto client = std::make_shared<ai::testing::ScriptedClient>();
  const std::string answer =
      R"({"elements":[{"kind":"paragraph","sentences":[{"text":"Ann works on the quay.","claim_refs":["k-ann"]}]},)"
      R"({"kind":"paragraph","sentences":[{"text":"Harbor works on it.","claim_refs":["k-harbor"]}]}]})";
  for (int render = 0; render < 2; ++render) {
    // Both replies are the same text, so the test does not depend on which subject is rendered
    // first.
    client->push(ai::testing::reply_status(200, ai::testing::chat_answer(answer)));
  }
  auto host = std::make_shared<ai::testing::TestHost>(rt.runtime());
  ai::WorkerOptions options;
  options.attempts = 1;
  const ai::WorkerConfig worker = ai::WorkerConfig::make("openai", "scripted-model", client, options);
  const ArticleOperations operations = refresh_operations();
  const fsl::FslIndex& index = rt.log().index();

  auto first = ai::testing::run_task(follow_up_article_refresh(host, worker, operations));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, 0u);
  // Three subjects have claims but two calls are made: zed is filtered out before the model is
  // asked.
  EXPECT_EQ(client->requests().size(), 2u);
  for (std::string_view slug : {"ann", "harbor"}) {
    const fsl::SharedRow article = fsl::latest_row_by_key(index, "d2:subject-article:" + std::string(slug));
    ASSERT_NE(article, nullptr) << slug;
    EXPECT_FALSE(fsl::row_field_is_true(*article, "retired")) << slug;
  }
  // The two rows are the seeded article and its retirement. A render that restored the article
  // would have added a third.
  EXPECT_EQ(index.rows_for_key("d2:subject-article:zed").size(), 2u);
  EXPECT_TRUE(fsl::row_field_is_true(*fsl::latest_row_by_key(index, "d2:subject-article:zed"), "retired"));

  const std::size_t articles_before = fsl::rows_of_schema(index, "subject-article").size();
  const std::size_t rows_before = rt.log().rows().size();
  auto second = ai::testing::run_task(follow_up_article_refresh(host, worker, operations));
  ASSERT_TRUE(second.has_value()) << second.error();
  // Article rows are counted apart from the total, so a failure here points at articles being
  // retired and restored in turn rather than at some other row.
  EXPECT_EQ(fsl::rows_of_schema(index, "subject-article").size(), articles_before);
  EXPECT_EQ(rt.log().rows().size(), rows_before);
  EXPECT_EQ(client->requests().size(), 2u);
}

}  // namespace
}  // namespace ovik_kl::d2
