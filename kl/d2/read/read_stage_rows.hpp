#pragma once
// What the staged read writes when it applies a joins answer, and three tests it uses
// while it prepares its inputs. The writers go through the derived-row writer; the
// tests are built once with their first arguments and then applied as filters.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/rows/reader_filters.hpp"

namespace ovik_kl::d2 {

/// Attaches a join to a claim: a new version of the claim's newest row, its payload
/// members kept in order and `attributes.row` set to the row reference. False (nothing
/// written) when the key has no row.
std::expected<bool, core::GateError> write_claim_join_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                          std::string_view claim_key, std::string_view row_ref);

/// Records a join that was not applied: an abstention of the recognition stage with
/// reason "malformed-output", subject "row:<row ref>" and detail "<code>: <explanation>"
/// (no count, no retry counter).
std::expected<void, core::GateError> record_join_abstention(core::KlRuntime& runtime, std::string_view intent_id,
                                                            std::string_view worker_provider, std::string_view row_ref,
                                                            std::string_view code, std::string_view explanation);

/// Whether any of the owner's handles, tried in order, has a canonical mail address.
bool owner_has_mail_address(std::span<const std::string> handles);

/// A test of claim keys: true when the newest row under the key has a commitment group
/// id (slugs resolved by `resolve`) equal to `expected` byte for byte; false for a key
/// without rows. It reads the runtime's ledger at each call, so it must not outlive it.
std::function<bool(std::string_view claim_key)> newest_counterparty_is(const core::KlRuntime& runtime,
                                                                       SlugResolver resolve, std::string expected);

/// A test of texts: false for a text that is blank after the ECMAScript trim; otherwise
/// whether its normalised words are not one of the terms (always true for no terms).
std::function<bool(std::string_view text)> text_outside_terms(TextSet normalised_terms);

}  // namespace ovik_kl::d2
