/*
 * Builds ledger rows in two ways. Derived rows go from a draft through the skip rule, the stamping
 * of system fields and the payload merge to the write gate; observed rows are only stamped and
 * merged, and the caller writes them. Both paths share the merge step, so a payload member can
 * replace a system field in either.
 */
#include "kl/d2/rows/derived_rows.hpp"

#include "kl/core/boot.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The newest row's `_projection_version` as the skip rule compares it: any number kind
// as a double; missing or not a number counts as 0, so observed rows never match.
double stored_projection_version(fsl::RowView row) {
  js::ValueView value = row.if_contains("_projection_version");
  if (value == nullptr || !value->is_number()) return 0.0;
  return js::number_as_double(*value);
}

// A key without rows is always written. Otherwise, with the newest row at projection version 2, a
// draft at 2 is skipped while a draft at 3 or at 1 is written: the test is equality, not order. A
// write-once draft ignores versions, and force overrides both rules.
bool skip_write(const fsl::FslLog& log, const RowDraft& draft, std::uint64_t projection_version) {
  auto history = log.index().rows_for_key(draft.key);
  if (history.empty()) return false;
  if (draft.write_once) return !draft.force;
  return !draft.force && stored_projection_version(*history.back()) == static_cast<double>(projection_version);
}

void append_payload(fsl::Row& row, json::object& payload) {
  // A payload member named like a system field overwrites its value in place, so the
  // field keeps its fixed position.
  for (auto& member : payload) row.insert_or_assign(member.key(), std::move(member.value()));
}

}  // namespace

RowDraft::RowDraft(std::string key, std::string kind, std::string intent_id, core::fsl::Epistemic epistemic)
    : key(std::move(key)), kind(std::move(kind)), intent_id(std::move(intent_id)), epistemic(epistemic) {}

RowDraft& RowDraft::with_fields(json::object fields) & {
  payload = std::move(fields);
  return *this;
}

// The rvalue overload lets a temporary draft be filled and passed on in one expression, moving it
// instead of copying.
RowDraft RowDraft::with_fields(json::object fields) && {
  payload = std::move(fields);
  return std::move(*this);
}

DerivedWrite write_derived_row(core::KlRuntime& runtime, RowDraft draft) {
  // The dispatcher carries the T0 actor id, the same one intent handlers stamp.
  return append_derived_row(runtime, runtime.dispatcher.actor_id(), runtime.clock(), std::move(draft));
}

DerivedWrite append_derived_row(core::KlRuntime& runtime, std::string_view actor_id, js::EpochMs now, RowDraft draft) {
  fsl::FslLog& log = *runtime.log;
  const std::uint64_t projection_version = draft.projection_version.value_or(1);
  // The empty optional is a success value, so callers that need the stored row must check for it
  // separately from the error.
  if (skip_write(log, draft, projection_version)) return std::optional<fsl::SharedRow>{};

  std::optional<std::string> created_at = js::js_iso_string(now);
  if (!created_at) throw InternalFault("the runtime clock is a valid instant");

  fsl::Row row;
  // Eight system fields are emplaced before the payload; their order here is part of what gets
  // hashed, so reordering these lines changes the hashes of new rows.
  row.reserve(8 + draft.payload.size());
  row.emplace("_key", std::move(draft.key));
  row.emplace("_schema", std::move(draft.kind));
  row.emplace("_version", draft.version);
  row.emplace("_projection_version", projection_version);
  row.emplace("_actor", actor_id);
  row.emplace("_created_at", std::move(*created_at));
  row.emplace("_intent_id", std::move(draft.intent_id));
  row.emplace("_epistemic", fsl::epistemic_name(draft.epistemic));
  append_payload(row, draft.payload);

  auto written = core::gate_write(log, std::move(row));
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<fsl::SharedRow>(std::move(*written));
}

// Unlike the derived path, no skip rule runs here and an invalid clock time comes back as an error
// text instead of a throw, which lets a handler report it as a failed outcome.
std::expected<core::fsl::Row, std::string> build_observed_row(const core::HandlerContext& context,
                                                              std::string_view intent_id, std::string_view key,
                                                              std::string_view kind, json::object payload) {
  std::optional<std::string> created_at = js::js_iso_string(context.clock());
  if (!created_at) return std::unexpected(std::string(js::kInvalidTimeValue));

  fsl::Row row = fsl::stamped_row(key, kind, 1, context.actor_id, *created_at, intent_id, fsl::Epistemic::observed,
                                  payload.size());
  append_payload(row, payload);
  return row;
}

}  // namespace ovik_kl::d2
