#pragma once
// The identity merge map that every reader of identities applies, and the readers
// beside it: merge groups, the owner's prospect handles and the owner's identity
// slugs. Rulings stand on the ledger as identity-merge rows and are never applied by
// rewriting rows; everything here is rebuilt from the ledger on each call (a ruling
// appended a moment ago is honoured by the next call) and nothing is written.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

/// The key prefix of identity-marker rows: "d2:identity:" followed by the slug.
inline constexpr std::string_view kIdentityKeyPrefix = "d2:identity:";

/// One group's members, sorted in UTF-16 order; shared by all of them.
using MergeGroup = std::shared_ptr<const std::vector<std::string>>;

/// Every slug a merge row names → its whole group (itself included); every member of a
/// group maps to the one shared list, so the map stays linear in the slugs.
using MergeGroups = core::OrderedTextMap<MergeGroup>;

/// An insertion-ordered set of canonical mail addresses.
using ProspectHandleSet = core::OrderedTextSet;

/// Whether an identity slug counts as an existing master (the ledger reader asks for a
/// "d2:identity:" row; the served projection asks its own marker table).
using MasterExists = std::function<bool(std::string_view master_slug)>;

/// The ledger's reading: a master exists when its "d2:identity:" key has rows in `index`.
MasterExists master_has_ledger_rows(const core::fsl::FslIndex& index);

/// The shared resolution core over identity-merge rows in ledger order: the newest row
/// per `_key`, unless `voided` is exactly true, with non-empty distinct synonym and
/// master whose master exists; later rows replace a synonym's master in place; chains
/// and cycles resolved by `vocab_fold_resolve`.
VocabFold resolve_identity_merge_rows(std::span<const core::fsl::SharedRow> merge_rows,
                                      const MasterExists& master_exists);

/// The shared union-find over identity-merge rows in ledger order: every row with
/// non-empty distinct slugs joins them, voided and replaced rulings included.
MergeGroups merge_groups_of_rows(std::span<const core::fsl::SharedRow> merge_rows);

/// The identity merge map of the ledger.
VocabFold load_identity_merges(const core::fsl::FslLog& log);

/// The identity merge map with the rows under `ruling_key` left out: the map a new
/// ruling under that key is checked against, since the new ruling replaces them.
VocabFold load_identity_merges_without(const core::fsl::FslLog& log, std::string_view ruling_key);

/// The merge groups of the ledger.
MergeGroups identity_merge_roots(const core::fsl::FslLog& log);

/// The canonical forms of the current prospects' handles (those that canonicalise).
ProspectHandleSet prospects_by_handle(const core::fsl::FslLog& log);

/// The canonical forms of the handles of the prospect rows given (those that canonicalise).
ProspectHandleSet prospect_handles_of_rows(std::span<const core::fsl::SharedRow> prospect_rows);

/// The owner's person identities after merging, sorted in UTF-16 order: masters of
/// identity markers that carry one of the owner's handles.
std::vector<std::string> identity_marker_records(const core::fsl::FslLog& log);

/// The current identity-marker row under a `_key`, or null.
using MarkerOfKey = std::function<const core::fsl::StoredRow*(std::string_view key)>;

/// `identity_marker_records` of rows handed in: the current prospect rows, the
/// identity-merge rows in ledger order, the current identity-marker rows (one per key)
/// and the marker under a key; `master_exists` is the ledger's reading (the master's
/// key has rows), asked only where a merge names a master. The answer does not depend
/// on the order of the prospect or marker rows.
std::vector<std::string> owner_person_slugs(std::span<const core::fsl::SharedRow> prospect_rows,
                                            std::span<const core::fsl::SharedRow> merge_rows,
                                            std::span<const core::fsl::SharedRow> marker_rows,
                                            const MarkerOfKey& marker_of_key, const MasterExists& master_exists);

}  // namespace ovik_kl::d2
