#pragma once
// The work an earlier process left unfinished, found when a knowledge layer opens: mail
// never read, tracked projects whose mail was never searched, and subject records older
// than the last identity pass. It queues that work on the door so that it resumes
// without waiting for new mail, and reports how much there was. It changes no row.

#include <cstdint>

#include "kl/core/boot.hpp"
#include "kl/d2/intake/door_state.hpp"

namespace ovik_kl::d2 {

struct IngestBacklog {
  /// Mails on the ledger that the staged read has not read yet.
  std::uint64_t unread = 0;
  /// Tracked projects for which a backfill request was queued by this call: those the
  /// door did not seed and of which no backfill run ended without an error.
  std::uint64_t projects_queued = 0;
  /// The newest subject record is older than the newest identity pass.
  bool records_behind = false;
  bool operator==(const IngestBacklog&) const = default;
};

/// The caller holds the engine lock. Never fails; an empty ledger answers zeros. Called
/// twice it queues the same unsearched projects twice.
IngestBacklog ingest_backlog(const core::KlRuntime& runtime, IngestDoor& door);

}  // namespace ovik_kl::d2
