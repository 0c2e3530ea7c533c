/*
 * Lists the artifacts whose identity pass is still pending at the current pass version, either
 * among keys the caller gives or among the keys of the log's current artifact rows, which go
 * through the same filter and sort.
 */
#include "kl/d2/pending_identity_pass.hpp"

#include <algorithm>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/abstentions.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::vector<std::string> pending_identity_pass(const core::KlRuntime& runtime,
                                               std::span<const std::string> artifact_keys) {
  std::vector<std::string> pending;
  for (const std::string& key : artifact_keys) {
    if (identity_pass_pending(runtime, key, kIdentityPassVersion, AbstentionStage::recognition)) {
      pending.push_back(key);
    }
  }
  // Ordered by js_less, not by std::string's own comparison; a key given twice is listed twice.
  std::stable_sort(pending.begin(), pending.end(), [](const std::string& a, const std::string& b) {
    return js::js_less(a, b);
  });
  return pending;
}

std::vector<std::string> unread_mails(const core::KlRuntime& runtime) {
  std::vector<std::string> keys;
  for (const core::fsl::SharedRow& row : core::fsl::current_rows_of_schema(runtime.log->index(), "artifact")) {
    keys.emplace_back(core::fsl::row_key(*row));
  }
  return pending_identity_pass(runtime, keys);
}

}  // namespace ovik_kl::d2
