#pragma once
// The ground map's retirement of legacy units. Ledgers written by earlier versions may
// hold articles, subject records and subject articles about mail clusters (slugs that
// begin "group-") and realm-membership verdicts about "project-subject" units. The
// ledger is append-only, so each such unit is written once more with `tombstoned` or
// `retired` set, and the abstention notices kept about it are lifted. A unit whose
// newest row already carries the flag is skipped, so a rerun writes nothing.

#include <expected>
#include <string_view>

#include "kl/core/gate.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kGroundMapIntent = "d2-s3b-groundmap-0001";

/// Whether a slug names a legacy mail cluster: it begins with the six characters "group-".
bool is_group_slug(std::string_view slug);

/// Tombstones the group articles, retires the group subject records and subject
/// articles and the project-subject realm memberships, each kind in `_key` order
/// (UTF-16), lifting their abstentions after each write. All rows are forced derived
/// writes under `kGroundMapIntent`. The first error of a write or a retraction is
/// returned at once; what was written before stays.
std::expected<void, core::GateError> ground_subject_rows(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
