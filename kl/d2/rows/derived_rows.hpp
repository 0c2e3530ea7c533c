#pragma once
// The one writer of derived rows: a module describes the row it wants as a `RowDraft`,
// the writer stamps it, decides by the skip rule whether the ledger needs it at all and
// hands it to the write gate. Intent handlers, which record an act rather than a
// derivation, build their rows with `build_observed_row` and append them themselves.
//
// The member order of both layouts enters the row's hash: system fields first in their
// fixed order, then the payload in its own order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/js/date.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

namespace json = boost::json;

/// One row a module wants written. Writing consumes it, whether written or skipped.
struct RowDraft {
  std::string key;
  /// Stored as `_schema`.
  std::string kind;
  std::string intent_id;
  core::fsl::Epistemic epistemic = core::fsl::Epistemic::derived;
  /// The row's own fields, in the order they are stored.
  json::object payload;
  /// Stored as `_version`: the row kind's schema version.
  std::uint64_t version = 1;
  /// Stored as `_projection_version` (1 when absent) and compared by the skip rule.
  std::optional<std::uint64_t> projection_version;
  /// Write even when the skip rule finds the row already there.
  bool force = false;
  /// Skip whenever the key has any row (unless forced).
  bool write_once = false;

  /// An empty payload, version 1, no projection version, both switches off.
  RowDraft(std::string key, std::string kind, std::string intent_id, core::fsl::Epistemic epistemic);

  /// Replaces the payload (the previous one is dropped); the fields keep their order.
  RowDraft& with_fields(json::object fields) &;
  RowDraft with_fields(json::object fields) &&;
};

/// The stored row, nothing when the skip rule skipped the write (a success), or the
/// gate's error unchanged.
using DerivedWrite = std::expected<std::optional<core::fsl::SharedRow>, core::GateError>;

/// Stamps the draft with the runtime's actor id and its clock's now and appends it.
DerivedWrite write_derived_row(core::KlRuntime& runtime, RowDraft draft);

/// Applies the skip rule, then builds the derived row and hands it to the gate. A time
/// without ISO text is an internal fault ("the runtime clock is a valid instant"); a
/// skipped draft never reads it.
DerivedWrite append_derived_row(core::KlRuntime& runtime, std::string_view actor_id, js::EpochMs now, RowDraft draft);

/// Builds (does not write) the observed row of an intent handler: `_key`, `_schema`,
/// `_version` 1, `_actor`, `_created_at`, `_intent_id`, `_epistemic` "observed", then
/// the payload. "RangeError: Invalid time value" when the clock's now has no ISO text.
std::expected<core::fsl::Row, std::string> build_observed_row(const core::HandlerContext& context,
                                                              std::string_view intent_id, std::string_view key,
                                                              std::string_view kind, json::object payload);

}  // namespace ovik_kl::d2
