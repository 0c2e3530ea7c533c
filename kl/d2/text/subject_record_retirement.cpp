/*
 * Copies the last row the index holds for a slug's record key into a retired payload and returns
 * it with the slug; it writes nothing itself.
 */
#include "kl/d2/text/subject_record_retirement.hpp"

#include <span>

namespace ovik_kl::d2 {

std::optional<std::pair<std::string, boost::json::object>> subject_record_retirement(
    const core::fsl::FslIndex& index, std::string_view slug) {
  std::string key("d2:record:");
  key += slug;
  const std::span<const core::fsl::SharedRow> rows = index.rows_for_key(key);
  if (rows.empty()) return std::nullopt;
  core::fsl::RowView current = *rows.back();
  // Only a boolean true counts as retired; a text "true" or a 1 still yields a payload. Stopping
  // here keeps repeated folds from retiring a record twice.
  if (js::ValueView retired = current.if_contains("retired");
      retired != nullptr && retired->is_bool() && retired->get_bool()) {
    return std::nullopt;
  }
  boost::json::object payload;
  for (const auto& field : current) {
    if (!std::string_view(field.key()).starts_with('_')) payload.emplace(field.key(), field.value().to_json());
  }
  payload["input_hash"] = "";
  payload["retired"] = true;
  return std::pair{std::string(slug), std::move(payload)};
}

}  // namespace ovik_kl::d2
