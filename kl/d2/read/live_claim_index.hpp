#pragma once
// The live entity claims of the ledger, kept up with it as rows are appended, and found
// by the mail they cite, by their subject as stated and by their commitment group.
//
// The claims are those `live_entity_claims` lists, at the same positions: the newest row
// of each key over the accepted versions, where the key's first row stood; a key whose
// newest row is retracted keeps its position without a row. A reader that asks once per
// read batch pays for the rows appended since it last asked, not for the ledger.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/ledger_follower.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

class LiveClaimIndex {
 public:
  struct Entry {
    /// None while the key's newest row is retracted.
    core::fsl::SharedRow row;
    std::string key;
    std::string cited_ref;
    std::string subject_slug;
    std::string predicate;
    /// The commitment group the claim folds into under the merges last grouped by: a
    /// "commits-to" or "due" claim whose subject has a master; none for the others.
    std::optional<std::string> group;
  };

  const std::vector<Entry>& entries() const { return entries_; }

  /// The positions of the claims whose row cites `ref` now, ascending.
  std::vector<std::size_t> citing(std::string_view ref) const;
  /// The positions of the claims whose row names `subject_slug` (as stated) now, ascending.
  std::vector<std::size_t> about(std::string_view subject_slug) const;
  /// The positions of the claims of the group under the merges last grouped by, ascending.
  std::vector<std::size_t> in_group(std::string_view group) const;
  /// A stamp that changes whenever what `about(subject_slug)` gives, or one of those
  /// claims' row or group, may have changed. No two indexes (also one started afresh)
  /// give the same stamp.
  std::uint64_t subject_stamp(std::string_view subject_slug) const;

  LiveClaimIndex();

  /// Files the entity-claim rows of `rows` from position `from` on; answers the new
  /// position.
  std::size_t fold_rows(std::span<const core::fsl::SharedRow> rows, std::size_t from);

  /// Works out the group of every claim filed since the last call, or of every claim
  /// when the merges changed.
  void group_by(const VocabFold& merges);

 private:
  std::vector<std::size_t> current(const core::TextMap<std::vector<std::size_t>>& lists, std::string_view text,
                                   std::string Entry::*field) const;

  std::vector<Entry> entries_;
  core::TextMap<std::size_t> position_;
  // Every position a row was filed at, in filing order; lists may hold stale positions,
  // which the lookups check against the entry as it stands.
  core::TextMap<std::vector<std::size_t>> by_cited_;
  core::TextMap<std::vector<std::size_t>> by_subject_;
  std::vector<std::size_t> filed_;
  std::size_t grouped_ = 0;
  std::optional<VocabFold> grouped_merges_;
  core::TextMap<std::vector<std::size_t>> by_group_;
  // The stamp of the last filing of each subject's claims, and of the last regrouping
  // of every claim; stamps come from one counter of the process.
  core::TextMap<std::uint64_t> subject_stamps_;
  std::uint64_t regrouped_stamp_;
};

/// One index per ledger, caught up with the rows appended since it last looked and
/// grouped under the merges given; a ledger whose rows were taken back, or another
/// ledger, starts it afresh.
class LiveClaimIndexCache {
 public:
  /// The caught-up index; valid until the next call.
  const LiveClaimIndex& current(const core::fsl::FslLog& log, const VocabFold& merges);

 private:
  LedgerFollower<LiveClaimIndex> follower_;
};

}  // namespace ovik_kl::d2
