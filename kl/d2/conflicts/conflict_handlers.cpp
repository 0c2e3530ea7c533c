/*
 * Handles two intents on a refine conflict: recording a resolution, and marking the correction it
 * called for as done. Both handlers validate the payload, look up the conflict and its standing
 * resolution in the ledger, then append one observed row through append_observed. The order
 * between them matters, since a correction is accepted only while a superseding or authoring
 * resolution stands. Bad requests come back as refused before anything is written, and errors
 * while building or writing rows as failed. Registration wraps both handlers in the same kind of
 * guard.
 */
#include "kl/d2/conflicts/conflict_handlers.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/conflicts/conflicts.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/rows/override_readers.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

constexpr std::string_view kResolutionSymbol = "CONFLICT_RESOLUTION_V1";
constexpr std::string_view kCorrectionSymbol = "CONFLICT_CORRECTION_V1";

// The refine-conflict row standing under the reference, or null.
fsl::SharedRow standing_conflict(const fsl::FslLog& ledger, std::string_view conflict_ref) {
  // Only the latest row under the key counts, and it must be a refine-conflict. A reference to
  // some other kind of row is therefore reported as an unknown conflict.
  fsl::SharedRow row = fsl::latest_row_by_key(ledger.index(), conflict_ref);
  if (!row || fsl::row_schema(*row) != kRefineConflictSchema) return nullptr;
  return row;
}

bool known_disposition(std::string_view disposition) {
  return disposition == kUpholdClaim || disposition == kSupersedeClaim || disposition == kAuthorNew;
}

// The row kind is registered the first time it is written, so the handler also works on
// a ledger whose surface attach predates the kind.
std::optional<std::string> register_schema(core::KlRuntime& runtime, std::string_view symbol) {
  const core::schemas::SchemaEntry* entry = core::schemas::find_schema_entry(symbol);
  // A missing entry or intent id is a fault in the program's own schema data, not in the request,
  // so it throws instead of returning an error text. The returned optional holds the error: no
  // value means success.
  if (entry == nullptr || !entry->intent_id) throw InternalFault(fmt::format("data/schemas.json carries {}", symbol));
  auto written = write_row(runtime, entry->definition, *entry->intent_id);
  if (!written) return js::js_error_text(written.error().display());
  return std::nullopt;
}

// Appends one row of the given kind and returns the answer only once the write has succeeded. The
// row is built first, so a build error leaves the ledger untouched, and the kind is registered
// before the row that uses it. If the final write fails, the registration may already stand.
core::HandlerOutcome append_observed(const core::Intent& intent, core::HandlerContext& context,
                                     std::string_view symbol, std::string_view key, std::string_view kind,
                                     json::object fields, json::object answer) {
  auto row = build_observed_row(context, intent.intent_id, key, kind, std::move(fields));
  if (!row) return core::HandlerOutcome::failed(std::move(row.error()));
  if (auto failed = register_schema(context.runtime, symbol)) return core::HandlerOutcome::failed(std::move(*failed));
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return core::HandlerOutcome::failed(js::js_error_text(written.error().display()));
  }
  return core::HandlerOutcome::answered(std::move(answer));
}

}  // namespace

// Both handlers are guarded by the claim key worked out from the payload, rather than by the
// conflict reference itself. The signature must stay fit for GuardedHandler, which is given this
// function at registration.
std::string conflict_guard_target(const fsl::FslLog& ledger, const json::object& payload) {
  return conflict_claim_key(ledger.index(), payload);
}

core::HandlerOutcome handle_resolve_conflict(const core::Intent& intent, core::HandlerContext& context) {
  const json::object& payload = intent.payload;
  const std::string_view kind = kResolveConflictKind;
  std::string conflict_ref = fsl::row_field_text(payload, "conflict_ref");
  std::string disposition = fsl::row_field_text(payload, "disposition");
  std::optional<std::string> value;
  // A value that is not a string, or is only white space, is treated as not given. "  12 May "
  // becomes "12 May", while the number 12 counts as missing and leads to the refusal below unless
  // the claim is upheld.
  if (js::ValueView given = payload.if_contains("value"); given != nullptr && given->is_string()) {
    std::string_view trimmed = js::js_trim(given->get_string());
    if (!trimmed.empty()) value = std::string(trimmed);
  }

  if (conflict_ref.empty()) return core::HandlerOutcome::refused(fmt::format("{} requires conflict_ref", kind));
  if (!known_disposition(disposition)) {
    // The doubled braces print as literal ones, so the message shows the three accepted words as a
    // set.
    return core::HandlerOutcome::refused(fmt::format("{}: unknown disposition '{}' (\u2208 {{{}, {}, {}}})", kind,
                                                     disposition, kUpholdClaim, kSupersedeClaim, kAuthorNew));
  }
  // Upholding may come without a value. If one is given anyway it is not refused, and it is stored
  // with the row further down.
  if (disposition != kUpholdClaim && !value) {
    return core::HandlerOutcome::refused(fmt::format(
        "{}: supersede-claim/author-new requires a non-empty value (the intended correction detail)", kind));
  }
  fsl::SharedRow conflict = standing_conflict(context.ledger, conflict_ref);
  if (!conflict) return core::HandlerOutcome::refused(fmt::format("{}: unknown conflict '{}'", kind, conflict_ref));
  // A delegate acts for the owner and never writes over a decision someone else made,
  // however the request reached here (an agent may have read the conflict before the
  // owner decided it); only the owner changes another actor's resolution.
  const std::string requester = intent.requester.value_or(std::string());
  // Suppose one delegate has upheld the claim. The same delegate may resolve it again, a second
  // delegate is refused, and the owner skips this check altogether. With no standing resolution,
  // any requester gets past this point. A request without a requester is compared as the empty
  // name.
  if (requester != core::kOwner) {
    if (fsl::SharedRow standing = standing_conflict_resolution(context.ledger, conflict_ref)) {
      const std::string by = fsl::row_field_text(*standing, "requester");
      if (by != requester) {
        return core::HandlerOutcome::refused(fmt::format(
            "{}: '{}' stands resolved by '{}' ({}); '{}' may not overwrite another actor's resolution, only the "
            "owner may change it",
            kind, conflict_ref, by, fsl::row_field_text(*standing, "disposition"), requester));
      }
    }
  }

  // The key depends on the conflict reference alone, so a later resolution of the same conflict is
  // written under the same key as the earlier one.
  std::string key = conflict_resolution_key(conflict_ref);
  json::object fields;
  // Four fields are always present and the value is the optional fifth.
  fields.reserve(5);
  fields.emplace("conflict_ref", conflict_ref);
  // Copied from the conflict row, not from the payload, so a requester cannot tie the resolution
  // to a different claim.
  fields.emplace("authored_claim_key", fsl::row_field_text(*conflict, "authored_claim_key"));
  fields.emplace("disposition", disposition);
  fields.emplace("requester", requester);
  // The field is left out when there is no value, so a reader can tell "none given" by its absence
  // instead of by an empty text.
  if (value) fields.emplace("value", *value);

  json::object answer;
  answer.emplace("resolved", key);
  answer.emplace("disposition", disposition);
  // The key is passed as a view and must outlive the call, which is why only the fields and the
  // answer are moved.
  return append_observed(intent, context, kResolutionSymbol, key, kConflictResolutionSchema, std::move(fields),
                         std::move(answer));
}

// Records that the correction was made. The handler changes neither the claim nor the resolution;
// it only appends a row of its own.
core::HandlerOutcome handle_mark_conflict_corrected(const core::Intent& intent, core::HandlerContext& context) {
  const std::string_view kind = kMarkConflictCorrectedKind;
  std::string conflict_ref = fsl::row_field_text(intent.payload, "conflict_ref");
  if (conflict_ref.empty()) return core::HandlerOutcome::refused(fmt::format("{} requires conflict_ref", kind));
  if (!standing_conflict(context.ledger, conflict_ref)) {
    return core::HandlerOutcome::refused(fmt::format("{}: unknown conflict '{}'", kind, conflict_ref));
  }

  // Stays empty when no resolution stands, which fails the next test and is reported as
  // "(unadjudicated)".
  std::string standing;
  if (fsl::SharedRow resolution = standing_conflict_resolution(context.ledger, conflict_ref)) {
    standing = fsl::row_field_text(*resolution, "disposition");
  }
  // An upheld claim has nothing to correct, so it is refused just like a conflict nobody has
  // resolved.
  if (standing != kSupersedeClaim && standing != kAuthorNew) {
    return core::HandlerOutcome::refused(
        fmt::format("{}: cannot mark-correct '{}' \u2014 it must be pending-correction (a standing "
                    "supersede-claim/author-new resolution), got '{}'",
                    kind, conflict_ref, standing.empty() ? std::string("(unadjudicated)") : standing));
  }

  // The correction gets its own key, apart from the resolution's, so the row written here does not
  // take the resolution's place under its key.
  std::string key = conflict_correction_key(conflict_ref);
  json::object fields;
  fields.reserve(2);
  fields.emplace("conflict_ref", conflict_ref);
  fields.emplace("requester", intent.requester.value_or(std::string()));

  json::object answer;
  answer.emplace("corrected", key);
  return append_observed(intent, context, kCorrectionSymbol, key, kConflictCorrectionSchema, std::move(fields),
                         std::move(answer));
}

namespace {

// Adapts the free function to the handler interface and holds no state, so the logic can also be
// called directly, without a dispatcher or guard.
class ResolveConflictHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_resolve_conflict(intent, context);
  }
};

class MarkConflictCorrectedHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_mark_conflict_corrected(intent, context);
  }
};

}  // namespace

// Both intents are registered under the same guard target and the same authoring operation, so
// whoever may resolve a conflict is judged alike for marking it corrected. The inner handlers are
// reached through the dispatcher only by way of GuardedHandler; registering one bare would bypass
// that guard.
void register_conflict_handlers(core::Dispatcher& dispatcher) {
  dispatcher.register_intent_handler(
      std::string(kResolveConflictKind),
      std::make_shared<GuardedHandler>(conflict_guard_target, std::make_shared<ResolveConflictHandler>(),
                                       core::AuthoringOperation::resolve_conflict));
  dispatcher.register_intent_handler(
      std::string(kMarkConflictCorrectedKind),
      std::make_shared<GuardedHandler>(conflict_guard_target, std::make_shared<MarkConflictCorrectedHandler>(),
                                       core::AuthoringOperation::resolve_conflict));
}

}  // namespace ovik_kl::d2
