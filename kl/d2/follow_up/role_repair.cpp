/*
 * Runs the second reading of commitment roles from the choice of claims to the ledger write. The
 * run collects the claims to read, registers the schema, groups the claims by cited mail and
 * awaits one group at a time. A group's verdicts are spread back over its claims as decisions,
 * which are applied together once the last group is done. Ledger access goes through small helpers
 * that hold the engine lock for one step, so the lock is free while a model call is awaited. The
 * stop signal is looked at between steps, and a stopped run returns a zero tally before it applies
 * anything.
 */
#include "kl/d2/follow_up/role_repair.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <optional>

#include "kl/ai/extraction.hpp"
#include "kl/ai/host.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/identity/pending_identity_pass.hpp"
#include "kl/js/fault.hpp"
#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

// Runs `work` under one hold of the engine lock and hands back its result. The steps
// never look at the stop signal; the run does, between them.
template <class Work>
auto engine_locked(engine::EngineLock& engine, Work&& work) -> decltype(work(std::declval<core::KlRuntime&>())) {
  // The optional lets the closure hand back a result type that has no default constructor. The
  // result is moved out after the lock is released, so `work` must return values that own their
  // data and not references into the runtime.
  std::optional<decltype(work(std::declval<core::KlRuntime&>()))> slot;
  engine.engine_lock_run([&](core::KlRuntime& runtime) { slot.emplace(work(runtime)); });
  if (!slot) throw InternalFault("with_runtime runs its closure exactly once");
  return std::move(*slot);
}

// One mail's claims, keyed by the text of their `cited_ref`, in first-seen order.
struct MailGroup {
  std::string cited_ref;
  std::vector<fsl::SharedRow> claims;
};

// For claims citing a, b, a the result is group a with the first and third claim, then group b
// with the second. Claims keep their relative order inside a group, which the positions used by
// the run rely on.
std::vector<MailGroup> group_by_mail(std::vector<fsl::SharedRow> targets) {
  std::vector<MailGroup> groups;
  core::OrderedTextMap<std::size_t> position;
  for (fsl::SharedRow& claim : targets) {
    std::string ref = fsl::row_field_text(*claim, "cited_ref");
    if (const std::size_t* at = position.find(ref)) {
      groups[*at].claims.push_back(std::move(claim));
      continue;
    }
    // The size before the push is the index the new group will get. The text is moved from on the
    // next line, so it has to be recorded first.
    position.put(ref, groups.size());
    groups.push_back(MailGroup{std::move(ref), {std::move(claim)}});
  }
  return groups;
}

// Gives the whole group one unavailable verdict, for failures that concern the call and not a
// single candidate.
void give_all(RoleOutcomes& outcomes, std::span<const CommitmentRoleCandidate> candidates, std::string_view reason) {
  for (const CommitmentRoleCandidate& candidate : candidates)
    outcomes.put(candidate.id, RoleVerdict::unavailable(std::string(reason)));
}

// A row that is missing, not a string or empty reads as no standing row.
std::optional<std::string> standing_row_of(fsl::RowView claim) {
  js::ValueView attributes = claim.if_contains("attributes");
  if (attributes == nullptr || !attributes->is_object()) return std::nullopt;
  js::ValueView row = attributes->as_object().if_contains("row");
  if (row == nullptr || !row->is_string() || row->as_string().empty()) return std::nullopt;
  return std::string(row->as_string());
}

// The verdicts of one mail's candidates: no call when the mail is not among the read's
// texts, when there are no candidates, or when the prompt cannot be made to fit.
boost::asio::awaitable<RoleOutcomes> read_group(std::shared_ptr<engine::EngineLock> engine, const ai::WorkerConfig& worker,
                                                const RoleEvidence& evidence, const MailGroup& group,
                                                const std::vector<CommitmentRoleCandidate>& candidates,
                                                std::string prompt_id) {
  RoleOutcomes outcomes;
  // The empty outcomes are deliberate: the run gives a candidate without a verdict the unavailable
  // one with the reason that the mail is missing.
  if (evidence.mail_texts == nullptr || !evidence.mail_texts->contains(group.cited_ref)) co_return outcomes;
  const std::vector<RoleMail> mails =
      engine_locked_role_repair_step_3(*engine, *evidence.mail_texts, group.cited_ref, candidates);
  if (candidates.empty()) co_return outcomes;
  std::vector<RoleIdentityName> names = engine_locked_role_repair_step_2(*engine, mails);

  RolePrompt prompt = role_repair_prompt(mails, candidates, names);
  // Identity names are the part of the prompt that can be given up, so they are dropped from the
  // end until it fits. The shortened list is also what the decision checks receive, so a party
  // cannot be accepted on the strength of a label the model was not shown.
  while (!role_prompt_fits(prompt) && !names.empty()) {
    names.pop_back();
    prompt = role_repair_prompt(mails, candidates, names);
  }
  if (!role_prompt_fits(prompt)) {
    give_all(outcomes, candidates, kOverBudget);
    co_return outcomes;
  }
  // Last look at the stop signal before the call is made. The verdicts missing from this return
  // are not applied if the run still finds the engine stopped.
  if (engine->stopped()) co_return outcomes;

  json::object metadata;
  metadata.emplace("cited_ref", group.cited_ref);
  ai::WorkerCall call;
  // The token limit depends on the prompt's length, so it is computed before the system and user
  // texts are moved out of the prompt.
  call.max_tokens = role_answer_tokens(candidates.size(), role_prompt_length(prompt));
  call.request = ai::build_model_call_request(kRoleRepairStage, prompt_id, kRoleRepairOperation, std::move(metadata));
  call.system = std::move(prompt.system);
  call.user = std::move(prompt.user);
  // A step of the read: its apply (one gate batch) or the read's end syncs the call's
  // trace rows, which wait unsynced until then.
  std::shared_ptr<ai::RuntimeHost> host = ai::engine_runtime_host(engine, true);
  const ai::WorkerResult result = co_await ai::run_model_call(std::move(call), worker, std::move(host));

  if (!result) {
    give_all(outcomes, candidates, kCallFailed);
  } else if (result->response.finish_reason == "length") {
    give_all(outcomes, candidates, kCutShort);
  } else {
    std::optional<json::value> answer = ai::extract_json_answer(result->text);
    const json::value* roles =
        answer && answer->is_object() ? answer->as_object().if_contains("roles") : nullptr;
    // Without a roles array the whole group becomes unavailable. Passing such an answer on to the
    // checks would instead reject each candidate as omitted, blaming the decisions for an answer
    // that held none.
    if (roles == nullptr || !roles->is_array()) {
      give_all(outcomes, candidates, kNoReadableRoles);
    } else {
      check_role_decisions(*answer, candidates, mails, names, outcomes);
    }
  }
  co_return outcomes;
}

}  // namespace

std::vector<fsl::SharedRow> role_repair_targets(const core::KlRuntime& runtime) {
  std::vector<fsl::SharedRow> targets = load_supersessions(runtime);
  if (targets.empty()) return targets;
  // The unread mails are gathered into a set once, so that each claim costs one lookup.
  core::OrderedTextSet unread;
  for (std::string& ref : unread_mails(runtime)) unread.insert(std::move(ref));
  std::erase_if(targets,
                [&](const fsl::SharedRow& claim) { return unread.contains(fsl::row_field_text(*claim, "cited_ref")); });
  return targets;
}

std::vector<fsl::SharedRow> engine_locked_role_repair_step(engine::EngineLock& engine) {
  return engine_locked(engine, [](core::KlRuntime& runtime) { return role_repair_targets(runtime); });
}

// Registration comes before the first model call, so a ledger that refuses the schema ends the run
// before any call is made.
std::expected<void, core::GateError> engine_locked_register_supersession(engine::EngineLock& engine) {
  return engine_locked(engine, [](core::KlRuntime& runtime) { return register_supersession_schema(runtime); });
}

std::vector<RoleIdentityName> engine_locked_role_repair_step_2(engine::EngineLock& engine,
                                                               std::span<const RoleMail> mails) {
  return engine_locked(engine, [&](core::KlRuntime& runtime) { return role_identity_names(runtime, mails); });
}

std::vector<RoleMail> engine_locked_role_repair_step_3(engine::EngineLock& engine,
                                                       const core::OrderedTextMap<std::string>& mail_texts,
                                                       std::string_view cited_ref,
                                                       std::span<const CommitmentRoleCandidate> candidates) {
  // The request takes a list of refs; this one-element array has to live until the locked closure
  // returns.
  const std::string cited[] = {std::string(cited_ref)};
  return engine_locked(engine, [&](core::KlRuntime& runtime) {
    return role_repair_request(runtime, mail_texts, cited, candidates);
  });
}

std::expected<RoleRepairTally, core::GateError> engine_locked_role_repair(engine::EngineLock& engine,
                                                                          std::string_view model_name,
                                                                          const RoleEvidence& evidence,
                                                                          std::span<const RoleDecision> decisions) {
  // The repair's rows reach the ledger as one gate batch: one write, one data sync.
  return engine_locked(engine, [&](core::KlRuntime& runtime) {
    return core::gate_batched(*runtime.log, [&] { return apply_role_repair(runtime, model_name, evidence, decisions); });
  });
}

// The worker and the evidence are taken by value, so they live in the coroutine frame across its
// suspensions. The evidence still points at mail texts owned elsewhere, which must outlive the
// run.
boost::asio::awaitable<std::expected<RoleRepairTally, core::GateError>> role_repair_run(
    std::shared_ptr<engine::EngineLock> engine, ai::WorkerConfig worker, RoleEvidence evidence) {
  if (!engine) throw InternalFault("role repair needs an engine");
  std::vector<fsl::SharedRow> targets = engine_locked_role_repair_step(*engine);
  if (targets.empty()) co_return RoleRepairTally{};
  if (auto registered = engine_locked_register_supersession(*engine); !registered)
    co_return std::unexpected(std::move(registered.error()));

  // Evidence that brings its own lookup keeps it. Otherwise the rows are read from the claims
  // here, before the targets are moved into groups. The map is shared because the closure outlives
  // this block and may be copied.
  if (!evidence.standing_row) {
    auto standing = std::make_shared<core::OrderedTextMap<std::string>>();
    for (const fsl::SharedRow& claim : targets) {
      if (std::optional<std::string> row = standing_row_of(*claim)) standing->put(fsl::row_field_text(*claim, "_key"), *row);
    }
    evidence.standing_row = [standing](std::string_view key) -> std::optional<std::string> {
      const std::string* row = standing->find(key);
      return row != nullptr ? std::optional<std::string>(*row) : std::nullopt;
    };
  }

  std::vector<RoleDecision> decisions;
  for (const MailGroup& group : group_by_mail(std::move(targets))) {
    if (engine->stopped()) co_return RoleRepairTally{};
    // A group is created with its first claim, so front() exists. That claim's key names the
    // prompt for the whole mail, and the same id becomes the intent of the decisions that follow
    // from it.
    const std::string prompt_id = "d2-role-repair-" + fsl::row_field_text(*group.claims.front(), "_key");
    const std::vector<ClaimRowView> views = claim_row_view(group.claims);
    const std::vector<CommitmentRoleCandidate> candidates = role_repair_candidates(views);
    const RoleOutcomes outcomes = co_await read_group(engine, worker, evidence, group, candidates, prompt_id);
    // Views and candidates are matched by index, so candidates must come back in the order of the
    // views. One view can stand for several claims: with positions 0 and 2, the first and third
    // claim of the group each get a decision with the same verdict.
    for (std::size_t i = 0; i < views.size(); ++i) {
      const RoleVerdict* verdict = outcomes.find(candidates[i].id);
      const RoleVerdict given = verdict != nullptr ? *verdict : RoleVerdict::unavailable(std::string(kMailUnavailable));
      for (std::size_t position : views[i].positions)
        decisions.push_back(RoleDecision{group.claims[position], prompt_id, given});
    }
  }
  // A read stopped while a call was in flight applies nothing of its own.
  if (engine->stopped()) co_return RoleRepairTally{};
  // The application stamps the model's name, not the provider's, on what it writes.
  co_return engine_locked_role_repair(*engine, worker.model, evidence, decisions);
}

// The evidence keeps raw pointers to the mail texts and markers of `start`, so `start` must
// outlive it. The standing-row lookup is left unset, and the run fills it in.
RoleEvidence read_role_evidence(const ReadStart& start, RoleRepairLookup lookup) {
  RoleEvidence evidence;
  evidence.mail_texts = &start.mail_texts;
  const core::OrderedTextMap<MarkerRecord>* markers = &start.index.markers;
  // The field being resolved does not matter here: subject, object and holder go through the same
  // lookup. With no lookup set, nothing resolves.
  evidence.resolve = [lookup = std::move(lookup), markers](std::string_view name,
                                                           RoleField) -> std::optional<RoleIdentity> {
    if (!lookup) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> found = lookup(name);
    if (!found) return std::nullopt;
    const MarkerRecord* marker = markers->find(found->second);
    // The lookup gives a label and a slug. The marker's label wins when it is not empty; otherwise
    // the label from the lookup is used.
    return RoleIdentity{found->second, marker != nullptr && !marker->label.empty() ? marker->label : found->first};
  };
  return evidence;
}

// `start` is held by reference through the whole await, so the caller keeps it alive until the
// coroutine ends. The tally is dropped and just success or the write error is passed on.
boost::asio::awaitable<std::expected<void, core::GateError>> role_repair(std::shared_ptr<engine::EngineLock> engine,
                                                                         ai::WorkerConfig worker,
                                                                         const ReadStart& start,
                                                                         RoleRepairLookup lookup) {
  RoleEvidence evidence = read_role_evidence(start, std::move(lookup));
  auto tally = co_await role_repair_run(std::move(engine), std::move(worker), std::move(evidence));
  if (!tally) co_return std::unexpected(std::move(tally.error()));
  co_return std::expected<void, core::GateError>{};
}

}  // namespace ovik_kl::d2
