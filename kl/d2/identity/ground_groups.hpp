#pragma once
// Ground groups: the owner's Network contacts that appear together in mail, joined by
// the mails they share, stored as "ground-group" rows under stable ids. A group whose
// mail is still the same keeps its id; when one computed group takes in the mail of
// several stored groups, the stored group with the most mail keeps its id and the
// others are tombstoned with a pointer to it; a group that matches no stored group is
// named after its earliest mail. Everything is recomputed from the ledger on each call.
//
// Every order here is UTF-16 code-unit order and every sort is stable.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The most live groups one pass writes, when the caller sets no limit.
inline constexpr std::size_t kGroundGroupLimit = 24;
/// The most artifact refs one group carries, when the caller sets no cap.
inline constexpr std::size_t kGroundGroupRefCap = 40;

/// A Network contact's identity marker that no merge adopted, with the mails it was
/// seen in.
struct GroundMarker {
  std::string slug;
  /// The marker's label, or its slug when the row has none.
  std::string label;
  std::string entity_kind;
  /// Never empty.
  std::vector<std::string> refs;
  bool operator==(const GroundMarker&) const = default;
};

/// The markers linked by shared mail, both lists sorted, the refs cut to the cap.
struct ComputedGroundGroup {
  std::vector<std::string> marker_slugs;
  std::vector<std::string> artifact_refs;
  bool operator==(const ComputedGroundGroup&) const = default;
};

/// A stored group as its current row holds it.
struct GroundGroup {
  std::string id;
  std::vector<std::string> marker_slugs;
  std::vector<std::string> artifact_refs;
  std::optional<std::string> merged_into;
  bool tombstoned = false;
  bool operator==(const GroundGroup&) const = default;
};

/// A group to hold live under its id.
struct LiveGroundGroup {
  std::string id;
  std::vector<std::string> marker_slugs;
  std::vector<std::string> artifact_refs;
  bool operator==(const LiveGroundGroup&) const = default;
};

/// A stored group absorbed by the live group `merged_into`.
struct GroundTombstone {
  std::string id;
  std::string merged_into;
  bool operator==(const GroundTombstone&) const = default;
};

/// Live groups and tombstones, each sorted by id.
struct GroundGroupPlan {
  std::vector<LiveGroundGroup> groups;
  std::vector<GroundTombstone> tombstones;
  bool operator==(const GroundGroupPlan&) const = default;
};

/// The Network contacts' unmerged identity markers that carry refs, sorted by slug.
std::vector<GroundMarker> identity_markers_with_merges(const core::fsl::FslLog& log);

/// The markers of `markers` joined by shared refs (connected components), each group's
/// slugs and refs sorted and its refs cut to the first `cap`.
std::vector<ComputedGroundGroup> group_ground_markers(std::span<const GroundMarker> markers, std::size_t cap);

/// `group_ground_markers` over the ledger's marker view.
std::vector<ComputedGroundGroup> compute_marker_groups(const core::fsl::FslLog& log, std::size_t cap);

/// The stored groups with an id, sorted by id.
std::vector<GroundGroup> current_ground_groups(const core::fsl::FslLog& log);

/// "group-" + the mixed-case dash slug of the ref ("empty" for a group without refs).
std::string ground_group_id(std::string_view first_artifact_ref);

/// A stored group that shares mail with a computed group.
struct GroundOverlap {
  /// Its position in the stored groups searched.
  std::size_t position = 0;
  /// How many of its refs the computed group holds.
  std::size_t shared = 0;
  bool operator==(const GroundOverlap&) const = default;
};

/// The first stored group at or after `from` whose id is not taken and which holds at
/// least one of `refs`; a search resumes at the position after the last one found.
std::optional<GroundOverlap> next_ground_overlap(std::span<const GroundGroup> stored,
                                                 const core::OrderedTextSet& taken, const core::OrderedTextSet& refs,
                                                 std::size_t from);

/// The tombstones, in order, that point at one of the kept live groups.
std::vector<GroundTombstone> kept_ground_tombstones(std::vector<GroundTombstone> tombstones,
                                                    std::span<const LiveGroundGroup> kept);

/// Matches the computed groups against the stored live ones: a computed group takes
/// the id of the overlapping stored group with the most refs (the smallest id among
/// equals) and tombstones the other overlapping ones; without an overlap it gets a new
/// id. Stored groups that overlap nothing are left alone.
GroundGroupPlan fold_ground_groups(std::span<const GroundGroup> stored, std::vector<ComputedGroundGroup> computed);

/// The fold over the ledger with refs cut to `cap` (40 when absent), holding in id
/// order every live group whose stored row already says the same and the first `limit`
/// (24 when absent) that need a write, and only the tombstones pointing at a kept group.
GroundGroupPlan plan_ground_groups(const core::fsl::FslLog& log, std::optional<std::size_t> limit = std::nullopt,
                                   std::optional<std::size_t> cap = std::nullopt);

/// Writes each live group whose current row says otherwise, then every tombstone, as
/// derived "ground-group" rows under "d2:group:" + id with the given intent id. The
/// first write error is returned at once; rows written before it stay.
std::expected<void, core::GateError> ground_groups(core::KlRuntime& runtime, std::string_view intent_id,
                                                   std::span<const LiveGroundGroup> groups,
                                                   std::span<const GroundTombstone> tombstones);

/// The same with a whole plan.
std::expected<void, core::GateError> ground_groups(core::KlRuntime& runtime, std::string_view intent_id,
                                                   const GroundGroupPlan& plan);

}  // namespace ovik_kl::d2
