/*
 * Puts one conflict to the model and turns the reply into a typed disposition, then, as a separate
 * step, checks that disposition against the ledger. conflict_agent_step builds the prompt, awaits
 * the call and parses the reply with parse_agent_disposition, but it does not ground the value. A
 * caller must pass the result through check_agent_author_new before relying on a value. Doubtful
 * replies become abstentions with a reason, while a failed call stays a distinct outcome.
 */
#include "kl/d2/conflicts/conflict_agent.hpp"

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/rows/source_texts.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::ai {
namespace {

namespace json = boost::json;

// The match is exact, with no trimming or case folding, so "Author-New" yields nothing and ends as
// the "no disposition" abstention.
std::optional<Disposition> parse_disposition(std::string_view text) {
  if (text == "uphold-claim") return Disposition::uphold_claim;
  if (text == "supersede-claim") return Disposition::supersede_claim;
  if (text == "author-new") return Disposition::author_new;
  return std::nullopt;
}

// The text of the source that holds the contradicting quote, through the conflict's
// current refine-conflict row.
std::optional<std::string> conflict_source_text(const core::fsl::FslLog& ledger, std::string_view conflict_ref) {
  auto rows = ledger.index().rows_for_key(conflict_ref);
  if (rows.empty()) return std::nullopt;
  core::fsl::RowView row = *rows.back();
  // Only the last row under the key is looked at. If that row has another schema there is no
  // source text, even when an earlier row was a refine-conflict.
  if (core::fsl::row_schema(row) != "refine-conflict") return std::nullopt;
  std::string source = core::fsl::row_field_text(row, "contradicting_source");
  if (source.empty()) return std::nullopt;
  return d2::source_content(ledger.index(), source);
}

}  // namespace

std::string_view disposition_name(Disposition disposition) {
  switch (disposition) {
    case Disposition::uphold_claim:
      return "uphold-claim";
    case Disposition::supersede_claim:
      return "supersede-claim";
    case Disposition::author_new:
      return "author-new";
  }
  // The switch covers each enumerator, so this is reached only by a value cast from outside the
  // enum.
  return "uphold-claim";
}

AgentDisposition parse_agent_disposition(const std::optional<json::value>& answer) {
  if (!answer || !answer->is_object()) return AgentAbstention{"unparseable"};
  const json::object& object = answer->get_object();
  js::ValueView abstain = object.if_contains("abstain");
  // An explicit abstention is tested first and wins over a disposition in the same object. Only
  // the JSON boolean counts: "true" as a string falls through to the disposition.
  if (abstain != nullptr && abstain->is_bool() && abstain->get_bool()) return AgentAbstention{"model abstained"};
  js::ValueView disposition = object.if_contains("disposition");
  std::optional<Disposition> parsed;
  if (disposition != nullptr && !disposition->is_null()) parsed = parse_disposition(js::js_to_string(*disposition));
  if (!parsed) return AgentAbstention{"no disposition"};
  AgentDecision decision{*parsed, std::nullopt};
  js::ValueView value = object.if_contains("value");
  // The value is kept untrimmed, and a value of another type is dropped without failing the parse.
  // For a superseding or authoring decision the drop surfaces later, as the missing-value
  // abstention in check_agent_author_new.
  if (value != nullptr && value->is_string()) decision.value = std::string(value->get_string());
  return decision;
}

AgentDisposition check_agent_author_new(const core::fsl::FslLog& ledger, const ConflictInput& conflict,
                                        const AgentDisposition& disposition) {
  if (const auto* abstention = std::get_if<AgentAbstention>(&disposition)) {
    // The parser's reason is kept behind a prefix, as in "agent abstained: model abstained".
    if (abstention->reason) return AgentAbstention{"agent abstained: " + *abstention->reason};
    return AgentAbstention{"agent abstained"};
  }
  const AgentDecision& decision = std::get<AgentDecision>(disposition);
  std::optional<std::string> source = conflict_source_text(ledger, conflict.conflict_ref);
  // Upholding changes nothing in the claim, so a value the model sent along is discarded here and
  // needs no grounding.
  if (decision.disposition == Disposition::uphold_claim) return AgentDecision{Disposition::uphold_claim, std::nullopt};
  // Trimming comes before the empty test, so a value of white space alone is treated like an
  // absent one. The trimmed text is also what gets grounded and returned.
  std::string value = decision.value ? std::string(js::js_trim(*decision.value)) : std::string();
  if (value.empty()) {
    return AgentAbstention{std::string(disposition_name(decision.disposition)) +
                           " requires a value; agent supplied none \u2192 ABSTAIN"};
  }
  // The view borrows from source, which must stay alive until the grounding calls are done. It
  // stays unset when the conflict led to no source text.
  std::optional<std::string_view> source_view;
  if (source) source_view = *source;
  // A new claim is grounded in the source text alone; being found in the contradicting quote is
  // not enough, unlike for a superseding value below.
  if (decision.disposition == Disposition::author_new) {
    auto grounded = d2::ground_quote(source_view, value);
    if (grounded) return AgentDecision{Disposition::author_new, value};
    return AgentAbstention{"author-new value does not ground in primary (" +
                           std::string(d2::ground_failure_word(grounded.error().kind)) + ") \u2192 ABSTAIN"};
  }
  // Either text suffices. The quote carried in the conflict is tried first, so a superseding value
  // can still pass when no source text was found.
  if (d2::ground_quote(std::string_view(conflict.contradicting_quote), value) || d2::ground_quote(source_view, value)) {
    return AgentDecision{Disposition::supersede_claim, value};
  }
  return AgentAbstention{"supersede-claim value grounds in neither the contradicting quote nor its source \u2192 ABSTAIN"};
}

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle while the model call is suspended.
boost::asio::awaitable<AgentStepResult> conflict_agent_step(ConflictInput conflict, WorkerConfig config,
                                                            std::shared_ptr<RuntimeHost> host) {
  WorkerCall call;
  call.max_tokens = 512;
  call.system = std::string(kAgentSystemText);
  // The label "CONTRADICTING QUOTE" is the name the system text uses for the span a value must
  // come from, so the two have to change together.
  call.user = "STANDING CLAIM: " + conflict.standing_claim + "\nCONTRADICTING QUOTE: " + conflict.contradicting_quote;
  call.request = build_model_call_request("d2-gui-agent", "agent-" + conflict.conflict_ref, "d2.agent-decide",
                                          json::object{{"conflict_ref", conflict.conflict_ref}});
  WorkerResult result = co_await run_model_call_kl(std::move(call), std::move(config), std::move(host));
  if (!result) co_return AgentStepFailure{fmt_ai_error(result.error())};
  AgentDisposition disposition = parse_agent_disposition(extract_json_answer(result->text));
  // The parser's two alternatives are moved one by one into the wider result variant, which adds
  // the failure case. If it is not a decision it must be an abstention, so the get below cannot
  // throw.
  if (auto* decision = std::get_if<AgentDecision>(&disposition)) co_return std::move(*decision);
  co_return std::get<AgentAbstention>(std::move(disposition));
}

}  // namespace ovik_kl::ai
