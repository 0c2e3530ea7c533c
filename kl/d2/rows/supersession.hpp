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
using SupersessionMap = core::OrderedTextMap<std::string>;

/// Skips voided rows (`voided` exactly true) and rows without a superseded key.
SupersessionMap supersession_map(std::span<const core::fsl::SharedRow> rows);

/// The text of the row's `_key` is not superseded.
bool key_not_superseded(const SupersessionMap& superseded, const core::fsl::Row& row);

}  // namespace ovik_kl::d2
