#pragma once
// The claim supersession map: superseded claim key → what supersedes it, folded from the
// current claim-supersession rows. A claim whose key is in the map is no longer live.
// Also the key of a claim's ruling and the registration of the rulings' row kind.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kClaimSupersessionKind = "claim-supersession";
inline constexpr std::string_view kSupersessionSchemaIntent = "d2-supersession-schema-reg-0001";

/// "d2:supersession:" + the lower-case hex SHA-256 of the claim key: one key per retired
/// claim, so the newest ruling under it is the claim's current one.
std::string supersession_key(std::string_view claim_key);

/// Registers the claim-supersession row kind (registration intent
/// "d2-supersession-schema-reg-0001") unless the registry holds its type and version
/// (boot may have registered it under the recognition table's id); then nothing is
/// written.
std::expected<void, core::GateError> register_supersession_schema(core::KlRuntime& runtime);

/// Insertion-ordered: a later row for the same claim replaces the value where the key
/// first stood.
using SupersessionMap = core::OrderedTextMap<std::string>;

/// Skips voided rows (`voided` exactly true) and rows without a superseded key.
SupersessionMap supersession_map(std::span<const core::fsl::SharedRow> rows);

/// The text of the row's `_key` is not superseded.
bool key_not_superseded(const SupersessionMap& superseded, core::fsl::RowView row);

}  // namespace ovik_kl::d2
