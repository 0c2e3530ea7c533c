#include "kl/d2/identity/pending_identity_pass.hpp"

#include <algorithm>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// The keys, in the order given, whose identity pass is still owed.
template <class Keys>
std::vector<std::string> keep_pending(const core::KlRuntime& runtime, const Keys& keys) {
  std::vector<std::string> pending;
  for (std::string_view key : keys) {
    if (identity_pass_pending(runtime, key, kIdentityPassVersion, AbstentionStage::recognition)) {
      pending.emplace_back(key);
    }
  }
  return pending;
}

}  // namespace

std::vector<std::string> pending_identity_pass(const core::KlRuntime& runtime,
                                               std::span<const std::string> artifact_keys) {
  std::vector<std::string> pending = keep_pending(runtime, artifact_keys);
  std::stable_sort(pending.begin(), pending.end(), [](const std::string& a, const std::string& b) {
    return js::js_less(a, b);
  });
  return pending;
}

std::vector<std::string> unread_mails(const core::KlRuntime& runtime) {
  // The artifact keys straight from the index's per-version lists, sorted and made
  // unique: no row copies and no per-key map, since the answer is sorted anyway.
  const core::fsl::FslIndex& index = runtime.log->index();
  std::vector<std::string_view> keys;
  for (std::uint64_t version : core::fsl::known_schema_versions("artifact")) {
    for (const core::fsl::SharedRow& row : index.rows_of_schema_version("artifact", version)) {
      keys.push_back(core::fsl::row_key(*row));
    }
  }
  std::sort(keys.begin(), keys.end(), [](std::string_view a, std::string_view b) { return js::js_less(a, b); });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keep_pending(runtime, keys);
}

}  // namespace ovik_kl::d2
