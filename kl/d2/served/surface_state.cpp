#include "kl/d2/served/surface_state.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <string_view>
#include <utility>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

constexpr SurfaceMember kMembers[] = {
    {"article", &SurfaceState::articles},
    {"authored-article", &SurfaceState::authored_articles},
    {"realm-membership", &SurfaceState::realm_memberships},
    {"authored-override", &SurfaceState::authored_overrides},
    {"meeting", &SurfaceState::meetings},
    {"note", &SurfaceState::notes},
    {"prospect", &SurfaceState::prospects},
    {"artifact", &SurfaceState::artifacts},
    {"identity-marker", &SurfaceState::identity_markers},
    {"identity-merge", &SurfaceState::identity_merges},
    {"identity-suggestion", &SurfaceState::identity_suggestions},
    {"entity-claim", &SurfaceState::entity_claims},
    {"claim-tension", &SurfaceState::claim_tensions},
    {"claim-supersession", &SurfaceState::claim_supersessions},
    {"subject-record", &SurfaceState::subject_records},
    {"subject-article", &SurfaceState::subject_articles},
    {"project-marker", &SurfaceState::project_markers},
    {"claim-project-link", &SurfaceState::claim_project_links},
    {"project-suggestion", &SurfaceState::project_suggestions},
    {"claim-project-verdict", &SurfaceState::claim_project_verdicts},
    {"project-backfill-run", &SurfaceState::project_backfill_runs},
    {"relatedness", &SurfaceState::relatedness},
    {"abstention", &SurfaceState::abstentions},
    {"commitment-closure", &SurfaceState::commitment_closures},
    {"commitment-due-date", &SurfaceState::commitment_due_dates},
    {"commitment-assignment", &SurfaceState::commitment_assignments},
    {"commitment-acceptance", &SurfaceState::commitment_acceptances},
    {"commitment-decline", &SurfaceState::commitment_declines},
    {"commitment-committer-assignment", &SurfaceState::commitment_committer_assignments},
};

static_assert(std::size(kMembers) == std::tuple_size_v<decltype(SurfaceState::changes)>);

/// A member and its place in `kMembers`.
struct SurfaceSlot {
  SurfaceRows SurfaceState::*rows;
  std::size_t place;
};

// One hash probe per row: the state is built from the whole ledger at every attach.
const core::TextMap<SurfaceSlot>& members_by_kind() {
  static const core::TextMap<SurfaceSlot> members = [] {
    core::TextMap<SurfaceSlot> map;
    for (std::size_t place = 0; place < std::size(kMembers); ++place) {
      map.emplace(std::string(kMembers[place].kind), SurfaceSlot{kMembers[place].rows, place});
    }
    return map;
  }();
  return members;
}

/// The member that keeps the row, or none for a row of another kind or version.
const SurfaceSlot* member_of_row(fsl::RowView row) {
  const std::string_view schema = fsl::row_schema(row);
  const std::uint64_t version = fsl::row_version(row);
  const auto found = members_by_kind().find(schema);
  if (found == members_by_kind().end()) return nullptr;
  const auto accepted = fsl::known_schema_versions(schema);
  if (std::find(accepted.begin(), accepted.end(), version) == accepted.end()) return nullptr;
  return &found->second;
}

/// `key` is the row's `_key` and `key_hash` the member table's `hash_of` it.
void apply_to_member(SurfaceState& state, const SurfaceSlot& member, const fsl::SharedRow& row, std::string_view key,
                     std::size_t key_hash) {
  if (member.rows == &SurfaceState::identity_merges) state.identity_merge_list.push_back(row);
  ++state.changes[member.place];
  // One probe: a new key goes last, an edit replaces the row where its key first stood.
  // The entry's key is a view of its row's own `_key`, so it follows the row.
  auto& entry = (state.*(member.rows)).entry_slot(key, key_hash);
  entry.first = key;
  entry.second = row;
}

constexpr std::uint8_t kStateNoMember = UINT8_MAX;

}  // namespace

std::span<const SurfaceMember> surface_state_members() { return kMembers; }

std::uint64_t surface_changes(const SurfaceState& state, SurfaceRows SurfaceState::*member) {
  for (std::size_t place = 0; place < std::size(kMembers); ++place) {
    if (kMembers[place].rows == member) return state.changes[place];
  }
  throw InternalFault("not a keyed member of the surface state");
}

void surface_kind_of_row(SurfaceState& state, const fsl::SharedRow& row) {
  if (const SurfaceSlot* member = member_of_row(*row)) {
    const std::string_view key = fsl::row_key(*row);
    apply_to_member(state, *member, row, key, SurfaceRows::hash_of(key));
  }
}

SurfaceState surface_state_of_rows(const std::vector<fsl::SharedRow>& rows) {
  // Each row's member, its key and the key's hash are worked out side by side; then the
  // members take their rows, each in ledger order, several members side by side: no two
  // share a table.
  std::vector<std::uint8_t> places(rows.size(), kStateNoMember);
  std::vector<std::string_view> keys(rows.size());
  std::vector<std::size_t> key_hashes(rows.size(), 0);
  for_ranges_side_by_side(rows.size(), 0, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (const SurfaceSlot* member = member_of_row(*rows[i])) {
        places[i] = static_cast<std::uint8_t>(member->place);
        keys[i] = fsl::row_key(*rows[i]);
        key_hashes[i] = SurfaceRows::hash_of(keys[i]);
      }
    }
  });
  std::array<std::size_t, std::size(kMembers)> rows_of_member{};
  for (const std::uint8_t place : places) {
    if (place != kStateNoMember) ++rows_of_member[place];
  }
  SurfaceState state;
  const std::size_t tasks = std::min<std::size_t>(std::size(kMembers), core::fsl::load_threads(0));
  core::fsl::run_side_by_side(tasks, [&](std::size_t task) {
    for (std::size_t place = task; place < std::size(kMembers); place += tasks) {
      const SurfaceSlot member{kMembers[place].rows, place};
      // At most one key a row: room for that many spares the table's growth.
      SurfaceRows& table = state.*member.rows;
      table.reserve(rows_of_member[place]);
      // The hashes are known, so the table's words and the rows a few places on are
      // asked for ahead: a large table's fill otherwise waits on memory at every row.
      constexpr std::size_t kAhead = 64;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (const std::size_t ahead = i + kAhead; ahead < rows.size() && places[ahead] == place) {
          table.prefetch(key_hashes[ahead]);
          __builtin_prefetch(rows[ahead].get());
        }
        if (places[i] == place) apply_to_member(state, member, rows[i], keys[i], key_hashes[i]);
      }
    }
  });
  return state;
}

}  // namespace ovik_kl::d2
