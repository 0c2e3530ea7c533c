#pragma once
// The guards in front of the d2 intent handlers. The owner may do anything; any other
// requester only what the owner delegated to it (kl/core/delegations.hpp); a request
// without a requester is always refused. A refusal is never silent: it leaves an
// authoring-denial row and answers a sentence naming the operation, the target, the
// reason and that row.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kl/core/delegations.hpp"
#include "kl/core/dispatcher.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The key an intent would write or change, from the ledger and the payload: checked
/// against a delegation's scope and recorded as a denial's target.
using TargetResolver = std::function<std::string(const core::fsl::FslLog& ledger, const json::object& payload)>;

/// The resolver of intents without a single target key: a scoped delegation never
/// admits them.
TargetResolver empty_target_resolver();

/// Why a guard refused, and the name its denial row records (the engine's errors
/// carry the reason too).
using engine::DenialReason;
using engine::denial_reason_name;

// Denial rows are read back by the provenance audit in core, which owns the reader.
using core::AuthoringDenial;
using core::read_authoring_denial;

/// The operation an owner-only refusal records.
inline constexpr std::string_view kDelegateOperation = "delegate";

/// Runs the inner handler only for requesters that `is_authorized` admits for the class
/// on the resolved target.
class GuardedHandler final : public core::IntentHandler {
 public:
  GuardedHandler(TargetResolver resolver, std::shared_ptr<core::IntentHandler> inner,
                 core::AuthoringOperation operation);

  int kind() const override { return inner_->kind(); }
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override;

  const TargetResolver& resolver() const { return resolver_; }
  core::IntentHandler& inner() const { return *inner_; }
  core::AuthoringOperation operation() const { return operation_; }

 private:
  TargetResolver resolver_;
  std::shared_ptr<core::IntentHandler> inner_;
  core::AuthoringOperation operation_;
};

/// Runs the inner handler only for the requester "owner", whatever the ledger grants.
class OwnerOnlyHandler final : public core::IntentHandler {
 public:
  explicit OwnerOnlyHandler(std::shared_ptr<core::IntentHandler> inner);

  int kind() const override { return inner_->kind(); }
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override;

  core::IntentHandler& inner() const { return *inner_; }

 private:
  std::shared_ptr<core::IntentHandler> inner_;
};

/// The inner outcome when authorized; otherwise writes a denial (operation: the class
/// name) and refuses with "authoring refused: <operation> on '<target>' — <reason>
/// (denial <key>)", or fails when the denial cannot be written.
core::HandlerOutcome guard_intent(const GuardedHandler& guarded, const core::Intent& intent,
                                  core::HandlerContext& context);

/// The target an owner-only refusal records: "grantee=" and the payload's `grantee` as
/// ECMAScript text (nothing after the "=" when it is absent or null).
std::string delegation_intent_target(const boost::json::object& payload);

/// The inner outcome for "owner"; otherwise a "delegate" / "not-owner" denial on the
/// target `delegation_intent_target` and the refusal "delegation refused: only the owner
/// delegates onward — requester '<requester>' is not the owner (denial <key>)".
core::HandlerOutcome guard_owner_only(const OwnerOnlyHandler& owner_only, const core::Intent& intent,
                                      core::HandlerContext& context);

/// Writes the denial row of the intent under "meta:d2-authoring-denial:<intent id>" and
/// gives its key, or "RangeError: Invalid time value" / "Error: <gate text>". A second
/// refusal of the same intent id appends a new version under the same key.
std::expected<std::string, std::string> write_authoring_denial(core::HandlerContext& context,
                                                               const core::Intent& intent, std::string_view operation,
                                                               std::string_view target, DenialReason reason);

/// The five payload fields of a denial row, in their stored order: requester ("" when
/// none), operation, target, reason, intent_kind.
json::object authoring_denial_fields(std::optional<std::string_view> requester, std::string_view operation,
                                     std::string_view target, DenialReason reason, std::string_view intent_kind);

}  // namespace ovik_kl::d2
