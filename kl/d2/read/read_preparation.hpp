#pragma once
// What the staged read makes sure of before any model stage reads mail, and how it cuts
// the pending mail into batches.
//
// The preparation registers the row kinds the stages write, gives every ingested mail
// its artifact-addresses and artifact-triage rows (the ingest door usually wrote them
// already; a mail that has them keeps them), releases the recognition notices that an
// earlier read left pending under "d2-identity-claims-pending-…", and keeps the
// "network:owner" notice true: it stands exactly while there is mail but no owner
// address on file. What must hold:
// - The whole preparation runs under one hold of the engine lock, so nothing else writes
//   between the registrations, the per-mail rows and the notice.
// - The first failed write ends it with that error; rows written before it stay, and the
//   read does not start.
//
// A thread batch holds one to four mails of one thread, in send order; batches never
// mix threads, and a mail without a thread key is a thread of its own.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/held_text.hpp"
#include "kl/d2/intake/prospects.hpp"
#include "kl/d2/read/read_state.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}
namespace ovik_kl::engine {
class EngineLock;
}
namespace ovik_kl::ai {
struct WorkerConfig;
}

namespace ovik_kl::d2 {

/// The subject of the standing notice that no owner address is on file.
inline constexpr std::string_view kOwnerNoticeSubject = "network:owner";
/// Its detail: the sentence the owner reads.
inline constexpr std::string_view kOwnerNoticeDetail =
    "no owner address is on file, so no thread reads as answered and the Network stays empty; send the "
    "mailbox addresses as `handles[]` on ingest, or put a contact in with `join-network`";
/// The intent id of the notice and of every read call.
inline constexpr std::string_view kRecognitionIntent = "d2-s3-recognition-0001";
/// Notices left under intent ids with this prefix are released by every preparation.
inline constexpr std::string_view kIdentityClaimsPendingPrefix = "d2-identity-claims-pending-";
inline constexpr std::string_view kIdentityClaimsReleasedIntent = "d2-identity-claims-released";
/// The most mails one batch (one model call) reads.
inline constexpr std::size_t kThreadBatchSize = 4;

/// One ingested mail as the read sees it; every text is the row field's ECMAScript
/// String() ("" when absent or null).
struct ArtifactRecord {
  /// The artifact row's `_key`.
  std::string key;
  /// The container prospect the mail was ingested into.
  std::string prospect_ref;
  /// The whole mail text as ingested.
  HeldText raw_content;

  bool operator==(const ArtifactRecord&) const = default;
};

/// One to four mails of one thread, in send order.
using ThreadBatch = std::vector<ArtifactRecord>;

/// What the preparation hands the read driver.
struct ReadPreparation {
  std::vector<ProspectRecord> prospects;
  std::vector<ArtifactRecord> artifacts;

  bool operator==(const ReadPreparation&) const = default;
};

/// One record per artifact key, from the key's newest row, keys in the order they first
/// occur on the ledger.
std::vector<ArtifactRecord> artifact_rows(const core::fsl::FslLog& log);

/// Retracts, under "d2-identity-claims-released", the open recognition abstentions of
/// every subject that an open abstention written under a "d2-identity-claims-pending-"
/// intent names (each subject once, in UTF-16 order): the number retracted, or the first
/// error. The caller holds the engine lock.
std::expected<std::size_t, core::GateError> release_identity_claims_abstentions(core::KlRuntime& runtime);

/// The preparation on a runtime whose engine lock the caller holds: the current
/// prospects and artifacts, or the first error met.
std::expected<ReadPreparation, core::GateError> prepare_read_mail(core::KlRuntime& runtime,
                                                                  std::string_view worker_provider);

/// The preparation under one hold of the engine lock, for the worker's provider.
std::expected<ReadPreparation, core::GateError> engine_locked_read_prepare_mail(engine::EngineLock& engine,
                                                                                const ai::WorkerConfig& worker);

/// The mails cut into thread batches: grouped by their envelope's `thread_key` (a mail
/// without one alone), each group sorted by `sent_at` text then key, groups by their
/// first mail the same way, then each group cut into runs of four. Never fails. The
/// caller holds the engine lock.
std::vector<ThreadBatch> thread_batches(const core::fsl::FslIndex& index, std::span<const ArtifactRecord> artifacts);
std::vector<ThreadBatch> thread_batches(const core::fsl::FslIndex& index,
                                        std::span<const std::reference_wrapper<const ArtifactRecord>> artifacts);

/// Makes the read's batch record of one thread batch; called under the engine lock.
using ReadBatchMaker = std::function<ReadBatch(const core::KlRuntime& runtime, const ThreadBatch& mails)>;

/// Under one hold of the engine lock: the thread batches of the mails, each made into a
/// read batch by `make_batch`, in batch order.
std::vector<ReadBatch> engine_locked_thread_batches(
    engine::EngineLock& engine, std::span<const std::reference_wrapper<const ArtifactRecord>> artifacts,
    const ReadBatchMaker& make_batch);

}  // namespace ovik_kl::d2
