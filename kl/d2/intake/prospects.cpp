/*
 * Turns the newest row of each prospect key into a record of owned strings, so the result stays
 * valid apart from the log's rows.
 */
#include "kl/d2/intake/prospects.hpp"

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"

namespace ovik_kl::d2 {

std::vector<ProspectRecord> prospect_rows(const core::fsl::FslLog& log) {
  using core::fsl::row_field_text;
  std::vector<ProspectRecord> records;
  for (const core::fsl::SharedRow& row : core::fsl::current_rows_of_schema(log.index(), "prospect")) {
    // `handles` goes through the list reader because its field holds an array, not a text.
    records.push_back(ProspectRecord{
        .key = std::string(core::fsl::row_key(*row)),
        .name = row_field_text(*row, "name"),
        .org = row_field_text(*row, "org"),
        .role = row_field_text(*row, "role"),
        .status = row_field_text(*row, "status"),
        .handles = core::fsl::row_field_texts(*row, "handles"),
    });
  }
  return records;
}

}  // namespace ovik_kl::d2
