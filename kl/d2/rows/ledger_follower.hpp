#pragma once
// An index kept up with one ledger: each time it is asked for, it files only the rows
// appended since it last looked. A ledger whose rows were taken back since, or another
// ledger, starts it afresh.

#include <cstddef>
#include <mutex>

#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"

namespace ovik_kl::d2 {

template <class Index>
class LedgerFollower {
 public:
  /// Under the follower's own lock (which only keeps a stray second caller safe):
  /// `fold(index, rows, from)` files the log's rows from `from` on and answers the new
  /// position. The index is valid until the next call.
  template <class Fold>
  Index& current(const core::fsl::FslLog& log, Fold&& fold) {
    std::lock_guard lock(mutex_);
    const auto& rows = log.rows();
    const bool same_ledger =
        log_ == &log && rows.size() >= rows_seen_ && (rows_seen_ == 0 || rows[rows_seen_ - 1] == last_row_);
    if (!same_ledger) {
      index_ = Index();
      rows_seen_ = 0;
    }
    rows_seen_ = fold(index_, rows, rows_seen_);
    last_row_ = rows_seen_ == 0 ? nullptr : rows[rows_seen_ - 1];
    log_ = &log;
    return index_;
  }

 private:
  std::mutex mutex_;
  const core::fsl::FslLog* log_ = nullptr;
  core::fsl::SharedRow last_row_;
  std::size_t rows_seen_ = 0;
  Index index_;
};

}  // namespace ovik_kl::d2
