#pragma once
// Which mails each thread holds, kept up with the ledger as envelope rows are appended.
//
// A mail's thread is the thread key of its chosen envelope (`pick_envelope` over the
// envelope rows that name the mail), as `envelopes_by_thread` over
// `envelopes_by_artifact` files it. A reader that asks for one thread's mails once per
// batch must not rebuild every artifact's envelope each time: the index files each
// envelope row once, under its mail and under the thread it names, and a lookup picks
// the envelope of only the mails some row files under the thread.

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/ledger_follower.hpp"

namespace ovik_kl::d2 {

class ThreadIndex {
 public:
  /// The refs of the mails whose chosen envelope names the thread, in the order their
  /// first envelope row under the thread stands on the ledger.
  std::vector<std::string> thread_refs(std::string_view thread_key) const;

  /// Files the envelope rows of `rows` from position `from` on; answers the new position.
  std::size_t fold_rows(std::span<const core::fsl::SharedRow> rows, std::size_t from);

 private:
  // Artifact ref → its envelope rows of accepted versions, oldest first.
  core::TextMap<std::vector<core::fsl::SharedRow>> rows_by_ref_;
  // Thread key → the refs some envelope row files under it, each once.
  core::TextMap<core::OrderedTextSet> refs_by_thread_;
};

/// One index per ledger, caught up with the rows appended since it last looked; a
/// ledger whose rows were taken back, or another ledger, starts it afresh. Used under
/// the engine lock; its own lock only keeps a stray second caller safe.
class ThreadIndexCache {
 public:
  /// The caught-up index; valid until the next call.
  const ThreadIndex& current(const core::fsl::FslLog& log);

 private:
  LedgerFollower<ThreadIndex> follower_;
};

}  // namespace ovik_kl::d2
