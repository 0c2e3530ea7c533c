/*
 * Decides whether an intent reaches its inner handler and turns each refusal into a stored row
 * plus a sentence quoting that row's key. The two handler classes hold what they wrap and pass
 * themselves to a free function, `guard_intent` or `guard_owner_only`, which makes the decision.
 * Both refusal paths meet in `write_authoring_denial`, and the refused outcome is built only after
 * that write succeeds. If it fails, the outcome is a failure carrying the write's error, and the
 * inner handler still does not run.
 */
#include "kl/d2/rows/guards.hpp"

#include <fmt/format.h>

#include "kl/core/gate.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

// The view points into the intent's own string, so it may be used only while the intent lives. An
// absent requester stays distinct from an empty one here.
std::optional<std::string_view> requester_of(const core::Intent& intent) {
  if (!intent.requester) return std::nullopt;
  return std::string_view(*intent.requester);
}

}  // namespace

TargetResolver empty_target_resolver() {
  // With this resolver the second authorization check in `guard_intent` repeats the first on the
  // same empty target, and a denial records "" as its target.
  return [](const core::fsl::FslLog&, const json::object&) { return std::string(); };
}

GuardedHandler::GuardedHandler(TargetResolver resolver, std::shared_ptr<core::IntentHandler> inner,
                               core::AuthoringOperation operation)
    : resolver_(std::move(resolver)), inner_(std::move(inner)), operation_(operation) {
  // The members are tested because the parameters have already been moved from. `kind()` and
  // `inner()` dereference the pointer without a check, so they rely on this throw.
  if (!resolver_ || !inner_) throw InternalFault("a guarded handler has a resolver and an inner handler");
}

core::HandlerOutcome GuardedHandler::handle(const core::Intent& intent, core::HandlerContext& context) {
  return guard_intent(*this, intent, context);
}

OwnerOnlyHandler::OwnerOnlyHandler(std::shared_ptr<core::IntentHandler> inner) : inner_(std::move(inner)) {
  if (!inner_) throw InternalFault("an owner-only handler has an inner handler");
}

core::HandlerOutcome OwnerOnlyHandler::handle(const core::Intent& intent, core::HandlerContext& context) {
  return guard_owner_only(*this, intent, context);
}

core::HandlerOutcome guard_intent(const GuardedHandler& guarded, const core::Intent& intent,
                                  core::HandlerContext& context) {
  const auto requester = requester_of(intent);
  // `is_authorized` takes the class as a number, while the denial below records the same operation
  // by name.
  const int operation_class = static_cast<int>(guarded.operation());
  // The target is resolved only where a delegation's scope is held against it or a
  // denial names it: an artifact's is the hash of its whole mail. Whom the empty target
  // admits (the owner, a delegate with no scope) every target admits.
  if (core::is_authorized(context.ledger, requester, operation_class, std::string_view())) {
    return guarded.inner().handle(intent, context);
  }
  // From here the resolved text serves twice: as the target held against a delegation's scope and,
  // if that fails, as the target in the denial row and the message.
  std::string target = guarded.resolver()(context.ledger, intent.payload);
  if (core::is_authorized(context.ledger, requester, operation_class, target)) {
    return guarded.inner().handle(intent, context);
  }
  // An empty requester counts as absent: both none and "" give `default_deny_absent_actor`, while
  // a requester such as "bob" gives `unauthorized`.
  const DenialReason reason =
      requester && !requester->empty() ? DenialReason::unauthorized : DenialReason::default_deny_absent_actor;
  std::string_view operation = core::authoring_operation_name(guarded.operation());
  auto denial = write_authoring_denial(context, intent, operation, target, reason);
  if (!denial) return core::HandlerOutcome::failed(std::move(denial.error()));
  return core::HandlerOutcome::refused(fmt::format("authoring refused: {} on '{}' \u2014 {} (denial {})", operation,
                                                   target, denial_reason_name(reason), *denial));
}

std::string delegation_intent_target(const boost::json::object& payload) {
  return "grantee=" + core::fsl::row_field_text(payload, "grantee");
}

// Compares the requester with `kOwner` directly and never asks `is_authorized`, so no delegation
// in the ledger can open this path. An absent requester fails the comparison too and is recorded
// as not-owner, unlike in `guard_intent`, which has a separate reason for it.
core::HandlerOutcome guard_owner_only(const OwnerOnlyHandler& owner_only, const core::Intent& intent,
                                      core::HandlerContext& context) {
  if (intent.requester && *intent.requester == core::kOwner) return owner_only.inner().handle(intent, context);
  auto denial = write_authoring_denial(context, intent, kDelegateOperation, delegation_intent_target(intent.payload),
                                       DenialReason::not_owner);
  if (!denial) return core::HandlerOutcome::failed(std::move(denial.error()));
  // Only the message says "(absent)"; the denial row stores an absent requester as "".
  std::string_view requester = intent.requester ? std::string_view(*intent.requester) : "(absent)";
  return core::HandlerOutcome::refused(fmt::format(
      "delegation refused: only the owner delegates onward \u2014 requester '{}' is not the owner (denial {})",
      requester, *denial));
}

// Derives the key from the intent id alone, builds the row, then passes it through the gate.
// Either step can fail: a build error is returned as it is, a gate error is first put into
// ECMAScript error text. The key is returned only once the gate has accepted the row, so a message
// that quotes it names a row that was written.
std::expected<std::string, std::string> write_authoring_denial(core::HandlerContext& context,
                                                               const core::Intent& intent, std::string_view operation,
                                                               std::string_view target, DenialReason reason) {
  std::string key = std::string(core::kAuthoringDenialKeyPrefix) + intent.intent_id;
  auto row =
      build_observed_row(context, intent.intent_id, key, core::kAuthoringDenialSchema,
                         authoring_denial_fields(requester_of(intent), operation, target, reason, intent.intent_kind));
  if (!row) return std::unexpected(std::move(row.error()));
  auto written = core::gate_write(context.ledger, std::move(*row));
  if (!written) return std::unexpected(js::js_error_text(written.error().display()));
  return key;
}

// The insertion order below is the stored order, since a Boost.JSON object keeps its members in
// the order they were added.
json::object authoring_denial_fields(std::optional<std::string_view> requester, std::string_view operation,
                                     std::string_view target, DenialReason reason, std::string_view intent_kind) {
  json::object fields;
  fields.reserve(5);
  fields.emplace("requester", requester.value_or(std::string_view()));
  fields.emplace("operation", operation);
  fields.emplace("target", target);
  fields.emplace("reason", denial_reason_name(reason));
  fields.emplace("intent_kind", intent_kind);
  return fields;
}

}  // namespace ovik_kl::d2
