#pragma once
// The surface state: for every row kind the served projection reads, the newest row
// under each `_key`, with the keys in the order they first appeared on the ledger; plus
// every identity-merge row in append order. It is built from the whole ledger when the
// surface attaches and then follows every append, so the projection never scans the
// ledger. Rows are shared with the ledger, never copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// `_key` → the newest row under it, keys in the order of their first row. Each key is
/// a view of the `_key` of the row it maps to: the state copies no key.
using SurfaceRows = core::OrderedTextMap<core::fsl::SharedRow, std::string_view>;

struct SurfaceState {
  SurfaceRows articles;                          // "article"
  SurfaceRows authored_articles;                 // "authored-article"
  SurfaceRows realm_memberships;                 // "realm-membership"
  SurfaceRows authored_overrides;                // "authored-override"
  SurfaceRows meetings;                          // "meeting"
  SurfaceRows notes;                             // "note"
  SurfaceRows prospects;                         // "prospect"
  SurfaceRows artifacts;                         // "artifact"
  SurfaceRows identity_markers;                  // "identity-marker"
  SurfaceRows identity_merges;                   // "identity-merge"
  std::vector<core::fsl::SharedRow> identity_merge_list;  // every "identity-merge" row, append order
  SurfaceRows identity_suggestions;              // "identity-suggestion"
  SurfaceRows entity_claims;                     // "entity-claim"
  SurfaceRows claim_tensions;                    // "claim-tension"
  SurfaceRows claim_supersessions;               // "claim-supersession"
  SurfaceRows subject_records;                   // "subject-record"
  SurfaceRows subject_articles;                  // "subject-article"
  SurfaceRows project_markers;                   // "project-marker"
  SurfaceRows claim_project_links;               // "claim-project-link"
  SurfaceRows project_suggestions;               // "project-suggestion"
  SurfaceRows claim_project_verdicts;            // "claim-project-verdict"
  SurfaceRows project_backfill_runs;             // "project-backfill-run"
  SurfaceRows relatedness;                       // "relatedness"
  SurfaceRows abstentions;                       // "abstention"
  SurfaceRows commitment_closures;               // "commitment-closure"
  SurfaceRows commitment_due_dates;              // "commitment-due-date"
  SurfaceRows commitment_assignments;            // "commitment-assignment"
  SurfaceRows commitment_acceptances;            // "commitment-acceptance"
  SurfaceRows commitment_declines;               // "commitment-decline"
  SurfaceRows commitment_committer_assignments;  // "commitment-committer-assignment"

  /// For each keyed member, in `surface_state_members()` order, how many rows it has
  /// taken: a build that kept what it made of a member knows it unchanged while the
  /// count is.
  std::array<std::uint64_t, 29> changes{};
};

/// One keyed member of the state and the row kind it keeps.
struct SurfaceMember {
  std::string_view kind;
  SurfaceRows SurfaceState::*rows;
};

/// The keyed members in the state's order (the identity-merge list is not among them).
std::span<const SurfaceMember> surface_state_members();

/// How many rows the member has taken (see `SurfaceState::changes`).
std::uint64_t surface_changes(const SurfaceState& state, SurfaceRows SurfaceState::*member);

/// Applies one ledger row to the state: a row of a kept kind, at a version the readers
/// accept, replaces the row under its key (the key keeps its place); an identity-merge
/// row is also appended to the merge list. Rows of other kinds or versions are ignored.
/// The row has passed the write gate: a non-text `_schema` or `_key` or a non-integer
/// `_version` is an internal fault.
void surface_kind_of_row(SurfaceState& state, const core::fsl::SharedRow& row);

/// Below this many rows a member's table is filled by one thread.
inline constexpr std::size_t kSurfaceSplitRows = std::size_t{1} << 16;

/// The state of the rows, applied oldest first. A member with at least `split_from` rows,
/// and more than one thread's share of them all, is filled by several threads at once, to
/// the same table.
SurfaceState surface_state_of_rows(const std::vector<core::fsl::SharedRow>& rows,
                                   std::size_t split_from = kSurfaceSplitRows);

}  // namespace ovik_kl::d2
