#pragma once
// The registrations of the two identity row kinds that the read's identity finish writes
// (merges and suggestions). Each is written once under its own registration id; a
// ledger that holds the kind's version already is left as it is.

#include <expected>

#include "kl/core/gate.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// `IDENTITY_MERGE_V1` under "d2-identity-merge-schema-reg-0001" unless registered.
std::expected<void, core::GateError> ensure_identity_merge_schema(core::KlRuntime& runtime);

/// `IDENTITY_SUGGESTION_V1` under "d2-identity-suggestion-schema-reg-0001" unless
/// registered.
std::expected<void, core::GateError> ensure_identity_suggestion_schema(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
