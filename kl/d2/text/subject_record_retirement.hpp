#pragma once
// The retirement of a subject record: when a slug stops being a subject, the record
// fold writes one more "subject-record" row under "d2:record:" + slug, a copy of the
// current record marked retired. This builds that row's payload.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "kl/core/fsl/index.hpp"

namespace ovik_kl::d2 {

/// (slug, payload) for the slug's current record, or nothing when it has no record or
/// the current one holds `retired` true already. The payload keeps every field of the
/// current row that does not begin with "_", in order and unchanged, then sets
/// `input_hash` to "" and `retired` to true: a present field keeps its position, a
/// missing one is appended (`input_hash` first), so the next fold sees a changed input
/// and rewrites the record should the slug come back.
std::optional<std::pair<std::string, boost::json::object>> subject_record_retirement(
    const core::fsl::FslIndex& index, std::string_view slug);

}  // namespace ovik_kl::d2
