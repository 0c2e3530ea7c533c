#pragma once
// What a surface keeps between two builds of its served view, so that a build after new
// rows does again only what they touch where that is the costly part: the entity claims
// in key order, the claims' records, and each commitment with the claims it was
// assembled from.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/commitments/commitment_groups.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/served/served_parts.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace ovik_kl::d2 {

struct ClaimRecordMemo;

class ProjectionMemo {
 public:
  ProjectionMemo();
  ~ProjectionMemo();
  ProjectionMemo(const ProjectionMemo&) = delete;
  ProjectionMemo& operator=(const ProjectionMemo&) = delete;

  /// Held by the build that uses the memo; a build that finds it held goes without.
  std::mutex& lock() { return lock_; }

  /// The table's rows by `_key` in UTF-16 order, as `surface_rows_by_key` gives them:
  /// only the keys the table took since the last call are sorted, then merged in. The
  /// table is one of the state's keyed members, which only ever take keys. Tasks of one
  /// build may ask at once for different tables.
  std::vector<core::fsl::SharedRow> rows_by_key(const SurfaceRows& table);
  /// Of `rows_by_key(table)` the rows `keep` holds for, in the same order. `keep` reads
  /// the row alone and is the same test at every call for the table: its answer is kept
  /// for each place and asked again only of a row that place did not hold before.
  std::vector<core::fsl::SharedRow> kept_rows_by_key(const SurfaceRows& table,
                                                     const std::function<bool(core::fsl::RowView)>& keep);
  /// The same in the root collation of the keys, stable, as the projection's
  /// `order_rows_by_key_collated` over the table's rows gives them.
  std::vector<core::fsl::SharedRow> rows_by_key_collated(const SurfaceRows& table);

  CommitmentMemo& commitments() { return commitments_; }
  /// The contacts projection of the build before, kept to fold in only rows new since.
  KeptContacts& contacts() { return contacts_; }
  ClaimRecordMemo& claim_records() { return *claim_records_; }

 private:
  /// One table's entries in one order, as places in its entries.
  struct KeyOrder {
    std::vector<std::uint32_t> places;
    /// For `kept_rows_by_key`, by place: the row `keep` was asked of, and its answer.
    /// The row is held here, so its address is never a later row's while it is compared.
    std::vector<core::fsl::SharedRow> asked;
    std::vector<unsigned char> kept;
  };
  KeyOrder& order_of(const SurfaceRows& table, bool collated);

  std::mutex lock_;
  std::mutex orders_lock_;
  std::unordered_map<const SurfaceRows*, KeyOrder> by_key_;
  std::unordered_map<const SurfaceRows*, KeyOrder> collated_;
  CommitmentMemo commitments_;
  KeptContacts contacts_;
  std::unique_ptr<ClaimRecordMemo> claim_records_;
};

/// The table's rows by `_key` in UTF-16 order, as `surface_rows_by_key` gives them, the
/// keys sorted in ranges side by side and merged: how a build without a memo orders a
/// table that grows with the ledger, such as the entity claims.
std::vector<core::fsl::SharedRow> rows_by_key_side_by_side(const SurfaceRows& table);

/// How one build of the served view runs.
struct ProjectionOptions {
  /// 0: one per CPU this process may run on.
  unsigned threads = 0;
  /// None: everything is built afresh.
  ProjectionMemo* memo = nullptr;
  /// What is built: the lists of the other parts are left empty.
  ServedParts parts = ServedParts::all();
  /// False: every prospect artifact's `raw_content` is left "", for a view that serves
  /// the mail texts from their rows or not at all.
  bool raw_texts = true;
};

}  // namespace ovik_kl::d2
