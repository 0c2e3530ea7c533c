/*
 * Runs the re-projection of one article, "gamma", against scripted model answers and checks what
 * it returns and what it writes. A test queues its answers first, then calls run(), then reads the
 * abstention and article rows from the ledger. In these tests an answer with a grounded fact leads
 * to a second model call, the dedicated contradiction check, so two answers are queued. The later
 * tests call the steps on their own: the size bound, the row fields, quote grounding and
 * white-space collapsing.
 */
#include "kl/d2/conflicts/reprojection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/ai/request.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ai::testing::ScriptedClient;
using testing::put_override;
using testing::put_row;
using testing::put_source;
using testing::TestRuntime;

// The model answers quote these texts word for word, since a quote grounds by being found in its
// source. "Seed notes: " is 12 characters long and the first quote 36, which gives the span
// [12,48] expected below.
constexpr std::string_view kReprojectSeedText = "Seed notes: the launch moved to the third of May after the design review.";
constexpr std::string_view kReprojectOwnText = "Gamma notes: the launch is planned for the first of May with the full team.";

class Reprojection : public ::testing::Test {
 protected:
  Reprojection()
      : rt_({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"}) {
    put_source(rt_, "d2:source:gamma-md", kReprojectOwnText);
    put_override(rt_, "d2:authored-override:gamma:claim", "gamma", "claim", "The launch is on 1 May");
  }

  // Answers are handed out in the order they were queued, so a test queues them before run() in
  // the order of the model calls.
  void answer(std::string_view content) {
    client_->push({ai::raw_response_record(200, ai::testing::chat_answer(content))});
  }

  ReprojectResult run() {
    ai::WorkerOptions options;
    options.attempts = 1;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    ai::WorkerConfig worker = ai::WorkerConfig::make("openai", "m", client_, std::move(options));
    std::vector<ContextSource> contexts = {{"seed.md", std::string(kReprojectSeedText)}};
    ::testing::internal::CaptureStderr();
    ReprojectResult result = ai::testing::run_task(reproject_article(host_, "d2-s8b-refine-0001", std::move(contexts),
                                                                     {}, worker, ReprojectNeighbour{"gamma", "gamma.md"}));
    (void)::testing::internal::GetCapturedStderr();
    return result;
  }

  // The details of the abstention rows written after the fixture, in ledger order.
  std::vector<std::string> abstention_details() {
    std::vector<std::string> details;
    for (const auto& row : rt_.rows_after(fixture_rows_)) {
      if (core::fsl::row_field_text(*row, "_schema") == "abstention") {
        details.push_back(core::fsl::row_field_text(*row, "detail"));
      }
    }
    return details;
  }

  std::vector<core::fsl::SharedRow> article_rows() {
    auto rows = rt_.log().index().rows_for_key("d2:article:gamma");
    return {rows.begin(), rows.end()};
  }

  // Must stay ahead of fixture_rows_ and host_: their initialisers use it, and members are
  // initialised in the order they are declared.
  TestRuntime rt_;
  // This runs before the constructor body, so 2 is added for the source and the override that the
  // body writes. A test that puts further rows and then reads the abstentions sets the value
  // again.
  std::size_t fixture_rows_ = rt_.log().rows().size() + 2;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<ai::testing::TestHost> host_ = std::make_shared<ai::testing::TestHost>(rt_.runtime());
};

TEST_F(Reprojection, AFailedOrUnreadableAnswerAbstainsWithTheAuthoredClaimCount) {
  client_->push(ai::testing::reply_status(400, "bad request"));
  ReprojectResult failed = run();
  // The refused call is an abstention, not an error: the result holds an outcome. In it the 1 is
  // the count of standing claims, and the flags read not rewritten, abstained, prose not authored.
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_EQ(*failed, (ReprojectOutcome{"gamma", {}, 0, 0, 1, false, true, false}));
  answer("[1, 2]");
  ASSERT_TRUE(run());
  // Valid JSON is not enough: facts must be a list, so this object is as unreadable as the array
  // above.
  answer(R"({"facts": {"text": "x"}})");
  ASSERT_TRUE(run());
  EXPECT_EQ(abstention_details(),
            (std::vector<std::string>{
                "re-projection worker threw: " + ai::fmt_ai_error(ai::AiError::http(400, "bad request")),
                "re-projection returned no parseable article (got [1, 2])",
                R"(re-projection returned no parseable article (got {"facts": {"text": "x"}}))"}));
  EXPECT_TRUE(article_rows().empty());
}

TEST_F(Reprojection, NoFactAndNoConflictLeavesTheNeighbourWithoutACall) {
  answer(R"({"title":"G","facts":[],"conflicts":[]})");
  ReprojectResult outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->abstained);
  EXPECT_FALSE(outcome->rewritten);
  // No grounded fact: the dedicated check is not asked.
  EXPECT_EQ(client_->requests().size(), 1u);
  EXPECT_EQ(abstention_details(), (std::vector<std::string>{"re-derivation imported no grounded fact from the edited "
                                                            "seed and raised no conflict \u2192 neighbor not rewritten"}));
  EXPECT_TRUE(article_rows().empty());
}

TEST_F(Reprojection, ACoupledAnswerAppendsTheArticleRowInItsFixedShape) {
  // The earlier article version carries a group hash and a tombstone that the model's answer does
  // not supply; the new row must take both over, as the expected payload shows with "g1" and true.
  put_row(rt_, "d2:article:gamma", "article",
          R"({"slug":"gamma","title":"T","tldr":"","facts":[],"tags":[],"article":"old","source_files":["gamma.md"],)"
          R"("fact_count":0,"grounded_fact_count":0,"size_bytes":0,"worker_provider":"p","group_refs_hash":"g1",)"
          R"("tombstoned":true})");
  fixture_rows_ = rt_.log().rows().size();
  // The parts of this answer test the fallbacks. The blank title gives way to the file name, the
  // tags become text as JavaScript would print them, and the second fact, without a source_file,
  // is looked up in gamma.md. The third quote is nowhere, so its fact is dropped with an
  // abstention; the last entry is no object and is dropped without one.
  answer(R"({"title":"   ","tldr":"Short.","tags":[1,null,{}],"article":"New prose.","facts":[)"
         R"({"text":"moved","source_file":"seed.md","quote":"the launch moved to the third of May"},)"
         R"({"text":"planned","quote":"the launch is planned for the first of May"},)"
         R"({"text":"invented","source_file":"seed.md","quote":"nothing like this appears anywhere"},)"
         R"("not an object"]})");
  answer(R"({"conflicts":[]})");
  ReprojectResult outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (ReprojectOutcome{"gamma", {}, 2, 1, 1, true, false, false}));

  const std::vector<std::string> requests = client_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find(R"("maxTokens":4096)"), std::string::npos);
  EXPECT_NE(requests[1].find(R"("maxTokens":1024)"), std::string::npos);
  EXPECT_NE(requests[1].find("  0. The launch is on 1 May"), std::string::npos);
  EXPECT_EQ(abstention_details(), (std::vector<std::string>{"not-found: " + ground_quote(kReprojectSeedText,
                                                                                          "nothing like this appears "
                                                                                          "anywhere")
                                                                                  .error()
                                                                                  .message}));

  ASSERT_EQ(article_rows().size(), 2u);
  core::fsl::RowView row = *article_rows().back();
  // The article row has an intent id of its own, which ends in the slug, and not the id given to
  // reproject_article.
  EXPECT_EQ(core::fsl::row_field_text(row, "_intent_id"), "d2-reproject-gamma");
  boost::json::object payload = row.to_json();
  // System fields are taken out, leaving the payload alone; stable_erase keeps the order of the
  // rest, which the text comparison below depends on.
  for (std::string_view system : {"_key", "_schema", "_version", "_projection_version", "_actor", "_created_at",
                                  "_intent_id", "_epistemic", "_seq", "_prev_hash", "_hash"}) {
    js::stable_erase(payload, system);
  }
  const std::string trace_ref = core::fsl::row_field_text(payload, "ai_trace_ref");
  EXPECT_TRUE(trace_ref.starts_with("ai-responses:")) << trace_ref;
  // The span's end is its start plus 42, the length of the quote. size_bytes and the trace ref are
  // copied from the row into the expected text, so the comparison does not check their values.
  const std::size_t own_start = std::string_view(kReprojectOwnText).find("the launch is planned");
  // The authored claim comes first in facts, with an empty quote and no span. fact_count is 3
  // because it includes that claim; grounded_fact_count is 2.
  EXPECT_EQ(js::js_stringify(payload),
            fmt::format(R"({{"slug":"gamma","title":"gamma.md","tldr":"Short.","facts":[)"
                        R"({{"text":"The launch is on 1 May","source_file":"d2:authored-override:gamma:claim",)"
                        R"("quote":"","authored":true,"actor":"{}"}},)"
                        R"({{"text":"moved","source_file":"seed.md","quote":"the launch moved to the third of May",)"
                        R"("span":[12,48]}},)"
                        R"({{"text":"planned","source_file":"gamma.md","quote":"the launch is planned for the first )"
                        R"(of May","span":[{},{}]}}],"tags":["1","null","[object Object]"],"article":"New prose.",)"
                        R"("source_files":["gamma.md"],"fact_count":3,"grounded_fact_count":2,"size_bytes":{},)"
                        R"("worker_provider":"openai","ai_trace_ref":"{}","group_refs_hash":"g1","tombstoned":true}})",
                        rt_.actor_id(), own_start, own_start + 42, payload.at("size_bytes").as_uint64(), trace_ref));
}

TEST_F(Reprojection, TheOwnersProseReplacesTheModelsProse) {
  put_override(rt_, "d2:authored-override:gamma:article", "gamma", "article", "Owner prose.");
  answer(R"({"title":" Launch plan ","article":"Model prose.","facts":[)"
         R"({"text":"moved","source_file":"seed.md","quote":"the launch moved to the third of May"}]})");
  answer(R"({"conflicts":[]})");
  ReprojectResult outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->prose_authored);
  core::fsl::RowView row = *article_rows().back();
  EXPECT_EQ(core::fsl::row_field_text(row, "article"), "Owner prose.");
  EXPECT_EQ(core::fsl::row_field_text(row, "title"), "Launch plan");
  // No earlier article row exists here, so the group hash and the tombstone take their defaults.
  EXPECT_EQ(core::fsl::row_field_text(row, "group_refs_hash"), "");
  EXPECT_EQ(row.at("tombstoned"), boost::json::value(false));
}

TEST_F(Reprojection, ConflictsAreMatchedGroundedOrRecorded) {
  put_override(rt_, "d2:authored-override:gamma:claim2", "gamma", "claim", "The review is done");
  fixture_rows_ = rt_.log().rows().size();
  // Four volunteered conflicts. The first matches its claim once white space is collapsed. The
  // second holds the claim plus more words and matches nothing, while the third is a fragment of
  // the claim and does match it, but its quote cannot be located. The fourth is blank, which
  // matches no claim.
  answer(R"({"facts":[{"text":"moved","source_file":"seed.md","quote":"the launch moved to the third of May"}],)"
         R"("conflicts":[)"
         R"({"authored_claim":"  The launch is\n on 1   May ","contradicting_quote":"the launch moved to the third of May",)"
         R"("source_file":"seed.md","rationale":"moved"},)"
         R"({"authored_claim":"The launch is on 1 May and the team is ready","contradicting_quote":"x"},)"
         R"({"authored_claim":"launch is on","contradicting_quote":"a quote that is nowhere to be found","source_file":"seed.md"},)"
         R"({"authored_claim":"   "}]})");
  // The check's answer goes through the same two tests, claim and quote. "x", 1.5 and a missing
  // index name no claim. "0" reads as 0 but its quote is not found, so the next entry can still
  // flag the claim. The null also reads as 0; by then the claim is flagged, and the entry adds
  // neither a conflict nor a record.
  answer(R"({"conflicts":[{"claim_index":"x"},{"claim_index":1.5},{},)"
         R"({"claim_index":"0","contradicting_quote":"a quote that is nowhere to be found","source_file":"seed.md"},)"
         R"({"claim_index":0,"contradicting_quote":"moved to the third of May after the design","source_file":"seed.md"},)"
         R"({"claim_index":null,"contradicting_quote":"the third of May after the design review","source_file":"seed.md",)"
         R"("rationale":"second"}]})");
  ReprojectResult outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  const std::string actor = rt_.actor_id();
  // The last field marks a conflict found by the dedicated check. The entry that counted there had
  // no rationale, so a fixed text stands in its place.
  EXPECT_EQ(outcome->conflicts,
            (std::vector<ArticleConflict>{
                {"The launch is on 1 May", "d2:authored-override:gamma:claim", actor,
                 "the launch moved to the third of May", "seed.md", "moved", false},
                {"The review is done", "d2:authored-override:gamma:claim2", actor,
                 "moved to the third of May after the design", "seed.md", "dedicated contradiction check", true}}));
  // The volunteered conflict flagged the first claim, so the check sees only the second.
  ASSERT_EQ(client_->requests().size(), 2u);
  // The claims left over are numbered anew, so index 0 in the check's answer means the second
  // claim.
  EXPECT_NE(client_->requests()[1].find("  0. The review is done"), std::string::npos);
  EXPECT_EQ(client_->requests()[1].find("The launch is on 1 May"), std::string::npos);
  EXPECT_EQ(abstention_details(),
            (std::vector<std::string>{
                "L4 unmatched-claim (volunteered): \"The launch is on 1 May and the team is ready\" names no standing "
                "claim on 'gamma'",
                "L3 ungrounded-conflict (volunteered): quote \"a quote that is nowhere to be found\" not located in "
                "seed.md; claim \"The launch is on 1 May\"",
                "L4 unmatched-claim (volunteered): \"\" names no standing claim on 'gamma'",
                "L4 unmatched-claim (dedicated): claim_index x names no unflagged claim on 'gamma'",
                "L4 unmatched-claim (dedicated): claim_index 1.5 names no unflagged claim on 'gamma'",
                "L4 unmatched-claim (dedicated): claim_index  names no unflagged claim on 'gamma'",
                "L3 ungrounded-conflict (dedicated): quote \"a quote that is nowhere to be found\" not located in "
                "seed.md; claim \"The review is done\""}));
}

TEST(ArticlePayloadBound, CutsTheProseOnceAboveTheBudget) {
  ArticleRowInput input;
  input.slug = "gamma";
  input.source_file = "gamma.md";
  input.worker_provider = "openai";
  // Serialises the row with the given prose and returns its byte length. One letter a adds one
  // byte, so base plus the letter count is the row's size.
  auto size_with = [&](std::string prose) {
    ArticleRowInput probe = input;
    probe.prose = std::move(prose);
    std::string text;
    js::js_stringify_object(text, article_row_fields(probe));
    return text.size();
  };
  const std::size_t base = size_with("");

  ArticleRowInput exact = input;
  exact.prose = std::string(kArticlePayloadBudget - base, 'a');
  boost::json::object whole = bounded_article_payload(exact);
  EXPECT_EQ(whole.at("size_bytes").as_uint64(), 10240u);
  EXPECT_EQ(whole.at("article").as_string(), exact.prose);

  ArticleRowInput over = input;
  // One byte more triggers the cut. The prose then keeps 16 bytes less than the room for it and
  // gets the three-byte ellipsis, which makes 10240 - 16 + 3 = 10227 bytes.
  over.prose = std::string(kArticlePayloadBudget - base + 1, 'a');
  boost::json::object cut = bounded_article_payload(over);
  EXPECT_EQ(cut.at("article").as_string(), std::string(kArticlePayloadBudget - base - 16, 'a') + "\u2026");
  EXPECT_EQ(cut.at("size_bytes").as_uint64(), size_with(std::string(cut.at("article").as_string())));

  ArticleRowInput crowded = input;
  // The facts alone leave no room for prose, so the kept length stops at zero and the ellipsis is
  // what remains.
  crowded.facts.emplace_back(std::string(10224, 'f'));
  crowded.prose = "some prose";
  EXPECT_EQ(bounded_article_payload(crowded).at("article").as_string(), "\u2026");
}

TEST(ArticleRowFields, ReadsTitleTldrAndTagsDefensively) {
  // The first case keeps the inner spaces of the title and turns tags that are no list into an
  // empty one. The second has a title and tldr of the wrong type, which fall back to the file name
  // and to empty text, and 15 tags, of which the first 12 stay.
  struct Case {
    const char* answer;
    const char* title;
    const char* tldr;
    std::vector<std::string> tags;
  } cases[] = {
      {R"({"title":"  A  B \n","tldr":"t","tags":"x"})", "A  B", "t", {}},
      {R"({"title":3,"tldr":4,"tags":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o"]})", "gamma.md", "",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
  };
  for (const Case& c : cases) {
    const boost::json::object answer = boost::json::parse(c.answer).as_object();
    ArticleRowInput input;
    input.slug = "gamma";
    input.source_file = "gamma.md";
    input.answer = &answer;
    boost::json::object fields = article_row_fields(input);
    EXPECT_EQ(fields.at("title").as_string(), c.title) << c.answer;
    EXPECT_EQ(fields.at("tldr").as_string(), c.tldr) << c.answer;
    std::vector<std::string> tags;
    for (const auto& tag : fields.at("tags").as_array()) tags.emplace_back(tag.as_string());
    EXPECT_EQ(tags, c.tags) << c.answer;
    EXPECT_EQ(fields.size(), 14u);
  }
}

TEST(ArticleSteps, AQuoteGroundsInTheHeldTextElseInTheStoredSourceWithItsOverride) {
  TestRuntime rt({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1"});
  put_source(rt, "d2:source:notes-md", "The pier opens in June.");
  put_override(rt, "d2:authored-override:notes:article", "notes", "article", "The crane arrives in May.");
  put_source(rt, "d2:source:plan-md", "The plan is final now.");
  core::OrderedTextMap<std::string> held;
  held.put("plan.md", "Held text: the budget doubled.");
  held.put("ctx.md", "Context: the team grew by four people.");
  struct Case {
    const char* ref;
    const char* quote;
    bool fails;
  };
  const Case cases[] = {
      {"ctx.md", "the team grew by four people", false},
      {"plan.md", "the budget doubled", false},
      {"plan.md", "The plan is final now", true},  // a held text stands in for the stored one
      {"notes.md", "The pier opens in June", false},
      {"notes.md", "The crane arrives in May", false},  // the prose override joins the content
      {"missing.md", "The pier opens in June", true},   // no source at all
      {"notes.md", "pier", true},                       // too short to cite
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_fails_to_ground(held, rt.log().index(), c.ref, c.quote), c.fails) << c.ref << " " << c.quote;
  }
}

TEST(ArticleSteps, GroupStateAndCollapsedWhiteSpace) {
  TestRuntime rt({"ARTICLE_V1"});
  EXPECT_EQ(article_group_state(rt.log().index(), "gamma"), (ArticleGroupState{"", false}));
  put_row(rt, "d2:article:gamma", "article",
          R"({"slug":"gamma","title":"T","tldr":"","facts":[],"tags":[],"article":"","source_files":[],)"
          R"("fact_count":0,"grounded_fact_count":0,"size_bytes":0,"worker_provider":"p","group_refs_hash":"h"})");
  EXPECT_EQ(article_group_state(rt.log().index(), "gamma"), (ArticleGroupState{"h", false}));
  // Runs of white space become one space and the ends are trimmed. U+3000, U+00A0, U+2028 and
  // U+FEFF count as white space, as in JavaScript; U+0085 does not and stays.
  EXPECT_EQ(collapse_white_space("\u3000 a\t\nb\u00a0\u2028c \ufeff"), "a b c");
  EXPECT_EQ(collapse_white_space("A\u0085B"), "A\u0085B");
}

}  // namespace
}  // namespace ovik_kl::d2
