#pragma once
// The owner's standing Network rulings, one per contact. A ruling is made on a slug,
// and identities are merged after the fact, so several slugs with rulings may belong
// to one contact; this fold decides which of them stands.

#include <span>
#include <string>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

struct NetworkRuling {
  /// The slug the ruling was made on (possibly a synonym of the contact's slug).
  std::string slug;
  /// The row's `rationale` when it is a string, else "".
  std::string rationale;
  /// The row's `_created_at` when it is a string, else "".
  std::string created_at;
  /// True only when the row's `member` is JSON true.
  bool member = false;

  bool operator==(const NetworkRuling&) const = default;
};

/// Canonical contact slug → its standing ruling.
using NetworkRulings = core::OrderedTextMap<NetworkRuling>;

/// Folds the current network-membership rows under the identity merge map. Per
/// contact the newest `_created_at` wins; on a tie a ruling on the contact's own slug,
/// then the smaller slug. A contact whose winning ruling is voided has no entry.
/// Entries come in the order of each contact's smallest ruled slug (UTF-16 order).
NetworkRulings network_rulings(std::span<const core::fsl::SharedRow> rows, const VocabFold& merges);

}  // namespace ovik_kl::d2
