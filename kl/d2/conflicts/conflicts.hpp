#pragma once
// The state of refine conflicts: an article re-projected against newer mail may now
// contradict one of its standing authored claims. The system never settles that itself;
// the owner, or an agent the owner delegated, decides it with a resolution row, and a
// decision that changes the claim is later marked as carried out with a correction row.
// The conflict list holds what still needs attention: conflicts nobody decided yet and
// decisions whose correction is still outstanding. It is recomputed from the ledger at
// every read and reads nothing else.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/delegations.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kRefineConflictSchema = "refine-conflict";
inline constexpr std::string_view kConflictResolutionSchema = "conflict-resolution";
inline constexpr std::string_view kConflictCorrectionSchema = "conflict-correction";
inline constexpr std::string_view kRefineConflictKeyPrefix = "d2:refine:conflict:";

/// The three dispositions a resolution may carry, in their listed order.
inline constexpr std::string_view kUpholdClaim = "uphold-claim";
inline constexpr std::string_view kSupersedeClaim = "supersede-claim";
inline constexpr std::string_view kAuthorNew = "author-new";

/// One conflict that still needs attention. Texts missing from their row are "".
struct ConflictRecord {
  std::string conflict_ref;  // the `_key` of its refine-conflict row
  std::string neighbor_article;
  std::string authored_claim;
  std::string authored_claim_key;
  std::string contradicting_quote;
  std::string routed_to;
  /// Who may resolve it, in UTF-16 code-unit order; "owner" always among them.
  std::vector<std::string> resolvers;
  /// A resolution whose correction is outstanding stands (false: nobody decided yet).
  bool resolved = false;

  bool operator==(const ConflictRecord&) const = default;
};

/// The conflict reference without its first "d2:refine:conflict:" (unchanged without one).
std::string conflict_ref_suffix(std::string_view conflict_ref);
/// "d2:conflict-resolution:" + the suffix.
std::string conflict_resolution_key(std::string_view conflict_ref);
/// "d2:conflict-correction:" + the suffix.
std::string conflict_correction_key(std::string_view conflict_ref);

/// Who may resolve a conflict about `target` (a row key): "owner" first, then the grantee
/// of every delegation from "owner" naming "resolve-conflict" whose scope is absent or a
/// byte prefix of the target, in the order of the delegations, each once where it was
/// first added. The listing sorts the set at its point of use.
core::OrderedTextSet conflict_resolvers(std::span<const core::Delegation> delegations, std::string_view target);
/// The same over the ledger's current delegations (ordered by key).
core::OrderedTextSet conflict_resolvers(const core::fsl::FslLog& ledger, std::string_view target);

/// The unadjudicated and pending-correction conflicts, ordered by conflict reference
/// with the root collation. A refine-conflict row whose `_key` is no text is an internal
/// fault.
std::vector<ConflictRecord> list_conflicts(const core::fsl::FslLog& ledger);
std::vector<ConflictRecord> list_conflicts(const core::KlRuntime& runtime);

/// The records, in order, whose resolvers hold the name exactly (byte for byte).
std::vector<ConflictRecord> conflicts_resolvable_by(std::vector<ConflictRecord> records, std::string_view name);

/// The conflict's standing resolution row (the current row under its resolution key when
/// that is a conflict-resolution row), or null.
core::fsl::SharedRow standing_conflict_resolution(const core::fsl::FslLog& ledger, std::string_view conflict_ref);

/// Whether a non-owner resolver may still decide the conflict as the ledger stands: its
/// correction is not marked done, and it is either undecided or its standing resolution
/// is the resolver's own and awaits its correction. A decision of the owner or of any
/// other actor is theirs, and a settled one (upheld) is off the list. The caller checks
/// this under the same lock as the write it guards, since the ledger may change in
/// between otherwise.
bool conflict_open_to(const core::fsl::FslLog& ledger, std::string_view conflict_ref, std::string_view resolver);

}  // namespace ovik_kl::d2
