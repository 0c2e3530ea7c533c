#pragma once
// The claim supersession map: superseded claim key → what supersedes it, folded from the
// current claim-supersession rows. A claim whose key is in the map is no longer live.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// Insertion-ordered: a later row for the same claim replaces the value where the key
/// first stood.
class SupersessionMap {
 public:
  void put(std::string superseded, std::string by);
  /// The superseding text, or nothing when the claim is not superseded.
  std::optional<std::string_view> find(std::string_view superseded) const;
  bool contains(std::string_view superseded) const { return find(superseded).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  core::TextMap<std::size_t> position_;
};

/// Skips voided rows (`voided` exactly true) and rows without a superseded key.
SupersessionMap supersession_map(std::span<const core::fsl::SharedRow> rows);

}  // namespace ovik_kl::d2
