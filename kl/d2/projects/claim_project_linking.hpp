#pragma once
// Filing a claim under a project. Every pass that links claims (the read, the ingest's
// link facts, the backfill passes and judges) goes through `apply_claim_project_link`,
// which decides on the fixed rank of evidence kinds whether the new link may stand:
// a claim belongs to several projects only while their links are equally strong; a
// stronger link displaces weaker ones, and a weaker one is refused where a stronger one
// stands. `retract_claim_project_link` is the one way a link row is retracted.
//
// Nothing is rolled back: the rows written before a failing write stay, and an index
// given by the caller keeps the changes made up to that point.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The code is the value: linked 0, refused 1 (an unlink by the owner, a declining
/// verdict, or an equal or stronger link to the same project), outranked 2 (a stronger
/// link to another project).
enum class LinkOutcome : std::uint8_t { linked = 0, refused = 1, outranked = 2 };

struct LinkDecision {
  LinkOutcome outcome = LinkOutcome::refused;
  /// For `linked`: copies of the weaker links to other projects that the new one displaces.
  std::vector<ClaimProjectLink> displaced;
};

/// The decision over the claim's current links, its unlinked projects and the projects
/// it was declined for.
LinkDecision link_outranks(const ClaimProjectLink& link, const std::vector<ClaimProjectLink>& current,
                           const core::OrderedTextSet& unlinked,
                           const core::OrderedTextMap<std::vector<std::string>>& declined);

/// "observed" for "authored/v1"; "inferred" for "read/v1" and every rule beginning with
/// "judge"; "derived" otherwise.
core::fsl::Epistemic link_rule_epistemic(std::string_view rule);

/// Appends one claim-project-link row (forced).
DerivedWrite write_claim_project_link(core::KlRuntime& runtime, std::string_view intent_id, std::string key,
                                      json::object payload);

/// Rewrites the newest row under the link's key as retracted with the reason; false when
/// the key has no row or its newest row is retracted already.
std::expected<bool, core::GateError> retract_claim_project_link(core::KlRuntime& runtime, std::string_view intent_id,
                                                                const ClaimProjectLink& link, std::string_view reason,
                                                                std::optional<std::string_view> retracted_by);

/// Links the claim to the project when the ranks allow it, keeps `index` current (one is
/// built for the call when none is given), turns the declining verdicts of the claim and
/// project into "superseded", and retracts the links it displaces with reason
/// "outranked". The new link's key, retraction and reason fields are ignored.
std::expected<LinkOutcome, core::GateError> apply_claim_project_link(core::KlRuntime& runtime,
                                                                     std::string_view intent_id,
                                                                     const ClaimProjectLink& link,
                                                                     ProjectLinkIndex* index, bool ignore_declined);

}  // namespace ovik_kl::d2
