/*
 * Turns five owner acts on a commitment (setting a due date, closing, reassigning, accepting,
 * declining) into rows appended to the ledger. Each handler reads its payload, rebuilds the
 * commitments from the ledger, finds the one for the given group, and then refuses, answers
 * without writing, or appends an act row. The handlers hold no state between calls: what an
 * earlier act did is learned from the rebuilt commitments. Row keys are the group id plus a suffix
 * that tells the acts apart. Registration at the end pairs each kind with a function that names
 * its guard target, and wraps the handler so that the guard stands in front of it.
 */
#include "kl/d2/commitments/commitment_handlers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/claims/authored_claims.hpp"
#include "kl/d2/commitments/commitment_events.hpp"
#include "kl/d2/commitments/commitment_set.hpp"
#include "kl/d2/commitments/due_dates.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using core::HandlerOutcome;

/// A learned ownership claim keeps the statement to the length of any authored value.
constexpr std::size_t kLearnedValueUnits = kAuthoredClaimMaxLength;

// The result is empty when there is nothing to read, and the handlers take that as "not given".
// The due date handler checks the JSON value itself instead, so there a group id that is not a
// string is refused.
std::string payload_text(const json::object& payload, std::string_view field) {
  return fsl::row_field_text(payload, field);
}

HandlerOutcome requires_group(std::string_view kind) {
  return HandlerOutcome::refused(fmt::format("{} requires group_id", kind));
}

HandlerOutcome not_a_group(std::string_view kind, std::string_view group) {
  return HandlerOutcome::refused(fmt::format("{}: '{}' is not a commitment group", kind, group));
}

/// Builds the act row and appends it; the failure text when either step fails.
std::optional<std::string> append_act_row(const core::Intent& intent, core::HandlerContext& context,
                                          std::string_view key, std::string_view kind, json::object fields) {
  // An empty optional from this function means success; a string is the reason for the failure,
  // from building the row or from the gate. The caller has to test it before it answers.
  auto row = build_observed_row(context, intent.intent_id, key, kind, std::move(fields));
  if (!row) return std::move(row.error());
  auto written = core::gate_write(context.ledger, std::move(*row));
  if (!written) return js::js_error_text(written.error().display());
  return std::nullopt;
}

/// Appends the row and answers {<word>: group}.
HandlerOutcome write_and_answer(const core::Intent& intent, core::HandlerContext& context, std::string_view key,
                                std::string_view kind, json::object fields, std::string_view word,
                                std::string_view group) {
  if (auto failed = append_act_row(intent, context, key, kind, std::move(fields))) {
    return HandlerOutcome::failed(std::move(*failed));
  }
  // The false marks a fresh write. The handlers pass true where the commitment already stood as
  // asked and no row was appended.
  return HandlerOutcome::answered(commitment_handler_result(word, group, false));
}

json::object group_fields(std::string_view group) {
  json::object fields;
  fields.emplace("group_id", group);
  return fields;
}

// The slug "anna" gives the key "d2:identity:anna", under which reassignment looks up the
// identity's latest row.
std::string identity_key(std::string_view slug) { return "d2:identity:" + std::string(slug); }

}  // namespace

namespace {

// Closing and declining finish a commitment the same way: once the owner has finished
// it, the same finish again is answered as idempotent and the other one is refused.
struct Finish {
  // Both finishes fill this struct by position, so a field that is moved or inserted here must be
  // moved in the two initialisers as well. Several neighbours are string views, and a swap between
  // them would still compile.
  std::string_view kind;
  CommitmentState state;       // the state this finish leaves
  std::string_view answer;     // "closed" / "declined"
  // Holds the opposite of `answer`: closing carries "declined" and declining carries "done",
  // because the refusal is reached when the owner's state is not the one this finish leaves.
  std::string_view owner_did;  // how the refusal names the owner's other finish
  std::string_view suffix;     // of the row key, after the group id
  std::string_view schema;
  std::optional<std::string_view> outcome;  // the row's "outcome", when the finish has one
};

// Shared body of closing and declining. The checks run from the cheapest to the dearest: the
// payload first, then the rebuilt commitments, then the row.
HandlerOutcome finish_commitment(const Finish& finish, const core::Intent& intent, core::HandlerContext& context) {
  const std::string group = payload_text(intent.payload, "group_id");
  const std::string reason = fsl::row_field_trimmed_text(intent.payload, "reason");
  if (group.empty()) return requires_group(finish.kind);

  const CommitmentSet commitments = build_commitments(context.ledger);
  const Commitment* commitment = commitments.find(group);
  if (commitment == nullptr) return not_a_group(finish.kind, group);
  // A state that something other than the owner set does not stop the act, even when it equals the
  // state asked for: the row is still written, so that the owner's own word is on the ledger.
  if (commitment->set_by == CommitmentSetBy::owner) {
    if (commitment->state == finish.state) {
      return HandlerOutcome::answered(commitment_handler_result(finish.answer, group, true));
    }
    return HandlerOutcome::refused(fmt::format("{}: '{}' is {} by the owner; a finished commitment stays finished",
                                               finish.kind, group, finish.owner_did));
  }

  // A closure states its outcome before the reason; a decline is the plain answer.
  json::object fields;
  if (finish.outcome) {
    fields = group_fields(group);
    fields.emplace("outcome", *finish.outcome);
    // An empty reason is left out instead of being stored as empty text. Closing "g1" with the
    // reason "paid" gives group_id "g1", outcome "completed" and reason "paid".
    if (!reason.empty()) fields.emplace("reason", reason);
  } else {
    fields = commitment_response_payload(group, reason);
  }
  // With the group "g1" the row key is "g1:closure" for a closure and "g1:decline" for a decline.
  return write_and_answer(intent, context, group + std::string(finish.suffix), finish.schema, std::move(fields),
                          finish.answer, group);
}

}  // namespace

HandlerOutcome handle_close_commitment(const core::Intent& intent, core::HandlerContext& context) {
  return finish_commitment({kCloseCommitmentKind, CommitmentState::done, "closed", "declined", ":closure",
                            "commitment-closure", "completed"},
                           intent, context);
}

// Moves a proposed commitment on by appending an acceptance row. A repeated acceptance is answered
// as idempotent, and any other state is refused by name.
HandlerOutcome handle_accept_commitment(const core::Intent& intent, core::HandlerContext& context) {
  const std::string_view kind = kAcceptCommitmentKind;
  const std::string group = payload_text(intent.payload, "group_id");
  if (group.empty()) return requires_group(kind);

  const CommitmentSet commitments = build_commitments(context.ledger);
  const Commitment* commitment = commitments.find(group);
  if (commitment == nullptr) return not_a_group(kind, group);
  // This has to come before the test for the proposed state: an accepted commitment is open, so a
  // repeated acceptance would otherwise be refused. An open commitment without an acceptance among
  // its refs falls through to that refusal.
  if (commitment->state == CommitmentState::open) {
    for (const std::string& ref : commitment->refs) {
      // The suffix must stay the same as the one the write below puts on its row key, or a
      // repeated acceptance is no longer recognised.
      if (ref.ends_with(":acceptance")) return HandlerOutcome::answered(commitment_handler_result("accepted", group, true));
    }
  }
  if (commitment->state != CommitmentState::proposed) {
    return HandlerOutcome::refused(fmt::format("{}: '{}' is {}; only a proposed commitment can be accepted", kind,
                                               group, commitment_state_text(commitment->state)));
  }
  return write_and_answer(intent, context, group + ":acceptance", "commitment-acceptance",
                          commitment_response_payload(group, fsl::row_field_trimmed_text(intent.payload, "reason")),
                          "accepted", group);
}

HandlerOutcome handle_decline_commitment(const core::Intent& intent, core::HandlerContext& context) {
  return finish_commitment({kDeclineCommitmentKind, CommitmentState::declined, "declined", "done", ":decline",
                            "commitment-decline", std::nullopt},
                           intent, context);
}

HandlerOutcome handle_set_commitment_due_date(const core::Intent& intent, core::HandlerContext& context) {
  const std::string_view kind = kSetCommitmentDueDateKind;
  js::ValueView group_value = intent.payload.if_contains("group_id");
  if (group_value == nullptr || !group_value->is_string() || group_value->get_string().empty()) {
    return requires_group(kind);
  }
  const std::string group(group_value->get_string());

  // Null removes the date; a string must name a real day; anything else is no date.
  std::optional<std::string> requested;
  js::ValueView due = intent.payload.if_contains("due_date");
  // A missing due_date and a JSON null are different cases: the missing one is a null pointer here
  // and is refused, while the JSON null is a valid request to remove the date.
  bool valid = due != nullptr && (due->is_null() || (due->is_string() && is_real_due_date(due->get_string())));
  if (!valid) {
    return HandlerOutcome::refused(fmt::format("{}: due_date must be a real YYYY-MM-DD date or null", kind));
  }
  // For a JSON null `requested` stays empty, which is how the removal is carried through the rest
  // of the handler.
  if (due->is_string()) requested = std::string(due->get_string());

  const CommitmentSet commitments = build_commitments(context.ledger);
  const Commitment* commitment = commitments.find(group);
  if (commitment == nullptr) return not_a_group(kind, group);
  // An equal date is not enough: one that came from elsewhere is written again as the owner's. Two
  // empty optionals compare equal, so removing a date the owner has already removed counts as a
  // repeat.
  if (commitment->due_date_set_by_owner && commitment->due_date == requested) {
    return HandlerOutcome::answered(commitment_handler_result("dated", group, true));
  }

  json::object fields = group_fields(group);
  // A removal is stored as an empty due_date, so the row still states that the owner decided on
  // the date.
  fields.emplace("due_date", requested.value_or(std::string()));
  return write_and_answer(intent, context, group + ":due-date", "commitment-due-date", std::move(fields), "dated",
                          group);
}

// Assigns one side of the commitment to a known identity. Both sides need an identity row for the
// slug; the committer must also be a person, is resolved through identity merges, and gains an
// ownership claim from the statement.
HandlerOutcome handle_reassign_commitment(const core::Intent& intent, core::HandlerContext& context) {
  const std::string_view kind = kReassignCommitmentKind;
  const json::object& payload = intent.payload;
  const std::string group = payload_text(payload, "group_id");
  if (group.empty()) return requires_group(kind);

  std::string side = payload_text(payload, "side");
  if (side.empty()) side = "counterparty";
  // The guard checked the key of a committer assignment only for the JSON string
  // "committer" (commitment_assignment_target); any other value that reads as
  // "committer" would write a key the guard never saw, so it is no side at all.
  js::ValueView side_value = payload.if_contains("side");
  // Absent and null pass here because neither can name the committer as a string would. The flag
  // counts for the committer side alone.
  bool side_is_text = side_value == nullptr || side_value->is_null() || side_value->is_string();
  if ((side != "committer" && side != "counterparty") || (side == "committer" && !side_is_text)) {
    return HandlerOutcome::refused(fmt::format("{}: side must be 'committer' or 'counterparty'", kind));
  }
  const bool committer = side == "committer";
  const std::string_view field = committer ? "committer_slug" : "counterparty_slug";
  const std::string slug = payload_text(payload, field);
  if (slug.empty()) return HandlerOutcome::refused(fmt::format("{} requires {}", kind, field));

  const CommitmentSet commitments = build_commitments(context.ledger);
  const Commitment* commitment = commitments.find(group);
  if (commitment == nullptr) return not_a_group(kind, group);

  const fsl::FslIndex& index = context.ledger.index();
  fsl::SharedRow identity = fsl::latest_row_by_key(index, identity_key(slug));
  if (!identity) {
    return HandlerOutcome::refused(fmt::format("{}: {} '{}' is not a standing identity marker", kind, field, slug));
  }

  // The counterparty may be an identity of any kind, and its slug is written as given, without
  // following merges.
  if (!committer) {
    json::object fields = group_fields(group);
    fields.emplace("counterparty_slug", slug);
    return write_and_answer(intent, context, group + ":assignment", "commitment-assignment", std::move(fields),
                            "assigned", group);
  }

  // The kind is read from the row of the slug that was asked for, before merges are followed.
  js::ValueView entity_kind = identity->if_contains("entity_kind");
  if (entity_kind == nullptr || !entity_kind->is_string() || entity_kind->get_string() != "person") {
    return HandlerOutcome::refused(fmt::format(
        "{}: committer_slug '{}' is not a person; a commitment's committer is always a person", kind, slug));
  }
  // If "bob-old" was merged into "bob", the row and the learned claim both name "bob".
  std::string master = vocab_canonical(load_identity_merges(context.ledger), slug);
  if (master != slug) {
    // The label used below should be the master's. When the master has no row of its own, the row
    // already found is kept, so `identity` is not null from here on.
    if (fsl::SharedRow master_row = fsl::latest_row_by_key(index, identity_key(master))) identity = master_row;
  }

  json::object fields = group_fields(group);
  fields.emplace("committer_slug", master);
  // Appended directly and not through write_and_answer, because the answer here carries the side
  // and perhaps a learned claim as well.
  if (auto failed = append_act_row(intent, context, group + ":committer-assignment",
                                   "commitment-committer-assignment", std::move(fields))) {
    return HandlerOutcome::failed(std::move(*failed));
  }

  json::object answer;
  answer.emplace("assigned", group);
  answer.emplace("side", "committer");

  // The new committer owns the work: the statement, cut to its first 200 code units.
  std::string statement(js::js_trim(commitment->value));
  // Trimmed a second time because the cut can fall just after a space: if unit 200 is a space, 199
  // units or fewer remain. The count is in UTF-16 units, not in bytes of the string.
  statement = std::string(js::js_trim(js::utf16_slice(statement, 0, kLearnedValueUnits)));
  // A blank statement teaches nothing: the assignment is then answered without a "learned" entry.
  if (!statement.empty()) {
    std::string label = fsl::row_field_text(*identity, "label");
    std::string holder = owner_identity_slug(context.ledger);
    // An identity without a label is shown by its slug, and with no owner identity the committer
    // holds the claim about itself.
    AuthoredEntityClaim claim{master, label.empty() ? master : std::move(label), holder.empty() ? master : std::move(holder),
                       "attribute", "owns-and-decides", std::move(statement)};
    auto learned = build_entity_claim_act(context, intent.intent_id, claim);
    if (!learned) return HandlerOutcome::failed(std::move(learned.error()));
    answer.emplace("learned", std::move(*learned));
  }
  return HandlerOutcome::answered(std::move(answer));
}

// Fields shared by acceptance and decline rows. The reason is expected to be trimmed already,
// since only an empty one is dropped here.
json::object commitment_response_payload(std::string_view group, std::string_view reason) {
  json::object payload = group_fields(group);
  if (!reason.empty()) payload.emplace("reason", reason);
  return payload;
}

namespace {

using HandlerFunction = HandlerOutcome (*)(const core::Intent&, core::HandlerContext&);

// Adapts a plain function to the handler interface, so that the five acts need no class each.
class CommitmentActHandler final : public core::IntentHandler {
 public:
  explicit CommitmentActHandler(HandlerFunction handle) : handle_(handle) {}

  HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_(intent, context);
  }

 private:
  HandlerFunction handle_;
};

using PayloadTarget = std::string (*)(const json::object&);

void register_act(core::Dispatcher& dispatcher, std::string_view kind, PayloadTarget target,
                  HandlerFunction handle) {
  // The guard's target comes from the payload alone, so the log is ignored. The function pointer
  // is captured by value because the resolver outlives this call.
  TargetResolver resolver = [target](const fsl::FslLog&, const json::object& payload) { return target(payload); };
  dispatcher.register_intent_handler(
      std::string(kind), std::make_shared<GuardedHandler>(std::move(resolver),
                                                          std::make_shared<CommitmentActHandler>(handle),
                                                          core::AuthoringOperation::create_object));
}

}  // namespace

// Each target function has to agree with the row key its handler writes, since the guard judges
// the target and not the row. Reassignment has one target function for two keys, chosen by side.
void register_commitment_handlers(core::Dispatcher& dispatcher) {
  register_act(dispatcher, kSetCommitmentDueDateKind, commitment_due_date_target, handle_set_commitment_due_date);
  register_act(dispatcher, kCloseCommitmentKind, commitment_closure_target, handle_close_commitment);
  register_act(dispatcher, kReassignCommitmentKind, commitment_assignment_target, handle_reassign_commitment);
  register_act(dispatcher, kAcceptCommitmentKind, commitment_acceptance_target, handle_accept_commitment);
  register_act(dispatcher, kDeclineCommitmentKind, commitment_decline_target, handle_decline_commitment);
}

}  // namespace ovik_kl::d2
