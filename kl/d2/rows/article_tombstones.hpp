#pragma once
// The tombstone that retires a projected article ("d2:article:<slug>") whose ground
// group was merged into another or no longer exists. The article's rows stay on the
// ledger; its newest row carries `tombstoned` true, and every served reader skips it.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"

namespace ovik_kl::d2 {

/// The row's own members (those not beginning with "_", in order, values copied) with
/// `flag` set to true: in place when the row holds it, else appended. The body of every
/// rewrite that marks a row tombstoned or retired.
boost::json::object own_members_flagged(core::fsl::RowView row, std::string_view flag);

/// "d2:article:<slug>".
std::string article_key(std::string_view slug);

/// True when a tombstone was written; false when the key has no row or its newest row
/// is tombstoned already (so tombstoning twice writes once); or the gate's error. The
/// tombstone is the newest row's own members (those not beginning with "_", in order)
/// with `tombstoned` true, in place when present, else appended: a forced derived
/// "article" row under the same key with the caller's intent id.
std::expected<bool, core::GateError> tombstone_article(core::KlRuntime& runtime, std::string_view intent_id,
                                                       std::string_view slug);

}  // namespace ovik_kl::d2
