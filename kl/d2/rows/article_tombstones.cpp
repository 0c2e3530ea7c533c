/*
 * Retires an article by appending to its key: the newest row is looked up, its own members are
 * copied with a flag set, and the copy goes through the derived-row writer.
 */
#include "kl/d2/rows/article_tombstones.hpp"

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

boost::json::object own_members_flagged(fsl::RowView row, std::string_view flag) {
  boost::json::object members;
  members.reserve(row.size() + 1);
  for (js::MemberView member : row) {
    // A copied `_created_at` or `_intent_id` would overwrite the new row's own stamp, since the
    // writer lets payload members replace system fields.
    if (!member.key().starts_with('_')) members.emplace(member.key(), member.value().to_json());
  }
  members[flag] = true;
  return members;
}

std::string article_key(std::string_view slug) { return fmt::format("d2:article:{}", slug); }

std::expected<bool, core::GateError> tombstone_article(core::KlRuntime& runtime, std::string_view intent_id,
                                                       std::string_view slug) {
  const std::string key = article_key(slug);
  fsl::SharedRow newest = fsl::latest_row_by_key(runtime.log->index(), key);
  if (!newest || fsl::row_field_is_true(*newest, "tombstoned")) return false;
  RowDraft draft(key, "article", std::string(intent_id), fsl::Epistemic::derived);
  draft.payload = own_members_flagged(*newest, "tombstoned");
  // Unforced, the skip rule would drop the tombstone whenever the newest row has projection
  // version 1, this draft's default.
  draft.force = true;
  auto written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace ovik_kl::d2
