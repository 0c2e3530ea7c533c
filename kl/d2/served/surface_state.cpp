#include "kl/d2/served/surface_state.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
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

/// Where a key of a member stands among the ledger's rows: its first row and its last.
struct KeySpan {
  std::size_t first = SIZE_MAX;
  std::size_t last = 0;
};

/// A large member's entries in their order, each with its key's hash, to be filed in its
/// table at once (`assign_distinct`).
struct MemberEntries {
  std::vector<SurfaceRows::Entry> entries;
  std::vector<std::size_t> hashes;
};

/// Works out one large member's entries with several threads, as the one-row-at-a-time
/// fill leaves them. The member's keys are parted among the threads by their hash, so
/// each thread alone finds the first and the last row of its keys, walking a list of its
/// part's rows in ledger order (so it can ask for the rows ahead); each key's last row
/// is then marked at its first row's place, and the entries are written in ledger order
/// by ranges side by side, each where the ranges before it leave. The keys are distinct
/// by then, so the table's words are filled from the hashes without comparing a key.
MemberEntries member_entries_side_by_side(SurfaceState& state, const SurfaceSlot& member, std::size_t member_rows,
                                          const std::vector<fsl::SharedRow>& rows,
                                          const std::vector<std::uint8_t>& places,
                                          const std::vector<std::string_view>& keys,
                                          const std::vector<std::size_t>& key_hashes) {
  const auto place = static_cast<std::uint8_t>(member.place);
  if (member.rows == &SurfaceState::identity_merges) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (places[i] == place) state.identity_merge_list.push_back(rows[i]);
    }
  }
  state.changes[member.place] = member_rows;

  // A key's last row plus one at its first row's place; zero elsewhere.
  std::vector<std::uint32_t> last_at_first(rows.size(), 0);
  const std::size_t parts = core::fsl::load_threads(0);
  // The low half of the hash picks the part: the tables below file keys by the high half,
  // which a part must leave spread.
  auto part_of = [parts](std::size_t hash) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) * parts) >> 32;
  };
  // Each part's rows, in ledger order, one list after another.
  std::vector<std::size_t> part_starts(parts + 1, 0);
  std::vector<std::uint32_t> by_part(member_rows);
  spread_side_by_side(
      rows.size(), parts, 0,
      [&](std::size_t i) {
        return places[i] == place ? static_cast<std::uint32_t>(part_of(key_hashes[i])) : kNoBucket;
      },
      [&](const std::vector<std::size_t>& lengths) {
        for (std::size_t part = 0; part < parts; ++part) part_starts[part + 1] = part_starts[part] + lengths[part];
      },
      [&](std::size_t i, std::size_t part, std::size_t at) {
        by_part[part_starts[part] + at] = static_cast<std::uint32_t>(i);
      });

  core::fsl::run_side_by_side(parts, [&](std::size_t part) {
    const std::size_t first = part_starts[part];
    const std::size_t end = part_starts[part + 1];
    core::OrderedTextMap<KeySpan, std::string_view> spans;
    spans.reserve(end - first);
    constexpr std::size_t kAhead = 32;
    for (std::size_t n = first; n < end; ++n) {
      if (n + kAhead < end) {
        spans.prefetch(key_hashes[by_part[n + kAhead]]);
        __builtin_prefetch(keys[by_part[n + kAhead]].data());
      }
      const std::size_t i = by_part[n];
      KeySpan& span = spans.slot(keys[i], key_hashes[i]);
      if (span.first == SIZE_MAX) span.first = i;
      span.last = i;
    }
    for (const auto& [key, span] : spans.entries()) {
      last_at_first[span.first] = static_cast<std::uint32_t>(span.last + 1);
    }
  });

  std::vector<SurfaceRows::Entry> entries;
  std::vector<std::size_t> hashes;
  spread_side_by_side(
      rows.size(), 1, 0, [&](std::size_t i) { return last_at_first[i] != 0 ? 0 : kNoBucket; },
      [&](const std::vector<std::size_t>& lengths) {
        entries.resize(lengths[0]);
        hashes.resize(lengths[0]);
      },
      [&](std::size_t i, std::size_t, std::size_t at) {
        const std::size_t last = last_at_first[i] - 1;
        // The entry's key is a view of its row's own `_key`, as the one-row fill leaves it.
        entries[at] = {keys[last], rows[last]};
        hashes[at] = key_hashes[i];
      });
  return MemberEntries{std::move(entries), std::move(hashes)};
}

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

SurfaceState surface_state_of_rows(const std::vector<fsl::SharedRow>& rows, std::size_t split_from) {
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
  std::size_t kept_rows = 0;
  for (const std::size_t count : rows_of_member) kept_rows += count;
  // A member of more rows than a thread's share would keep its thread busy long after the
  // others end: its entries are worked out first, by all the threads. Its marks are one
  // word a row.
  std::array<std::optional<MemberEntries>, std::size(kMembers)> split;
  if (rows.size() < UINT32_MAX && tasks > 1) {
    for (std::size_t place = 0; place < std::size(kMembers); ++place) {
      const std::size_t count = rows_of_member[place];
      if (count == 0 || count < split_from || count * tasks <= kept_rows) continue;
      split[place] = member_entries_side_by_side(state, SurfaceSlot{kMembers[place].rows, place}, count, rows, places,
                                                 keys, key_hashes);
    }
  }
  core::fsl::run_side_by_side(tasks, [&](std::size_t task) {
    for (std::size_t place = task; place < std::size(kMembers); place += tasks) {
      const SurfaceSlot member{kMembers[place].rows, place};
      SurfaceRows& table = state.*member.rows;
      // Filing a split member's words is one thread's work, done beside the small members.
      if (split[place]) {
        table.assign_distinct(std::move(split[place]->entries), split[place]->hashes);
        continue;
      }
      // At most one key a row: room for that many spares the table's growth.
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
