/*
 * Hashes claim keys into ruling keys, registers the ruling schema, and folds ruling rows into a
 * map that the liveness test looks up by row key.
 */
#include "kl/d2/rows/supersession.hpp"

#include "kl/core/boot.hpp"
#include "kl/d2/rows/record_schemas.hpp"

namespace ovik_kl::d2 {

std::string supersession_key(std::string_view claim_key) {
  return "d2:supersession:" + core::fsl::sha256_hex(claim_key);
}

std::expected<void, core::GateError> register_supersession_schema(core::KlRuntime& runtime) {
  // A refused write hands the gate's error on to the caller; the value of a successful write is
  // dropped.
  auto registered = write_row(runtime, schema_definition_of("CLAIM_SUPERSESSION_V1"), kSupersessionSchemaIntent);
  if (!registered) return std::unexpected(std::move(registered.error()));
  return {};
}

SupersessionMap supersession_map(std::span<const core::fsl::SharedRow> rows) {
  SupersessionMap map;
  for (const core::fsl::SharedRow& row : rows) {
    js::ValueView voided = row->if_contains("voided");
    // The text "true" or the number 1 does not void a row.
    if (voided && voided->is_bool() && voided->get_bool()) continue;
    // The emptiness test must precede the move below, which gives the string away.
    std::string superseded = core::fsl::row_field_text(*row, "superseded");
    if (superseded.empty()) continue;
    map.put(std::move(superseded), core::fsl::row_field_text(*row, "by"));
  }
  return map;
}

bool key_not_superseded(const SupersessionMap& superseded, core::fsl::RowView row) {
  return !superseded.contains(core::fsl::row_field_text(row, "_key"));
}

}  // namespace ovik_kl::d2
