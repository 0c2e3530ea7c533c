/*
 * Checks how a model's reply about a conflict becomes a decision or an abstention. The reply's
 * JSON is first read into an AgentDisposition, and that same type then passes through a check that
 * may trim its value, drop it or turn the whole decision into an abstention. Two tables cover
 * these stages on their own, and a further test writes the conflict and source rows that the value
 * check looks up in the ledger. The last test runs the complete step against a scripted client and
 * looks at the outgoing request, the ledger rows and the result.
 */
#include "kl/d2/conflicts/conflict_agent.hpp"

#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::ai {
namespace {

using d2::testing::TestRuntime;

// Only JSON true abstains, and it wins over a disposition given beside it; the text "true" is
// ignored and the disposition is read as usual. Dispositions match by exact case. A value that is
// not a string is dropped without spoiling the decision, so
// {"disposition":"supersede-claim","value":3} still supersedes, with no value.
TEST(ParseAgentDisposition, ReadsTheAnswer) {
  struct Case {
    // No value stands for a reply that yielded no JSON at all, as opposed to JSON that is not an
    // object; both are unparseable.
    std::optional<std::string_view> answer;
    AgentDisposition expected;
  } cases[] = {
      {std::nullopt, AgentAbstention{"unparseable"}},
      {"[1]", AgentAbstention{"unparseable"}},
      {R"({"abstain":true,"disposition":"uphold-claim"})", AgentAbstention{"model abstained"}},
      {R"({"abstain":"true","disposition":"uphold-claim"})", AgentDecision{Disposition::uphold_claim, std::nullopt}},
      {R"({"abstain":"yes"})", AgentAbstention{"no disposition"}},
      {R"({"disposition":"Uphold-Claim"})", AgentAbstention{"no disposition"}},
      {R"({"disposition":null})", AgentAbstention{"no disposition"}},
      {R"({})", AgentAbstention{"no disposition"}},
      {R"({"disposition":"supersede-claim","value":"3 May"})", AgentDecision{Disposition::supersede_claim, "3 May"}},
      {R"({"disposition":"supersede-claim","value":3})", AgentDecision{Disposition::supersede_claim, std::nullopt}},
      {R"({"disposition":"author-new","value":"x"})", AgentDecision{Disposition::author_new, "x"}},
  };
  for (const Case& c : cases) {
    std::optional<boost::json::value> answer;
    // The parse result is dereferenced unchecked, so an answer added to the table must be valid
    // JSON; malformed text belongs in the nullopt case.
    if (c.answer) answer = *js::parse_json(*c.answer);
    EXPECT_EQ(parse_agent_disposition(answer), c.expected) << c.answer.value_or("none");
  }
}

// An abstention passes through with a prefix, and ": " is added just when it has a reason.
// uphold-claim loses any value. The other two need a value that is not blank after trimming:
// supersede-claim may ground it in the quote, author-new may not.
TEST(CheckAgentAuthorNew, GroundsValuesOrAbstains) {
  TestRuntime test;
  // This ledger holds no row for the reference, so author-new ends in no-source even for words
  // found in the quote, while supersede-claim succeeds on the quote the input carries.
  ConflictInput conflict{"d2:refine:conflict:missing", "due 1 May", "the launch moved to the third of May 2025"};
  struct Case {
    AgentDisposition given;
    AgentDisposition expected;
  } cases[] = {
      {AgentAbstention{"model abstained"}, AgentAbstention{"agent abstained: model abstained"}},
      {AgentAbstention{}, AgentAbstention{"agent abstained"}},
      {AgentDecision{Disposition::uphold_claim, "dropped"}, AgentDecision{Disposition::uphold_claim, std::nullopt}},
      {AgentDecision{Disposition::supersede_claim, "  "},
       AgentAbstention{"supersede-claim requires a value; agent supplied none \u2192 ABSTAIN"}},
      {AgentDecision{Disposition::author_new, std::nullopt},
       AgentAbstention{"author-new requires a value; agent supplied none \u2192 ABSTAIN"}},
      {AgentDecision{Disposition::supersede_claim, " moved to the third of May "},
       AgentDecision{Disposition::supersede_claim, "moved to the third of May"}},
      {AgentDecision{Disposition::supersede_claim, "something else entirely"},
       AgentAbstention{"supersede-claim value grounds in neither the contradicting quote nor its source \u2192 ABSTAIN"}},
      {AgentDecision{Disposition::author_new, "moved to the third of May"},
       AgentAbstention{"author-new value does not ground in primary (no-source) \u2192 ABSTAIN"}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_agent_author_new(test.log(), conflict, c.given), c.expected);
}

// The source is reached through the conflict row: its contradicting_source "mail-7" leads to the
// text stored under "d2:source:mail-7". Both rows must be in the ledger before the check runs.
TEST(CheckAgentAuthorNew, AnAuthorNewValueMustGroundInTheConflictsOwnSource) {
  TestRuntime test({"REFINE_CONFLICT_V1", "SOURCE_FACT_V1"});
  const std::string ref = "d2:refine:conflict:plan:000000000001";
  d2::testing::put_source(test, "d2:source:mail-7", "Update: the launch moved to the third of May.");
  d2::testing::put_row(test, ref, "refine-conflict",
                       R"({"neighbor_article":"plan","seed_article":"seed","authored_claim":"due 1 May",)"
                       R"("authored_claim_key":"d2:authored-override:plan:claim","authored_claim_actor":"owner",)"
                       R"("contradicting_quote":"moved to 3 May","contradicting_source":"mail-7","routed_to":"owner",)"
                       R"("depth":1,"rationale":"r","worker_provider":"p"})");
  // The quote says "3 May" where the source says "the third of May", so the accepted value can
  // have been found in the source alone.
  ConflictInput conflict{ref, "due 1 May", "moved to 3 May"};
  struct Case {
    std::string value;
    AgentDisposition expected;
  } cases[] = {
      // Fifteen characters that do occur in the source are still too short to cite.
      {"the third of Ma", AgentAbstention{"author-new value does not ground in primary (too-short) \u2192 ABSTAIN"}},
      {" moved to the third of May ", AgentDecision{Disposition::author_new, "moved to the third of May"}},
      {"moved to the fourth of May",
       AgentAbstention{"author-new value does not ground in primary (not-found) \u2192 ABSTAIN"}},
  };
  // Guards the sample itself: if an edit made it longer, the too-short case would no longer test
  // the length bound. The length is counted in UTF-16 units.
  ASSERT_EQ(js::utf16_length(cases[0].value), 15u);
  for (const Case& c : cases) {
    EXPECT_EQ(check_agent_author_new(test.log(), conflict, AgentDecision{Disposition::author_new, c.value}), c.expected)
        << c.value;
  }
}

// The scripted reply wraps its JSON in chatter and a think block. The result is "no disposition"
// and not "unparseable", which shows that the object was found and read and that just the
// upper-case name was turned down.
TEST(ConflictAgentStep, AsksOnceAndReadsTheAnswer) {
  // Pins the prompt's length, so an edit that changes it fails here.
  EXPECT_EQ(js::utf16_length(kAgentSystemText), 294u);
  TestRuntime test;
  auto client = std::make_shared<testing::ScriptedClient>();
  client->push({raw_response_record(200, testing::chat_answer("Sure. <think>x</think> {\"disposition\":\"UPHOLD-CLAIM\"}"))});
  auto host = std::make_shared<testing::TestHost>(test.runtime());
  // Counted before the step so that rows_after returns the step's own rows.
  std::size_t before = test.log().rows().size();
  ConflictInput conflict{"d2:refine:conflict:c1", "due 1 May", "moved to 3 May"};
  AgentStepResult result = testing::run_task(
      conflict_agent_step(conflict, WorkerConfig::make("openai", "m", client), host));
  EXPECT_EQ(result, AgentStepResult(AgentAbstention{"no disposition"}));
  ASSERT_EQ(client->requests().size(), 1u);
  // The fragment runs from the user message to the closing brace, so it fixes the wording, the
  // token limit, the timeout and their order together.
  EXPECT_NE(client->requests()[0].find(R"({"role":"user","content":"STANDING CLAIM: due 1 May\nCONTRADICTING QUOTE: moved to 3 May"}],"maxTokens":512,"timeoutMs":48000})"),
            std::string::npos);
  auto rows = test.rows_after(before);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::fsl::row_field_text(*rows[0], "intent_kind"), "d2.agent-decide");
  EXPECT_EQ(core::fsl::row_field_text(*rows[2], "trace_id"), "d2-gui-agent");
  // The intent id is "agent-" followed by the whole conflict reference.
  EXPECT_EQ(core::fsl::row_intent_id(*rows[2]), "agent-d2:refine:conflict:c1");

  // An HTTP error is a step failure, not an abstention, so a caller can tell a backend that
  // refused from a model that declined. The status and the body both end up in the message.
  client->push(testing::reply_status(400, "no"));
  result = testing::run_task(conflict_agent_step(conflict, WorkerConfig::make("openai", "m", client), host));
  EXPECT_EQ(result, AgentStepResult(AgentStepFailure{"Error: AI backend returned HTTP 400: no"}));
}

}  // namespace
}  // namespace ovik_kl::ai
