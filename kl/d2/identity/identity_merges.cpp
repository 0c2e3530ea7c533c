/*
 * Turns identity-merge rows into two different views and uses the first to find the owner's own
 * identities. The merge map takes the newest row per key, drops voided rulings and those whose
 * master does not exist, and lets the vocabulary fold resolve the chains. The merge groups instead
 * join the slugs of all rows that name two distinct ones, replaced rulings included, so a group
 * can be wider than what the map currently merges. The functions taking a log fetch rows and hand
 * them to functions that work on rows alone, which lets other callers supply their own rows and
 * master test. No state is kept between calls.
 */
#include "kl/d2/identity/identity_merges.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

using core::fsl::SharedRow;

constexpr std::string_view kMergeSchema = "identity-merge";
constexpr std::string_view kMarkerSchema = "identity-marker";

struct SlugPair {
  std::string synonym;
  std::string master;
};

// A ruling's two slugs, or nothing when either is empty or they are equal.
std::optional<SlugPair> ruling_slugs(core::fsl::RowView row) {
  SlugPair pair{core::fsl::row_field_text(row, "synonym_slug"), core::fsl::row_field_text(row, "master_slug")};
  // Dropping equal slugs keeps self-adoptions out of both the merge map and the groups.
  if (pair.synonym.empty() || pair.master.empty() || pair.synonym == pair.master) return std::nullopt;
  return pair;
}

std::string identity_key(std::string_view slug) {
  std::string key(kIdentityKeyPrefix);
  key += slug;
  return key;
}

VocabFold resolve_ledger_merges(const core::fsl::FslLog& log, std::span<const SharedRow> rows) {
  return resolve_identity_merge_rows(rows, master_has_ledger_rows(log.index()));
}

}  // namespace

// The returned function holds the index by reference, so the index must outlive it.
MasterExists master_has_ledger_rows(const core::fsl::FslIndex& index) {
  // One key buffer for every master asked: a fold asks once a merge row.
  return [&index, key = std::string(kIdentityKeyPrefix)](std::string_view master) mutable {
    // Cuts the previous slug off and keeps the 12 characters of the prefix: "d2:identity:alice"
    // becomes "d2:identity:", ready for the next master.
    key.resize(kIdentityKeyPrefix.size());
    key += master;
    return !index.rows_for_key(key).empty();
  };
}

VocabFold resolve_identity_merge_rows(std::span<const SharedRow> merge_rows, const MasterExists& master_exists) {
  // The newest row per `_key`, each key standing where it first appeared. Text keys are
  // viewed inside the rows (which outlive the call); only other key values are
  // stringified into owned storage.
  std::deque<std::string> stringified_keys;
  std::unordered_map<std::string_view, std::size_t, core::TextHash, std::equal_to<>> slot_of_key;
  std::vector<const core::fsl::StoredRow*> latest;
  slot_of_key.reserve(merge_rows.size());
  latest.reserve(merge_rows.size());
  for (const SharedRow& row : merge_rows) {
    std::string_view key;
    auto field = row->find("_key");
    if (field != row->end() && field->value().is_string()) {
      key = field->value().get_string();
    } else {
      // A deque leaves its existing elements in place when it grows at the end, so views of
      // earlier keys stay valid. A vector could move its strings and leave the map's keys
      // dangling.
      key = stringified_keys.emplace_back(core::fsl::row_field_text(*row, "_key"));
    }
    auto [slot, fresh] = slot_of_key.try_emplace(key, latest.size());
    if (fresh) {
      latest.push_back(row.get());
    } else {
      // Only the row is replaced, not its position: rows k1, k2 and a newer k1 leave the newer k1
      // first and k2 second.
      latest[slot->second] = row.get();
    }
  }

  RawFoldMap pairs;
  for (const core::fsl::StoredRow* row : latest) {
    // Tested after the newest row per key is chosen. Skipping voided rows in the first loop would
    // let the older adoption under the same key come back to life.
    if (core::fsl::row_field_is_true(*row, "voided")) continue;
    auto pair = ruling_slugs(*row);
    if (!pair || !master_exists(pair->master)) continue;
    // The pair is moved from only after master_exists has read the master. When two keys name the
    // same synonym, the later put decides its master.
    pairs.put(std::move(pair->synonym), std::move(pair->master));
  }
  return vocab_fold_resolve(std::move(pairs));
}

MergeGroups merge_groups_of_rows(std::span<const SharedRow> merge_rows) {
  // Union-find: a synonym's tree is hung under the master's root. Pointing a walked
  // slug straight at its root changes no root, so the groups are those of the plain
  // walk; it only keeps long chains linear.
  core::TextMap<std::string> parent;
  std::vector<std::string> first_seen;  // the parent map's insertion order
  // Answers the slug itself when it has no parent entry, and adds nothing to the map. The first
  // loop finds the root; the second points each slug on the way straight at it. With a under b and
  // b under c, root_of(a) finds c, then sets a to c and leaves b at c.
  auto root_of = [&](const std::string& slug) {
    std::string current = slug;
    for (;;) {
      auto found = parent.find(current);
      if (found == parent.end() || found->second == current) break;
      current = found->second;
    }
    std::string walk = slug;
    while (walk != current) {
      auto found = parent.find(walk);
      if (found == parent.end()) break;
      walk = std::exchange(found->second, current);
    }
    return current;
  };
  auto ensure = [&](const std::string& slug) {
    // Each slug starts as its own root and is listed once, however many rows name it.
    if (parent.emplace(slug, slug).second) first_seen.push_back(slug);
  };
  for (const SharedRow& row : merge_rows) {
    auto pair = ruling_slugs(*row);
    if (!pair) continue;
    std::string synonym_root = root_of(pair->synonym);
    std::string master_root = root_of(pair->master);
    // The synonym is entered before the master, which fixes the order of first_seen and so the
    // order of the groups.
    ensure(pair->synonym);
    ensure(pair->master);
    // Roots are joined, not the slugs themselves, so whole trees merge. Rows a to b and then a to
    // c hang b under c, giving one group of a, b and c. Equal roots are already joined and need no
    // change.
    if (synonym_root != master_root) parent[synonym_root] = master_root;
  }

  // A group stands where its first member was first seen.
  core::TextMap<std::size_t> group_of_root;
  std::vector<std::vector<std::string>> groups;
  for (const std::string& slug : first_seen) {
    // The index offered is the one the next group would get; it is used only when the root is new,
    // and the empty group is then added to match it.
    auto [slot, fresh] = group_of_root.try_emplace(root_of(slug), groups.size());
    if (fresh) groups.emplace_back();
    groups[slot->second].push_back(slug);
  }

  MergeGroups result;
  for (auto& members : groups) {
    std::stable_sort(members.begin(), members.end(), js::js_less);
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(members));
    // The list is sorted before it is shared, because it is const from then on and every member's
    // entry points at the same one.
    for (const std::string& member : *shared) result.put(member, shared);
  }
  return result;
}

VocabFold load_identity_merges(const core::fsl::FslLog& log) {
  return resolve_ledger_merges(log, core::fsl::rows_of_schema(log, kMergeSchema));
}

VocabFold load_identity_merges_without(const core::fsl::FslLog& log, std::string_view ruling_key) {
  std::vector<SharedRow> rows = core::fsl::rows_of_schema(log, kMergeSchema);
  // Every row under the key goes, not just the newest; otherwise an older ruling of the same
  // synonym would become the newest and count again.
  std::erase_if(rows, [ruling_key](const SharedRow& row) { return core::fsl::row_key(*row) == ruling_key; });
  return resolve_ledger_merges(log, rows);
}

MergeGroups identity_merge_roots(const core::fsl::FslLog& log) {
  return merge_groups_of_rows(core::fsl::rows_of_schema(log, kMergeSchema));
}

ProspectHandleSet prospect_handles_of_rows(std::span<const SharedRow> prospect_rows) {
  ProspectHandleSet handles;
  for (const SharedRow& row : prospect_rows) {
    for (const std::string& handle : core::fsl::row_field_texts(*row, "handles")) {
      // Handles with no canonical form are skipped, and different spellings with one canonical
      // form become a single entry.
      if (auto address = canonical_address(handle)) handles.insert(std::move(*address));
    }
  }
  return handles;
}

ProspectHandleSet prospects_by_handle(const core::fsl::FslLog& log) {
  return prospect_handles_of_rows(core::fsl::current_rows_of_schema(log.index(), "prospect"));
}

std::vector<std::string> identity_marker_records(const core::fsl::FslLog& log) {
  core::OrderedTextMap<SharedRow> markers;
  for (const SharedRow& row : core::fsl::rows_of_schema(log, kMarkerSchema)) {
    auto key = row->find("_key");
    if (key == row->end() || !key->value().is_string()) {
      throw InternalFault("an identity-marker row's _key is text (the row shape check guarantees it)");
    }
    // A later row under the same key replaces the earlier one, so one marker row per key is left.
    markers.put(std::string(key->value().get_string()), row);
  }
  std::vector<SharedRow> current;
  current.reserve(markers.size());
  for (const auto& [key, row] : markers.entries()) current.push_back(row);
  return owner_person_slugs(
      core::fsl::current_rows_of_schema(log.index(), "prospect"), core::fsl::rows_of_schema(log, kMergeSchema),
      current,
      [&markers](std::string_view key) -> const core::fsl::StoredRow* {
        // The pointer stays valid because markers holds the rows until owner_person_slugs has
        // returned.
        const SharedRow* row = markers.find(key);
        return row != nullptr ? row->get() : nullptr;
      },
      master_has_ledger_rows(log.index()));
}

std::vector<std::string> owner_person_slugs(std::span<const SharedRow> prospect_rows,
                                            std::span<const SharedRow> merge_rows,
                                            std::span<const SharedRow> marker_rows, const MarkerOfKey& marker_of_key,
                                            const MasterExists& master_exists) {
  const ProspectHandleSet owner_handles = prospect_handles_of_rows(prospect_rows);
  // With no owner handle no marker can match, so the merge map is not built.
  if (owner_handles.empty()) return {};
  const VocabFold merges = resolve_identity_merge_rows(merge_rows, master_exists);

  core::OrderedTextMap<bool> owners;
  for (const SharedRow& row : marker_rows) {
    std::string slug = core::fsl::row_field_text(*row, "slug");
    if (slug.empty()) continue;
    bool carries_owner_handle = false;
    for (const std::string& handle : core::fsl::row_field_texts(*row, "handles")) {
      auto address = canonical_address(handle);
      if (address && owner_handles.contains(*address)) {
        carries_owner_handle = true;
        break;
      }
    }
    if (!carries_owner_handle) continue;
    // The handle may sit on the synonym while the answer names the master. If marker al carries
    // the handle and is merged into alice, alice's row is fetched and must be a "person"; the kind
    // on al is not read.
    std::string master = vocab_canonical(merges, slug);
    const core::fsl::StoredRow* master_row = marker_of_key(identity_key(master));
    // A master can have rows under its key, enough for the merge map, and still have no marker
    // row. It is then left out.
    if (master_row == nullptr) continue;
    auto kind = master_row->find("entity_kind");
    if (kind != master_row->end() && kind->value().is_string() && kind->value().get_string() == "person") {
      // Several markers may resolve to one master; keying by the master lists it once.
      owners.put(std::move(master), true);
    }
  }

  std::vector<std::string> slugs = first_texts(owners.entries());
  // Sorting makes the result independent of the order in which markers were visited.
  std::stable_sort(slugs.begin(), slugs.end(), js::js_less);
  return slugs;
}

}  // namespace ovik_kl::d2
