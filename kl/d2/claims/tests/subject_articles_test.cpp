/*
 * Drives whole renders of one subject's article with scripted model answers and checks the
 * outcome, the token budget of each request and the writes that come back. A render reads live
 * claims and the standing article from the runtime, calls the model for claims not yet worked in,
 * and returns its writes without running them. A test that needs the result in the store must
 * apply them before the next render. The fixture shares one runtime and one scripted client, and
 * replies have to be queued before the render that uses them.
 */
#include "kl/d2/claims/subject_articles.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/subject_article_upkeep.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;
using ai::testing::chat_answer;
using ai::testing::reply_status;
using ai::testing::ScriptedClient;
using testing::TestRuntime;

// Keeps the runtime, the current subject sets and the client between renders, so one test can
// change claims or sets and render again. The subject is always "mara".
class SubjectArticleRendering : public ::testing::Test {
 protected:
  SubjectArticleRendering()
      : rt_({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"}),
        client_(std::make_shared<ScriptedClient>()),
        host_(std::make_shared<ai::testing::TestHost>(rt_.runtime())) {
    // A constructor cannot use a fatal ASSERT, so a failed registration throws and the test does
    // not go on without its schemas.
    if (!register_subject_article_schemas(rt_.runtime())) throw std::runtime_error("subject-article schemas");
  }

  // Claims "<prefix>000" ... about "mara", each its own value.
  std::vector<std::string> claims_about_mara(std::size_t count, std::string_view prefix = "k") {
    std::vector<std::string> keys;
    for (std::size_t at = 0; at < count; ++at) {
      // The number is padded to at least three digits, so up to 1000 keys sort as text in the
      // order they were made. With 1001 claims the last key is k1000, which sorts right after
      // k100.
      std::string key = fmt::format("{}{:03}", prefix, at);
      testing::put_claim(rt_, key,
                         fmt::format(R"({{"subject_slug":"mara","subject_label":"Mara","value":"fact {}"}})", at));
      keys.push_back(std::move(key));
    }
    return keys;
  }

  // The row put last counts as the standing article, so calling this again in a test replaces what
  // a render sees.
  void standing_article(std::string_view members, std::uint64_t version = 2) {
    testing::put_row(rt_, "d2:subject-article:mara", "subject-article", members, fsl::Epistemic::derived, version);
  }

  // Built anew for each render from the claims that are live at that moment. A claim put or
  // retracted between two renders therefore takes effect without further steps.
  std::shared_ptr<const ArticleRenderContext> context() {
    auto context = std::make_shared<ArticleRenderContext>();
    context->subjects = subjects_;
    std::vector<IndexedClaim> claims;
    for (const fsl::SharedRow& row : live_entity_claims(rt_.runtime())) {
      claims.push_back(IndexedClaim{fsl::row_field_text(*row, "_key"), fsl::row_field_text(*row, "subject_slug"),
                                    fsl::row_field_text(*row, "holder"), "",
                                    fsl::row_field_text(*row, "predicate_kind"), {}, row});
    }
    context->claims = index_claims(std::move(claims));
    context->worker_provider = "openai";
    return context;
  }

  std::expected<SubjectArticleRenderResult, std::string> render() {
    ai::WorkerOptions options;
    // One attempt per call, so each model call uses up at most one scripted reply and a failure is
    // not tried again.
    options.attempts = 1;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    return ai::testing::run_task(render_subject_article(
        context(), "mara", ai::WorkerConfig::make("openai", "scripted-model", client_, options), host_));
  }

  void answer(std::string_view content) { client_->push(reply_status(200, chat_answer(content))); }

  // Runs the writes in the order the render gave them. The ASSERT leaves only this helper, not the
  // test that called it.
  void apply(const SubjectArticleRenderResult& result) {
    for (const PendingArticleWrite& write : result.writes) {
      auto written = run_article_write(rt_.runtime(), write);
      ASSERT_TRUE(written.has_value()) << written.error().display();
    }
  }

  fsl::SharedRow article_row() { return fsl::latest_row_by_key(rt_.log().index(), "d2:subject-article:mara"); }

  // The `maxTokens` of every request the model was sent.
  std::vector<std::uint64_t> request_budgets() {
    std::vector<std::uint64_t> budgets;
    for (const std::string& request : client_->requests()) {
      budgets.push_back(json::parse(request).as_object().at("maxTokens").to_number<std::uint64_t>());
    }
    return budgets;
  }

  TestRuntime rt_;
  CurrentSubjectSets subjects_;
  std::shared_ptr<ScriptedClient> client_;
  std::shared_ptr<ai::testing::TestHost> host_;
};

// "<reason>|<intent>|<detail>" per abstention, "retract|<intent>" per retraction,
// "row|<intent>|v<version>" per article row.
std::vector<std::string> rendered_write_lines(const std::vector<PendingArticleWrite>& writes) {
  std::vector<std::string> lines;
  for (const PendingArticleWrite& write : writes) {
    if (const auto* row = std::get_if<SubjectArticleWrite>(&write)) {
      lines.push_back(fmt::format("row|{}|v{}", row->intent_id, row->version));
    } else if (const auto* abstention = std::get_if<ArticleAbstentionWrite>(&write)) {
      lines.push_back(fmt::format("{}|{}|{}", abstention_reason_name(abstention->reason), abstention->intent_id,
                                  abstention->detail));
    } else {
      // Whatever is neither a row nor an abstention is taken as a retraction. std::get would throw
      // if the variant had gained another alternative.
      lines.push_back("retract|" + std::get<ArticleRetractionWrite>(write).intent_id);
    }
  }
  return lines;
}

// An answer of one paragraph whose one sentence cites the keys.
std::string one_sentence_answer(std::string_view text, const std::vector<std::string>& keys) {
  // The answer has no keep list, which is the shape for a first render. Text and refs sit on the
  // sentence only; the stored element gets its own combined copies.
  json::array refs;
  for (const std::string& key : keys) refs.emplace_back(key);
  json::object sentence{{"text", text}, {"claim_refs", refs}};
  json::object element{{"kind", "paragraph"}, {"sentences", json::array{sentence}}};
  return js::js_stringify(json::object{{"elements", json::array{element}}});
}

TEST(SubjectArticleBasis, HashesKeysExtraAndElementObjects) {
  const std::vector<std::string> one{"k1"};
  const SubjectArticleElement b{"paragraph", "B.", {"k1"}, std::nullopt};
  // The digest is written out, so a change to the hashed layout fails even if the code and a
  // recomputing test change together. The hashed text is
  // [["k1"],[{"claim_refs":["k1"],"text":"B."}]].
  EXPECT_EQ(article_basis(one, {}, std::vector{b}),
            "028c57bae5f084bb91b49698dc3b9e5c7ae74963985ddca65f366fec42268129");
  const std::vector<std::string> two{"k1", "k2"};
  const std::vector<std::string> extra{"d2:link:k1:p"};
  // This element has a sentence list and a different kind, but only its text and refs enter the
  // hash. The extra key adds the third member in the middle.
  const SubjectArticleElement a{"heading", "A.", {"k1"}, std::vector<SubjectArticleSentence>{{"A.", {"k1"}}}};
  EXPECT_EQ(article_basis(two, extra, std::vector{a}),
            "152a707024423adb64589ddab8ac671890c7f7f8e2ab4713d8906a2fddf33488");
}

TEST_F(SubjectArticleRendering, FirstRenderWritesOneRowAndASecondRenderNothing) {
  const std::vector<std::string> keys = claims_about_mara(3);
  // The call id takes the first eight digits of a basis over all live keys and no elements, then
  // the number of the call. It can be worked out before the answer is known.
  const std::string basis = article_basis(keys, {}, {});
  const std::string call_id = "d2-subject-article-mara-" + basis.substr(0, 8) + "-1";
  answer(one_sentence_answer("Mara runs the yard.", keys));

  auto first = render();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->outcome, ArticleRenderOutcome::written);
  // 2048 plus 100 for each of the three new claims gives 2348.
  EXPECT_EQ(request_budgets(), (std::vector<std::uint64_t>{2348}));
  // An accepted call first retracts what was recorded earlier under this article and then writes
  // the row. Both carry the id of that call.
  EXPECT_EQ(rendered_write_lines(first->writes),
            (std::vector<std::string>{"retract|" + call_id, "row|" + call_id + "|v2"}));
  // The trace is in the log before apply runs, so it is the model call that records it and not the
  // returned writes.
  EXPECT_TRUE(fsl::latest_row_by_key(rt_.log().index(), "meta:ai-trace:" + call_id) != nullptr);
  apply(*first);

  const SubjectArticleElement element{
      "paragraph", "Mara runs the yard.", keys, std::vector<SubjectArticleSentence>{{"Mara runs the yard.", keys}}};
  const std::string written = testing::written_text(*article_row());
  // The stored basis covers the keys and the elements as written, unlike the one in the call id.
  // The next render compares against it.
  EXPECT_TRUE(written.ends_with(
      R"("slug":"mara","elements":[{"kind":"paragraph","text":"Mara runs the yard.","claim_refs":["k000","k001","k002"],)"
      R"("sentences":[{"text":"Mara runs the yard.","claim_refs":["k000","k001","k002"]}]}],"uncovered":[],)"
      R"("basis":")" + article_basis(keys, {}, std::vector{element}) +
      R"(","ai_trace_ref":"meta:ai-trace:)" + call_id + R"(","worker_provider":"openai"})"))
      << written;
  EXPECT_EQ(fsl::row_version(*article_row()), 2u);

  auto again = render();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->outcome, ArticleRenderOutcome::unchanged);
  EXPECT_TRUE(again->writes.empty());
  // Still one request: with claims and elements unchanged, the second render stops at the basis
  // and does not ask the model.
  EXPECT_EQ(client_->requests().size(), 1u);
}

TEST_F(SubjectArticleRendering, TheAnswerBudgetStopsAtTheLargestAProviderTakes) {
  // The standing article cites a thousand claims; one new claim is to be worked in.
  std::vector<std::string> keys = claims_about_mara(1001);
  // Copied before pop_back removes it. It is then the only live claim that the standing article
  // does not cite.
  const std::string fresh = keys.back();
  keys.pop_back();
  json::array refs;
  for (const std::string& key : keys) refs.emplace_back(key);
  json::object sentence{{"text", "Mara holds a thousand facts."}, {"claim_refs", refs}};
  json::object element{{"kind", "paragraph"},
                       {"text", "Mara holds a thousand facts."},
                       {"claim_refs", refs},
                       {"sentences", json::array{sentence}}};
  // The basis is a word that no digest can equal, so the render cannot take the article as
  // unchanged.
  standing_article(js::js_stringify(json::object{{"slug", "mara"},
                                                 {"elements", json::array{element}},
                                                 {"uncovered", json::array{}},
                                                 {"basis", "stale"},
                                                 {"worker_provider", "p"}}));
  // The answer keeps element 0 by its index and adds a paragraph for the new claim, without
  // repeating the thousand refs.
  answer(R"({"keep":[0],"elements":[{"kind":"paragraph","sentences":[{"text":"Mara runs the yard.",)"
         R"("claim_refs":[")" + fresh + R"("]}]}]})");

  auto result = render();
  ASSERT_TRUE(result.has_value()) << result.error();
  // 2048 + 100 x (1 + 1000) asked for 102148 tokens.
  EXPECT_EQ(request_budgets(), (std::vector<std::uint64_t>{8192}));
  EXPECT_EQ(result->outcome, ArticleRenderOutcome::written);
}

TEST_F(SubjectArticleRendering, RefusalsHalveTheBatchAndThreeEndTheRender) {
  claims_about_mara(100);
  // Exactly three replies are queued. A fourth call would find the script empty and fail the
  // render instead of ending it as refused.
  for (int call = 0; call < 3; ++call) answer("no article here");
  auto result = render();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->outcome, ArticleRenderOutcome::refused);
  // 40, 20, then 10 claims in the prompt.
  EXPECT_EQ(request_budgets(), (std::vector<std::uint64_t>{6048, 4048, 3048}));
  const std::vector<std::string> lines = rendered_write_lines(result->writes);
  // Three abstentions and no article row: a refused render leaves the standing article as it is.
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    EXPECT_TRUE(lines[at].starts_with("malformed-output|")) << lines[at];
    EXPECT_TRUE(lines[at].ends_with(fmt::format("-{}|call {} returned no elements[], or an edit list naming an index "
                                                "outside the standing article (got no article here); the article "
                                                "stands",
                                                at + 1, at + 1)))
        << lines[at];
  }
}

TEST_F(SubjectArticleRendering, AnAcceptedCallThenThreeRefusalsWritesWhatItHasAndNamesThePending) {
  const std::vector<std::string> keys = claims_about_mara(50);
  // A batch holds at most 40 claims, so the first call sees k000 to k039 and ten stay pending.
  const std::vector<std::string> first_batch(keys.begin(), keys.begin() + 40);
  answer(one_sentence_answer("Mara holds forty facts.", first_batch));
  // The second call keeps the article but cites nothing new; then two malformed ones.
  answer(R"({"keep":[0],"elements":[]})");
  answer("[]");
  answer("{}");
  auto result = render();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->outcome, ArticleRenderOutcome::written);
  // 40 new; then the 10 left next to the 40 the article cites (a halved batch of 20 still
  // holds all 10).
  EXPECT_EQ(request_budgets(), (std::vector<std::uint64_t>{6048, 7048, 7048, 7048}));
  // The id of the call that was accepted, number 1. The row and the closing abstention use it,
  // although calls 2 to 4 came later.
  const std::string accepted = "d2-subject-article-mara-" + article_basis(keys, {}, {}).substr(0, 8) + "-1";
  const std::vector<std::string> lines = rendered_write_lines(result->writes);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find('|')), "no-grounded-facts");
  EXPECT_TRUE(lines[0].ends_with("call 2 cited none of its 10 new claim(s) (k040, k041, k042, k043, k044, k045, "
                                 "k046, k047, k048, k049); refused, the article stands"))
      << lines[0];
  // This summary comes on top of the one abstention for each refused call, which makes three plus
  // one before the row.
  EXPECT_EQ(lines[3], "no-grounded-facts|" + accepted +
                          "|claims not yet in the article after 4 call(s) \u2014 3 calls in a row made no progress: "
                          "k040, k041, k042, k043, k044, k045, k046, k047, k048, k049");
  EXPECT_EQ(lines[4], "row|" + accepted + "|v2");
  const auto& row = std::get<SubjectArticleWrite>(result->writes.back());
  // The claims that did not make it are stored in the row itself, so a reader of the article can
  // tell what it lacks.
  EXPECT_EQ(js::js_stringify(row.payload.at("uncovered")),
            R"(["k040","k041","k042","k043","k044","k045","k046","k047","k048","k049"])");
}

TEST_F(SubjectArticleRendering, AModelErrorWithoutAnAcceptedCallFailsTheRender) {
  claims_about_mara(2);
  // A failed call is an error and not a refusal: with nothing accepted, the render gives back no
  // result and so no writes.
  auto result = render();  // the script is empty: the client fails
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("no scripted reply"), std::string::npos) << result.error();
}

TEST_F(SubjectArticleRendering, AProposalCitingNoneOfTheBatchIsRefusedAndTheArticleStands) {
  claims_about_mara(2);
  // The article already cites k000, so the batch is k001 alone. Halving cannot make it smaller,
  // and the same claim is offered in all three calls.
  standing_article(
      R"({"slug":"mara","elements":[{"kind":"paragraph","text":"Old.","claim_refs":["k000"],)"
      R"("sentences":[{"text":"Old.","claim_refs":["k000"]}]}],"uncovered":[],"basis":"stale","worker_provider":"p"})");
  for (int call = 0; call < 3; ++call) answer(R"({"keep":[0],"elements":[]})");
  auto result = render();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->outcome, ArticleRenderOutcome::refused);
  const std::vector<std::string> lines = rendered_write_lines(result->writes);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("|call 1 cited none of its 1 new claim(s) (k001); refused, the article stands"))
      << lines[0];
}

TEST_F(SubjectArticleRendering, NoCallRowsStripEmptyAndRestore) {
  // Strip: one sentence cites a claim that is gone, nothing new is pending.
  const std::vector<std::string> keys = claims_about_mara(1);
  // Of the two cited keys only k000 exists. The strip works sentence by sentence, so "Gone." goes
  // and the element stays with its text and refs rebuilt from what is left.
  standing_article(
      R"({"slug":"mara","elements":[{"kind":"paragraph","text":"Kept. Gone.","claim_refs":["k000","dead"],)"
      R"("sentences":[{"text":"Kept.","claim_refs":["k000"]},{"text":"Gone.","claim_refs":["dead"]}]}],)"
      R"("uncovered":[],"basis":"stale","ai_trace_ref":"meta:ai-trace:old","worker_provider":"p"})");
  auto strip = render();
  ASSERT_TRUE(strip.has_value()) << strip.error();
  ASSERT_EQ(strip->writes.size(), 2u);
  const auto& stripped = std::get<SubjectArticleWrite>(strip->writes.back());
  // Without a model call there is no call id, so the intent names the kind of change instead.
  EXPECT_TRUE(stripped.intent_id.starts_with("d2-subject-article-strip-mara-")) << stripped.intent_id;
  // The old trace belongs to the call that wrote the earlier text, so the stripped row does not
  // carry it on.
  EXPECT_FALSE(stripped.payload.contains("ai_trace_ref"));
  EXPECT_EQ(js::js_stringify(stripped.payload.at("elements")),
            R"([{"kind":"paragraph","text":"Kept.","claim_refs":["k000"],)"
            R"("sentences":[{"text":"Kept.","claim_refs":["k000"]}]}])");
  EXPECT_TRUE(client_->requests().empty());
  apply(*strip);

  // Restore: the same article retired, its subject current again and nothing changed.
  const fsl::SharedRow current = article_row();
  json::object retired;
  for (const auto& member : *current) {
    // Members that begin with an underscore belong to the stored row and not to its payload.
    // Copying them would put them into the new payload as ordinary members.
    if (!member.key().starts_with("_")) retired.emplace(member.key(), member.value().to_json());
  }
  retired["retired"] = true;
  standing_article(js::js_stringify(retired));
  auto restore = render();
  ASSERT_TRUE(restore.has_value()) << restore.error();
  ASSERT_EQ(restore->writes.size(), 1u);
  const auto& restored = std::get<SubjectArticleWrite>(restore->writes[0]);
  EXPECT_EQ(restored.intent_id, "d2-subject-article-restore-mara");
  EXPECT_FALSE(restored.payload.contains("retired"));
  for (const auto& member : restored.payload) EXPECT_FALSE(member.key().starts_with("_")) << member.key();

  // The restore asks the rule the retiring sweep asks: a plain identity marker stays
  // retired (its basis is unchanged, so nothing is written at all).
  subjects_.identity_markers.insert("mara");
  auto kept_retired = render();
  ASSERT_TRUE(kept_retired.has_value()) << kept_retired.error();
  EXPECT_EQ(kept_retired->outcome, ArticleRenderOutcome::unchanged);
  EXPECT_TRUE(kept_retired->writes.empty());
  // Cleared so that mara counts as a subject again; otherwise the last step would also be judged
  // by the identity marker.
  subjects_ = {};

  // Empty: the subject lost every live claim; the standing version is kept.
  testing::put_claim(rt_, keys[0], R"({"subject_slug":"mara","retracted":true})");
  standing_article(R"({"slug":"mara","elements":[{"text":"Old.","claim_refs":["k000"]}],"uncovered":[],)"
                   R"("basis":"b","worker_provider":"p"})",
                   1);
  auto emptied = render();
  ASSERT_TRUE(emptied.has_value()) << emptied.error();
  ASSERT_EQ(emptied->writes.size(), 1u);
  const auto& empty = std::get<SubjectArticleWrite>(emptied->writes[0]);
  EXPECT_EQ(empty.intent_id, "d2-subject-article-empty-mara");
  // The number comes from the standing row put just above with version 1, not from the default 2
  // that the other rows here have.
  EXPECT_EQ(empty.version, 1u);
  // The provider is the one from the render context, "openai", and not the "p" of the article
  // being emptied.
  EXPECT_EQ(js::js_stringify(empty.payload), js::js_stringify(empty_article_payload("mara", "openai")));
}

}  // namespace
}  // namespace ovik_kl::d2
