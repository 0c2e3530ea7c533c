#include "kl/d2/rows/supersession.hpp"

namespace ovik_kl::d2 {

SupersessionMap supersession_map(std::span<const core::fsl::SharedRow> rows) {
  SupersessionMap map;
  for (const core::fsl::SharedRow& row : rows) {
    const boost::json::value* voided = row->if_contains("voided");
    if (voided && voided->is_bool() && voided->get_bool()) continue;
    std::string superseded = core::fsl::row_field_text(*row, "superseded");
    if (superseded.empty()) continue;
    map.put(std::move(superseded), core::fsl::row_field_text(*row, "by"));
  }
  return map;
}

bool key_not_superseded(const SupersessionMap& superseded, const core::fsl::Row& row) {
  return !superseded.contains(core::fsl::row_field_text(row, "_key"));
}

}  // namespace ovik_kl::d2
