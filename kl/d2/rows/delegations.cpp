/*
 * Turns an owner's grant into one observed row whose key is computed from the grant itself. The
 * payload is first normalized (trimmed names, deduplicated and sorted operations, optional scope),
 * then checked, then keyed, and only then compared with the ledger. Because the key is made from
 * the normalized values, differently written but equal grants meet at the same row, and the second
 * one is answered without a write.
 */
#include "kl/d2/rows/delegations.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kl/core/delegations.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// First of equal texts kept, then UTF-16 order: the canonical list the key is made of.
std::vector<std::string> canonical_operations(const json::object& payload) {
  // A missing or non-array "operations" gives an empty list, which the handler then refuses. For
  // example ["b", "a", "b"] is deduplicated to ["b", "a"] and sorted to ["a", "b"], so order and
  // repeats in the payload don't change the key.
  std::vector<std::string> operations;
  js::ValueView listed = payload.if_contains("operations");
  if (listed == nullptr || !listed->is_array()) return operations;
  for (js::ValueView element : listed->get_array()) {
    std::string operation = js::js_to_string(element);
    if (std::find(operations.begin(), operations.end(), operation) == operations.end()) {
      operations.push_back(std::move(operation));
    }
  }
  std::stable_sort(operations.begin(), operations.end(), js::js_less);
  return operations;
}

// A scope that is absent, not a string or only white space counts as no scope rather than as a
// fault, so the grant is then written without a "scope" member.
std::optional<std::string> scope_of(const json::object& payload) {
  js::ValueView scope = payload.if_contains("scope");
  if (scope == nullptr || !scope->is_string()) return std::nullopt;
  std::string_view text = js::js_trim(scope->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

core::HandlerOutcome handle_author_delegation(const core::Intent& intent, core::HandlerContext& context) {
  const json::object& payload = intent.payload;
  std::string grantor = core::fsl::row_field_trimmed_text(payload, "grantor");
  std::string grantee = core::fsl::row_field_trimmed_text(payload, "grantee");
  std::vector<std::string> operations = canonical_operations(payload);
  std::optional<std::string> scope = scope_of(payload);

  if (grantor.empty()) {
    return core::HandlerOutcome::refused(fmt::format("{} requires a non-empty grantor", kAuthorDelegationKind));
  }
  if (grantee.empty()) {
    return core::HandlerOutcome::refused(fmt::format("{} requires a non-empty grantee", kAuthorDelegationKind));
  }
  if (operations.empty()) {
    return core::HandlerOutcome::refused(fmt::format("{} requires at least one operation", kAuthorDelegationKind));
  }
  // One unknown name refuses the whole grant; nothing has been written at this point, so no
  // partial grant can remain.
  for (const std::string& operation : operations) {
    if (!core::parse_authoring_operation(operation)) {
      return core::HandlerOutcome::refused(fmt::format("{}: unknown operation '{}' (operations \u2286 {{{}}})",
                                                       kAuthorDelegationKind, operation,
                                                       fmt::join(core::kAuthoringOperationNames, ", ")));
    }
  }

  // The view borrows from `scope`, which must stay unchanged while the key is built. The key also
  // has to be computed before the operations are moved into the row below.
  std::optional<std::string_view> scope_view;
  if (scope) scope_view = *scope;
  std::string key = core::delegation_key(grantor, grantee, operations, scope_view);

  json::object authored;
  authored.emplace("authored", key);
  core::fsl::SharedRow existing = core::fsl::latest_row_by_key(context.ledger.index(), key);
  // The schema is compared too, so a row of another kind under this key does not count as an
  // existing grant.
  if (existing && core::fsl::row_schema(*existing) == core::kDelegationSchema) {
    authored.emplace("idempotent", true);
    return core::HandlerOutcome::answered(std::move(authored));
  }

  json::object fields;
  fields.reserve(4);
  fields.emplace("grantor", grantor);
  fields.emplace("grantee", grantee);
  json::array& listed = fields["operations"].emplace_array();
  listed.reserve(operations.size());
  for (std::string& operation : operations) listed.emplace_back(std::move(operation));
  if (scope) fields.emplace("scope", *scope);

  auto row = build_observed_row(context, intent.intent_id, key, core::kDelegationSchema, std::move(fields));
  if (!row) return core::HandlerOutcome::failed(std::move(row.error()));
  // The answer is given only after the gate accepts the row; a rejected write becomes a failure
  // carrying the gate's error text.
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return core::HandlerOutcome::failed(js::js_error_text(written.error().display()));
  }
  return core::HandlerOutcome::answered(std::move(authored));
}

void register_author_delegation(core::Dispatcher& dispatcher) {
  dispatcher.register_intent_handler(std::string(kAuthorDelegationKind),
                                     std::make_shared<OwnerOnlyHandler>(std::make_shared<AuthorDelegationHandler>()));
}

}  // namespace ovik_kl::d2
