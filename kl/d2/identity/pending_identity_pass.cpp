/*
 * Selects artifact keys by the state of their identity pass. `unread_mails` and
 * `settled_unread_count` both start from one sorted, duplicate-free list of non-bulk keys; the
 * first keeps those still owed, the second counts those given up on without a pass at the current
 * version. `pending_identity_pass` applies the same owed test to keys the caller supplies, without
 * looking at triage.
 */
#include "kl/d2/identity/pending_identity_pass.hpp"

#include <algorithm>

#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/intake/triage.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// The keys, in the order given, whose identity pass is still owed.
template <class Keys>
std::vector<std::string> keep_pending(const core::KlRuntime& runtime, const Keys& keys) {
  // Owned strings, because the keys may come in as views into text that the result must outlive.
  std::vector<std::string> pending;
  for (std::string_view key : keys) {
    if (identity_pass_pending(runtime, key, kIdentityPassVersion, AbstentionStage::recognition)) {
      pending.emplace_back(key);
    }
  }
  return pending;
}

// Collects the bulk refs once for the whole index, so that the test per artifact is a set look-up.
// An artifact with no triage summary is not in the set and therefore counts as not bulk.
core::OrderedTextSet bulk_refs(const core::fsl::FslIndex& index) {
  core::OrderedTextSet bulk;
  const core::OrderedTextMap<TriageSummary> triage = triage_by_artifact(index);
  for (const auto& [ref, summary] : triage.entries()) {
    if (summary.bulk) bulk.insert(ref);
  }
  return bulk;
}

// The keys of the current artifact rows that triage did not mark bulk, sorted and made
// unique: straight from the index's per-version lists, with no row copies.
std::vector<std::string_view> non_bulk_artifact_keys(const core::fsl::FslIndex& index) {
  const core::OrderedTextSet bulk = bulk_refs(index);
  std::vector<std::string_view> keys;
  for (std::uint64_t version : core::fsl::known_schema_versions("artifact")) {
    for (const core::fsl::SharedRow& row : index.rows_of_schema_version("artifact", version)) {
      std::string_view key = core::fsl::row_key(*row);
      if (!bulk.contains(key)) keys.push_back(key);
    }
  }
  // The keys were gathered version by version, so equal ones may lie apart; `std::unique` removes
  // only neighbours and needs this sort first.
  std::sort(keys.begin(), keys.end(), [](std::string_view a, std::string_view b) { return js::js_less(a, b); });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool passed_at_read_version(const core::fsl::FslIndex& index, std::string_view ref) {
  const core::fsl::SharedRow newest = core::fsl::latest_row_by_key(index, "d2:identity-pass:" + slug_keep_case(ref));
  if (!newest) return false;
  js::ValueView version = newest->if_contains("_projection_version");
  // A missing or non-numeric version reads as 0, which never equals the current version. The match
  // is exact: a newest pass at version 3 does not count as passed when the current one is 4.
  const double stored = version != nullptr && version->is_number() ? version->to_number<double>() : 0;
  return stored == static_cast<double>(kIdentityPassVersion);
}

}  // namespace

std::vector<std::string> pending_identity_pass(const core::KlRuntime& runtime,
                                               std::span<const std::string> artifact_keys) {
  std::vector<std::string> pending = keep_pending(runtime, artifact_keys);
  // The caller's order is arbitrary, so sorting happens here; `unread_mails` skips it because its
  // keys arrive sorted and filtering keeps their order.
  std::stable_sort(pending.begin(), pending.end(), [](const std::string& a, const std::string& b) {
    return js::js_less(a, b);
  });
  return pending;
}

std::vector<std::string> unread_mails(const core::KlRuntime& runtime) {
  return keep_pending(runtime, non_bulk_artifact_keys(runtime.log->index()));
}

// Of three non-bulk refs, one in `about_to_pass`, one passed at version 4 and one with only a
// version 3 pass and a settled retry, just the last is counted.
std::uint64_t settled_unread_count(const core::KlRuntime& runtime, std::span<const std::string> about_to_pass) {
  const core::fsl::FslIndex& index = runtime.log->index();
  core::OrderedTextSet passing;
  for (const std::string& ref : about_to_pass) passing.insert(ref);
  std::uint64_t settled = 0;
  for (std::string_view ref : non_bulk_artifact_keys(index)) {
    if (passing.contains(ref) || passed_at_read_version(index, ref)) continue;
    if (abstention_retry_settled(runtime, AbstentionStage::recognition, "identity:" + std::string(ref))) ++settled;
  }
  return settled;
}

}  // namespace ovik_kl::d2
