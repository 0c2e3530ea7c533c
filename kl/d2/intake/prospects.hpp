#pragma once
// The prospects on file: one record per prospect key, read from the newest row under
// it. The mailbox container of a mail source carries the owner's own addresses as its
// `handles`, which is how the knowledge layer learns who the owner is.

#include <string>
#include <vector>

#include "kl/core/fsl/log.hpp"

namespace ovik_kl::d2 {

/// One prospect as its newest row holds it. Every text is the field's ECMAScript
/// String() ("" when absent or null); `handles` is empty unless the field is an array.
struct ProspectRecord {
  std::string key;
  std::string name;
  std::string org;
  std::string role;
  std::string status;
  std::vector<std::string> handles;

  bool operator==(const ProspectRecord&) const = default;
};

/// The current prospect rows, in the order in which each key first occurs.
std::vector<ProspectRecord> prospect_rows(const core::fsl::FslLog& log);

}  // namespace ovik_kl::d2
