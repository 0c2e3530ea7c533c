#pragma once
// Marker records made in memory for the tests of the rules that place mentions: each
// cites "mail-0", and each alias cites it with the same quote.

#include <string>
#include <vector>

#include "kl/d2/identity/marker_index.hpp"

namespace ovik_kl::d2::testing {

inline MarkerRecord marker_record(std::string slug, std::string label, EntityKind kind,
                                  std::vector<std::string> handles = {}, std::vector<std::string> aliases = {}) {
  MarkerRecord record;
  record.slug = std::move(slug);
  record.label = std::move(label);
  record.entity_kind = kind;
  record.cited_ref = "mail-0";
  for (const std::string& handle : handles) record.handles.insert(handle);
  for (const std::string& alias : aliases) add_marker_alias(record, alias, "mail-0", "a quote", "mail-0");
  return record;
}

}  // namespace ovik_kl::d2::testing
