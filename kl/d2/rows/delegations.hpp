#pragma once
// The handler of "d2.author-delegation": the owner grants a grantee one or more
// operation classes, optionally bounded to a key prefix, as one delegation row. Equal
// grants share a key, so granting again writes nothing.

#include <string_view>

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kAuthorDelegationKind = "d2.author-delegation";

/// Reads "grantor", "grantee" (ToString, trimmed), "operations" (an array of class
/// names) and "scope" (a string, trimmed; empty is none), and answers {"authored": key}
/// for a new delegation or {"authored": key, "idempotent": true} for one the ledger
/// holds. A payload fault is a refusal; a clock or write failure is a failure.
core::HandlerOutcome handle_author_delegation(const core::Intent& intent, core::HandlerContext& context);

class AuthorDelegationHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_author_delegation(intent, context);
  }
};

/// Serves "d2.author-delegation" behind the owner-only guard: no delegation lets anyone
/// but the owner delegate onward.
void register_author_delegation(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
