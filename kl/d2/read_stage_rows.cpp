/*
 * Attaches a join by copying the claim's newest row, setting one attribute and writing the copy
 * under the same key as an inferred row.
 */
#include "kl/d2/read_stage_rows.hpp"

#include <cmath>

#include "kl/d2/derived_rows.hpp"
#include "kl/js/number.hpp"

namespace ovik_kl::d2 {
namespace {

// The version a join row is written under: the claim row's own when it reads as a
// whole number (ECMAScript ToNumber), else 5.
std::uint64_t join_row_version(const core::fsl::Row& row) {
  constexpr std::uint64_t kFallback = 5;
  const json::value* version = row.if_contains("_version");
  // Null is caught here because ToNumber turns it into 0, which would pass as a version.
  if (version == nullptr || version->is_null()) return kFallback;
  double number = js::js_to_number(version);
  constexpr double kMaxSafe = 9007199254740991.0;
  // The negated range test also catches NaN. The text "3" gives 3, while 2.5, -1 and "abc" give 5.
  if (!(number >= 0 && number <= kMaxSafe) || std::trunc(number) != number) return kFallback;
  return static_cast<std::uint64_t>(number);
}

}  // namespace

std::expected<bool, core::GateError> write_claim_join_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                          std::string_view claim_key, std::string_view row_ref) {
  core::fsl::SharedRow newest = core::fsl::latest_row_by_key(runtime.log->index(), claim_key);
  if (!newest) return false;

  json::object members;
  for (const auto& member : *newest) {
    // Members starting with an underscore belong to the old row itself; the draft sets its own key
    // and version.
    if (!member.key().starts_with('_')) members.emplace(member.key(), member.value());
  }
  json::object attributes;
  // Other attributes survive the join. If the old value is missing or no object, the new one holds
  // just the row reference.
  if (const json::value* old = newest->if_contains("attributes"); old && old->is_object()) {
    attributes = old->get_object();
  }
  attributes["row"] = row_ref;
  // Assigning to an existing member keeps its place in the payload; a missing one is added at the
  // end.
  members["attributes"] = std::move(attributes);

  RowDraft draft(std::string(claim_key), "entity-claim", std::string(intent_id), core::fsl::Epistemic::inferred);
  draft.version = join_row_version(*newest);
  draft.force = true;
  draft.payload = std::move(members);
  auto written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace ovik_kl::d2
