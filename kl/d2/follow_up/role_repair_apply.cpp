/*
 * Turns role verdicts into ledger rows in two passes. The first plans a rewrite for each decision
 * against one fixed reading of the ledger and notes, per standing row, what its claims concluded.
 * The second writes: a decision that cannot be applied becomes an abstention, while one that can
 * yields a corrected claim, its carried project links, a review and, when the key moved, a
 * supersession of the old claim. Planning is kept apart because claims that share a standing row
 * must agree before one of them is changed. The first failed write ends the call.
 */
#include "kl/d2/follow_up/role_repair_apply.hpp"

#include <unordered_map>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/claims/claim_cards.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/projects/key_builders.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

constexpr std::string_view kReviewSchemaIntent = "d2-role-review-schema";
constexpr std::string_view kRolesNotDistinct =
    "The message names roles whose identities are not yet distinct and grounded.";
constexpr std::string_view kQuoteNoLongerGrounds = "The verified role quotation no longer grounds in the original email.";
constexpr std::string_view kKeyHasRuling =
    "The corrected claim has an existing owner or retirement ruling; preserve it until that ruling is reconciled.";
constexpr std::string_view kKeyHasOtherRow =
    "The corrected evidence already belongs to another row; keep both histories until their decisions can be "
    "reconciled.";
constexpr std::string_view kKeyHasLinks =
    "The corrected evidence has independent project decisions; preserve both histories until those choices are "
    "reconciled.";
constexpr std::string_view kRowNeedsEvidence =
    "This stored row needs separate obligation evidence before its existing decisions can be preserved.";
constexpr std::string_view kSupersessionRationale =
    "Independent reading of the original email corrected who performs the work and whom it is for.";

// Strict reading: a missing field, or a value that is not a boolean, counts as false.
bool is_true(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && value->is_bool() && value->as_bool();
}

bool is_text(fsl::RowView row, std::string_view field, std::string_view text) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// A row whose version is missing or not a non-negative whole number counts as version 1.
std::uint64_t stored_version(fsl::RowView row) {
  js::ValueView version = row.if_contains("_version");
  if (version == nullptr) return 1;
  return js::as_non_negative_integer(*version).value_or(1);
}

// Fields starting with an underscore belong to the stored row itself, such as `_key` and
// `_version`. Leaving them out gives a payload that can be written again under another key.
json::object own_fields(fsl::RowView row) {
  json::object fields;
  for (js::MemberView member : row) {
    if (!member.key().starts_with('_')) fields.emplace(member.key(), member.value().to_json());
  }
  return fields;
}

// The newest row under the key carries these fields already (order aside).
bool stands_equal(const fsl::FslIndex& index, std::string_view key, const json::object& payload) {
  std::span<const fsl::SharedRow> rows = index.rows_for_key(key);
  if (rows.empty()) return false;
  // Since the underscore fields are left out, a difference in version alone does not make two rows
  // differ.
  return value_text(own_fields(*rows.back())) == value_text(payload);
}

// Ledger readings that stay fixed while the decisions are planned.
struct PlanContext {
  // A reference into the runtime's log, so the runtime must outlive the context.
  const fsl::FslIndex& index;
  SupersessionMap live_supersessions;
  // Claim keys retired by a supersession whose basis is "authored". A correction may not land on
  // one of them.
  TextSet authored_superseded;
  /// Claim key -> its current claim-project-link rows, in the order read.
  std::unordered_map<std::string, std::vector<fsl::SharedRow>> links_by_claim;

  explicit PlanContext(const core::KlRuntime& runtime)
      : index(runtime.log->index()), live_supersessions(live_claim_supersessions(runtime)) {
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index, "claim-supersession")) {
      if (is_text(*row, "basis", "authored")) authored_superseded.insert(fsl::row_field_text(*row, "superseded"));
    }
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index, "claim-project-link"))
      links_by_claim[fsl::row_field_text(*row, "claim_ref")].push_back(row);
  }

  // The span points into the map and stays valid as long as the context does. A claim without
  // links gives an empty span.
  std::span<const fsl::SharedRow> links_of(const std::string& claim_key) const {
    auto found = links_by_claim.find(claim_key);
    if (found == links_by_claim.end()) return {};
    return found->second;
  }
};

// A rewrite that holds nothing but the reason. The apply step tests this field first, so the other
// fields of such a rewrite are not used.
RoleRewrite abstain(std::string_view reason) {
  RoleRewrite rewrite;
  rewrite.abstain = std::string(reason);
  return rewrite;
}

// Builds the copy of a project link for the corrected claim. It keeps the old link's own fields
// and evidence, points it at the new key and marks it as a pair that names the old link as its
// source.
json::object carried_link(fsl::RowView old_link, const std::string& new_key) {
  json::object evidence;
  js::ValueView old_evidence = old_link.if_contains("evidence");
  if (old_evidence != nullptr && old_evidence->is_object()) evidence = old_evidence->as_object().to_json();
  json::object basis;
  basis.emplace("source", fsl::row_field_text(old_link, "_key"));
  if (old_evidence != nullptr && old_evidence->is_object()) {
    if (js::ValueView kind = old_evidence->as_object().if_contains("kind")) {
      // Keeps the first kind through repeated corrections. A link of kind "x" is carried as "pair"
      // with source_kind "x"; when that copy is carried again its kind is already "pair", so
      // source_kind "x" is taken from its basis instead of becoming "pair".
      if (kind->is_string() && kind->as_string() == "pair") {
        js::ValueView old_basis = old_link.if_contains("basis");
        js::ValueView source_kind = old_basis != nullptr && old_basis->is_object()
                                        ? old_basis->as_object().if_contains("source_kind")
                                        : nullptr;
        basis.emplace("source_kind",
                      source_kind != nullptr && !source_kind->is_null() ? source_kind->to_json() : json::value("pair"));
      } else {
        basis.emplace("source_kind", kind->to_json());
      }
    }
  }
  basis.emplace("reason", "same obligation, corrected roles");
  // Overwrites the old kind, which has to be read into the basis before this point.
  evidence.insert_or_assign("kind", "pair");

  json::object payload = own_fields(old_link);
  payload.insert_or_assign("claim_ref", new_key);
  payload.insert_or_assign("rule", "pair/v1");
  payload.insert_or_assign("evidence", std::move(evidence));
  payload.insert_or_assign("basis", std::move(basis));
  return payload;
}

// Works out what one decision would write, without writing. It returns an abstention as soon as
// something stands in the way. The result depends on the context as it was read, so rewrites
// planned from one context do not see each other.
RoleRewrite plan(const PlanContext& context, std::string_view model_name, const RoleDecision& decision,
                 const RoleEvidence& evidence) {
  const RoleVerdict& verdict = decision.verdict;
  // A verdict that is not verified ends here, and its own reason becomes the text of the
  // abstention.
  if (verdict.kind != RoleVerdictKind::verified) return abstain(verdict.reason);
  fsl::RowView claim = *decision.claim;
  const std::string old_key = fsl::row_field_text(claim, "_key");
  const std::optional<std::string> standing = evidence.standing_row ? evidence.standing_row(old_key) : std::nullopt;

  std::optional<RoleIdentity> subject = evidence.resolve(verdict.subject, RoleField::subject);
  std::optional<RoleIdentity> object = evidence.resolve(verdict.object, RoleField::object);
  std::optional<RoleIdentity> holder = evidence.resolve(verdict.holder, RoleField::holder);
  // Subject and holder must resolve to identities, while the object may stay a plain name. Names
  // that differ can still be one identity: if "Ann" and "Ann Lee" both resolve to the slug "ann",
  // the roles are not distinct, although the text comparison of the decision checks let them pass.
  if (!subject || !holder || (object && object->slug == subject->slug)) return abstain(kRolesNotDistinct);

  js::ValueView stored_attributes = claim.if_contains("attributes");
  json::object attributes;
  if (stored_attributes != nullptr && stored_attributes->is_object())
    attributes = stored_attributes->as_object().to_json();
  // The counterparty is stored in one place: as a slug when it resolved, otherwise as text in the
  // attributes. These edits must come before the key is computed, because the attributes go into
  // it.
  if (object) {
    js::stable_erase(attributes, "counterparty_text");
  } else {
    attributes.insert_or_assign("counterparty_text", verdict.object);
  }
  if (standing) attributes.insert_or_assign("row", *standing);

  const std::string new_object_slug = object ? object->slug : std::string();
  const std::string cited_ref = fsl::row_field_text(claim, "cited_ref");
  RoleRewrite rewrite;
  // The holder is not among the inputs of the key, so a correction that touches just the holder
  // can leave the key as it was.
  rewrite.new_key = claim_key(subject->slug, fsl::row_field_text(claim, "predicate_kind"), attributes,
                              fsl::row_field_text(claim, "settledness"), fsl::row_field_text(claim, "value"),
                              cited_ref, new_object_slug);

  // The quote is grounded again, in the mail text held by the evidence, because the payload needs
  // the start and end of its span.
  auto grounded = ground_quote(evidence.mail_text(cited_ref), verdict.quote);
  if (!grounded) return abstain(kQuoteNoLongerGrounds);

  // Read from the stored claim and not from the edited copy, which already carries the new
  // counterparty and would compare as equal.
  js::ValueView stored_counterparty = stored_attributes != nullptr && stored_attributes->is_object()
                                          ? stored_attributes->as_object().if_contains("counterparty_text")
                                          : nullptr;
  js::ValueView stored_subject = claim.if_contains("subject_slug");
  js::ValueView stored_holder = claim.if_contains("holder");
  // Just the roles decide whether the claim changed. A new quote, span or standing row alone does
  // not count. A claim with no subject or no holder stored counts as changed, whatever the verdict
  // says.
  rewrite.changed =
      stored_subject == nullptr || fsl::row_field_text(claim, "subject_slug") != subject->slug ||
      fsl::row_field_text(claim, "object_slug") != new_object_slug ||
      (!object && (stored_counterparty == nullptr || !stored_counterparty->is_string() ||
                   stored_counterparty->as_string() != verdict.object)) ||
      stored_holder == nullptr || fsl::row_field_text(claim, "holder") != holder->slug;

  json::object payload = own_fields(claim);
  // Removed first so that an old slug does not survive when the object stays a plain name. The
  // later emplace also relies on it, since emplace leaves an existing member alone.
  js::stable_erase(payload, "object_slug");
  payload.insert_or_assign("attributes", std::move(attributes));
  payload.insert_or_assign("subject_slug", subject->slug);
  payload.insert_or_assign("subject_label", subject->label);
  payload.insert_or_assign("holder", holder->slug);
  payload.insert_or_assign("cited_quote", verdict.quote);
  json::array span;
  span.emplace_back(static_cast<std::uint64_t>(grounded->start));
  span.emplace_back(static_cast<std::uint64_t>(grounded->end));
  payload.insert_or_assign("cited_span", std::move(span));
  payload.insert_or_assign("worker_provider", model_name);
  if (object) payload.emplace("object_slug", object->slug);
  rewrite.payload = std::move(payload);
  // The corrected row takes over the version of the claim it came from.
  rewrite.version = stored_version(claim);
  // Identifies who owes whom, for comparing the claims of one standing row. A subject "ann" and an
  // unresolved object "Bob" give "ann", a newline and "Bob".
  rewrite.pair = subject->slug + "\n" + (object ? object->slug : verdict.object);

  // With the key unchanged, the links already point at the right claim and no other row can be in
  // the way, so what follows concerns a claim that moves.
  if (!rewrite.changed || rewrite.new_key == old_key) return rewrite;

  std::span<const fsl::SharedRow> at_new_key = context.index.rows_for_key(rewrite.new_key);
  if (!at_new_key.empty()) {
    fsl::RowView there = *at_new_key.back();
    // A row already at the new key may carry a decision of its own: an authored supersession, an
    // observed entry, a retraction or a live supersession. Writing over it would lose that
    // decision, so the rewrite gives way.
    if (context.authored_superseded.contains(rewrite.new_key) || fsl::row_field_text(there, "_epistemic") == "observed" ||
        is_true(there, "retracted") || context.live_supersessions.contains(rewrite.new_key))
      return abstain(kKeyHasRuling);
    if (standing) {
      js::ValueView there_attributes = there.if_contains("attributes");
      js::ValueView row = there_attributes != nullptr && there_attributes->is_object()
                              ? there_attributes->as_object().if_contains("row")
                              : nullptr;
      // When the old claim has a standing row, a claim found at the new key must name the same
      // one. A row that is missing there counts as different, since merging the two would mix
      // separate histories.
      if (row == nullptr || !row->is_string() || row->as_string() != *standing) return abstain(kKeyHasOtherRow);
    }
  }

  std::span<const fsl::SharedRow> old_links = context.links_of(old_key);
  if (old_links.empty()) return rewrite;
  // Links the corrected key holds already must be the carried copies of the old key's
  // links; any other is a decision of its own.
  core::OrderedTextSet old_link_keys;
  for (const fsl::SharedRow& link : old_links) old_link_keys.insert(fsl::row_field_text(*link, "_key"));
  if (has_foreign_link(context.links_of(rewrite.new_key), rewrite.new_key, old_link_keys)) return abstain(kKeyHasLinks);
  for (const fsl::SharedRow& link : old_links) {
    // The link key is built from the new claim key and the project, so planning the same
    // correction again arrives at the same key, and an equal row there is not written twice.
    rewrite.links.push_back(LinkDraft{"d2:link:" + rewrite.new_key + ":" + fsl::row_field_text(*link, "project_slug"),
                                      carried_link(*link, rewrite.new_key), stored_version(*link)});
  }
  return rewrite;
}

std::expected<void, core::GateError> review(core::KlRuntime& runtime, const VocabFold& merges,
                                            std::string_view claim_key, std::string_view intent_id,
                                            std::string_view model_name) {
  // Describes the review row that goes with a claim, including the message for a claim that does
  // not exist. A corrected claim must therefore be written before it is reviewed.
  static constexpr ClaimRecordKind kReview{.schema_symbol = "REVIEW_SCHEMA",
                                           .schema_intent = kReviewSchemaIntent,
                                           .key_suffix = ":role-review",
                                           .row_kind = "commitment-role-review",
                                           .version_field = "review_version",
                                           .missing_claim = "Cannot review a missing commitment claim"};
  // The card is built from the index as it stands when the closure runs, so a review made after a
  // correction describes the corrected claim.
  return write_claim_record(runtime, kReview, claim_key, intent_id, model_name, [&](fsl::RowView claim) {
    return claim_card(runtime.log->index(), merges, claim);
  });
}

std::expected<void, core::GateError> abstain_role_repair(core::KlRuntime& runtime, std::string_view model_name,
                                                         std::string_view intent_id, std::string_view subject,
                                                         std::string_view reason, RoleRepairTally& tally) {
  // Counted before the write. If the write fails the caller returns the error and the tally is
  // lost with it.
  ++tally.abstained;
  Abstention abstention{AbstentionStage::recognition, AbstentionReason::no_grounded_facts, std::string(subject),
                        std::string(reason), std::string(model_name), std::nullopt};
  if (auto recorded = record_abstention(runtime, intent_id, abstention, false); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return {};
}

// Writes the draft unless the newest row under its key carries the same fields.
std::expected<void, core::GateError> write_unless_equal(core::KlRuntime& runtime, RowDraft draft) {
  // This comparison is what keeps a repeated application from adding an equal row. Past it the
  // write is forced.
  if (stands_equal(runtime.log->index(), draft.key, draft.payload)) return {};
  draft.force = true;
  if (auto written = write_derived_row(runtime, std::move(draft)); !written)
    return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, core::GateError> write_supersession(core::KlRuntime& runtime, std::string_view intent_id,
                                                        std::string_view old_key, std::string_view new_key) {
  const std::string key = supersession_key(old_key);
  std::span<const fsl::SharedRow> standing = runtime.log->index().rows_for_key(key);
  // The key depends on the old claim alone, so an old claim has one supersession slot. An entry
  // there that is not voided is left as it is, even if it names another successor; a voided one is
  // followed by a new entry.
  if (!standing.empty() && !is_true(*standing.back(), "voided")) return {};
  json::object payload;
  payload.emplace("superseded", old_key);
  payload.emplace("by", new_key);
  payload.emplace("basis", "conflict-resolution");
  payload.emplace("rationale", kSupersessionRationale);
  RowDraft draft(key, "claim-supersession", std::string(intent_id), fsl::Epistemic::inferred);
  draft.force = true;
  if (auto written = write_derived_row(runtime, std::move(draft).with_fields(std::move(payload))); !written)
    return std::unexpected(std::move(written.error()));
  return {};
}

// What the decisions about one standing row add up to: whether a reading was unavailable, whether
// a plan abstained, and which distinct subject and object pairs the remaining plans arrived at.
struct StandingNotes {
  bool unreadable = false;
  bool abstained = false;
  core::OrderedTextSet pairs;
};

}  // namespace

// The factories fix which fields go with which kind. A verified verdict has parties and a quote
// but no reason; the other kinds have a reason and no parties.
RoleVerdict RoleVerdict::verified(std::string subject, std::string object, std::string holder, std::string quote,
                                  std::optional<std::string> duplicate_of) {
  RoleVerdict verdict;
  verdict.kind = RoleVerdictKind::verified;
  verdict.subject = std::move(subject);
  verdict.object = std::move(object);
  verdict.holder = std::move(holder);
  verdict.quote = std::move(quote);
  verdict.duplicate_of = std::move(duplicate_of);
  return verdict;
}

RoleVerdict RoleVerdict::unresolved(std::string reason, std::string quote) {
  RoleVerdict verdict;
  verdict.kind = RoleVerdictKind::unresolved;
  verdict.reason = std::move(reason);
  verdict.quote = std::move(quote);
  return verdict;
}

RoleVerdict RoleVerdict::not_commitment(std::string reason, std::string quote) {
  // Shares the field layout of an unresolved verdict and differs in kind alone. Both keep the
  // quote, so the passage behind the reason stays known.
  RoleVerdict verdict = unresolved(std::move(reason), std::move(quote));
  verdict.kind = RoleVerdictKind::not_commitment;
  return verdict;
}

RoleVerdict RoleVerdict::rejected(std::string reason) {
  RoleVerdict verdict;
  verdict.kind = RoleVerdictKind::rejected;
  verdict.reason = std::move(reason);
  return verdict;
}

RoleVerdict RoleVerdict::unavailable(std::string reason) {
  // Same layout as a rejection, but the kind matters later: a rejected claim may still be
  // reviewed, while an unavailable one is not.
  RoleVerdict verdict = rejected(std::move(reason));
  verdict.kind = RoleVerdictKind::unavailable;
  return verdict;
}

// The view points into the mail map and is valid as long as that entry is. An empty result covers
// both a missing map and an unknown ref.
std::optional<std::string_view> RoleEvidence::mail_text(std::string_view ref) const {
  if (mail_texts == nullptr) return std::nullopt;
  const std::string* text = mail_texts->find(ref);
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

// Plans a single decision from a fresh reading of the ledger. It does not compare the claims of a
// shared standing row, which happens when decisions are applied together.
RoleRewrite role_repair_rows(const core::KlRuntime& runtime, std::string_view model_name, const RoleDecision& decision,
                             const RoleEvidence& evidence) {
  const PlanContext context(runtime);
  return plan(context, model_name, decision, evidence);
}

std::expected<void, core::GateError> record_role_review(core::KlRuntime& runtime, std::string_view claim_key,
                                                        std::string_view intent_id, std::string_view model_name) {
  return review(runtime, load_identity_merges(*runtime.log), claim_key, intent_id, model_name);
}

std::expected<RoleRepairTally, core::GateError> apply_role_repair(core::KlRuntime& runtime,
                                                                  std::string_view model_name,
                                                                  const RoleEvidence& evidence,
                                                                  std::span<const RoleDecision> decisions) {
  RoleRepairTally tally;
  if (decisions.empty()) return tally;

  std::vector<RoleRewrite> rewrites;
  std::vector<std::optional<std::string>> standing_rows;
  core::OrderedTextMap<StandingNotes> notes;
  {
    // The context lives in this block alone: all plans are made before the first write, and none
    // of its ledger readings are used after rows start to change.
    const PlanContext context(runtime);
    for (const RoleDecision& decision : decisions) {
      rewrites.push_back(plan(context, model_name, decision, evidence));
      const std::string key = fsl::row_field_text(*decision.claim, "_key");
      standing_rows.push_back(evidence.standing_row ? evidence.standing_row(key) : std::nullopt);
      // The standing rows stay in step with the decisions by index, so the empty entry is pushed
      // before this skip. A claim without a standing row is judged by itself.
      if (!standing_rows.back()) continue;
      StandingNotes& note = notes.slot(*standing_rows.back());
      // An unavailable verdict also makes the plan abstain, so a row marked unreadable is marked
      // abstained too.
      if (decision.verdict.kind == RoleVerdictKind::unavailable) note.unreadable = true;
      if (rewrites.back().abstain) {
        note.abstained = true;
      } else {
        note.pairs.insert(rewrites.back().pair);
      }
    }
  }

  // Review fingerprints fold identities through the merges as they stand now; nothing
  // this call writes changes them.
  const VocabFold merges = load_identity_merges(*runtime.log);
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const RoleDecision& decision = decisions[i];
    const RoleRewrite& rewrite = rewrites[i];
    const std::string old_key = fsl::row_field_text(*decision.claim, "_key");
    // Abstentions are filed under the old claim key, also when the claim moves, so that a later
    // success finds and retracts them.
    const std::string subject = std::string(kRoleRepairSubjectPrefix) + old_key;
    const StandingNotes* note = standing_rows[i] ? notes.find(*standing_rows[i]) : nullptr;
    // No review is written for an unavailable reading, nor for claims that share a standing row
    // with one. A review would mark the claim as read although part of the evidence for its row
    // was not.
    const bool review_allowed =
        decision.verdict.kind != RoleVerdictKind::unavailable && (note == nullptr || !note->unreadable);

    std::optional<std::string_view> abstention;
    // The plan's own reason comes first. Otherwise one abstaining claim holds back the others of
    // its row, and so do differing pairs: if one claim gives ann and bob and another ann and carl,
    // the set holds two pairs and both claims abstain.
    if (rewrite.abstain) {
      abstention = *rewrite.abstain;
    } else if (note != nullptr && (note->abstained || note->pairs.size() > 1)) {
      abstention = kRowNeedsEvidence;
    }
    if (abstention) {
      if (auto done = abstain_role_repair(runtime, model_name, decision.intent_id, subject, *abstention, tally); !done)
        return std::unexpected(std::move(done.error()));
      // An abstention still gets a review where allowed, on the claim under its old key, because
      // that claim stays in place.
      if (review_allowed) {
        if (auto done = review(runtime, merges, old_key, decision.intent_id, model_name); !done)
          return std::unexpected(std::move(done.error()));
      }
      continue;
    }

    // The claim goes first and its links after it, so the links refer to a row that is already
    // there. An unchanged claim writes neither.
    if (rewrite.changed) {
      RowDraft claim(rewrite.new_key, "entity-claim", decision.intent_id, fsl::Epistemic::inferred);
      claim.version = rewrite.version;
      claim.payload = rewrite.payload;
      if (auto done = write_unless_equal(runtime, std::move(claim)); !done) return std::unexpected(std::move(done.error()));
      for (const LinkDraft& link : rewrite.links) {
        RowDraft draft(link.key, "claim-project-link", decision.intent_id, fsl::Epistemic::derived);
        draft.version = link.version;
        draft.payload = link.payload;
        if (auto done = write_unless_equal(runtime, std::move(draft)); !done)
          return std::unexpected(std::move(done.error()));
      }
    }
    // A plan can compute a new key without counting as changed. Nothing was written under that
    // key, so the review must go to the old one.
    const std::string& reviewed_key = rewrite.changed ? rewrite.new_key : old_key;
    // The review flag is not needed here: an unreadable row also counts as abstained, so its
    // claims have already left the loop body above.
    if (auto done = review(runtime, merges, reviewed_key, decision.intent_id, model_name); !done)
      return std::unexpected(std::move(done.error()));
    // A changed claim can keep its key, for instance when just the holder was corrected. It must
    // not supersede itself, so the supersession is written for a moved claim alone, and after the
    // corrected row exists.
    if (rewrite.changed && rewrite.new_key != old_key) {
      if (auto done = write_supersession(runtime, decision.intent_id, old_key, rewrite.new_key); !done)
        return std::unexpected(std::move(done.error()));
    }
    // The reading has now succeeded, so earlier abstentions about this claim are withdrawn. This
    // also runs for a claim whose roles were confirmed without a change.
    if (auto done = retract_abstentions(runtime, decision.intent_id, AbstentionStage::recognition, subject, std::nullopt);
        !done)
      return std::unexpected(std::move(done.error()));
    // Counted last, once the writes for this decision have gone through. Confirmed claims add to
    // neither count.
    if (rewrite.changed) ++tally.corrected;
  }
  return tally;
}

}  // namespace ovik_kl::d2
