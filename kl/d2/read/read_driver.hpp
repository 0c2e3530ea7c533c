#pragma once
// The top of the staged mail read. `start_read` prepares the mail, drives the read and
// closes it with the identity pass; `read_driver` chooses the unread mail, walks the
// prospects one after another, cuts each prospect's unread mail into batches and runs
// the three model stages (identity, claims, joins) over them through the read pipeline.
// Role repair runs before the first stage; the markers the read collected are minted
// after the last prospect.
//
// The services the driver calls (preparation, the identity fold, role repair, the
// shared views, batching, the stage builds, calls and applies, minting, the identity
// pass) reach it through `ReadOperations`, a table the program fills with the real
// services and tests fill with fakes. What is the driver's own is the order of the
// steps, the per-prospect loop and what it hands on.
//
// What must hold:
// - The first error of any step ends the read; the rows written before it stay, but no
//   mail is stamped as read, so the next read takes the same mail again. That read
//   builds the same prompts and takes the answers the first one recorded from the ledger
//   (`RecordedAnswers`): after a kill or a stop only the batches never answered cost a
//   model call, and the read ends as one that was never cut off.
// - A mail whose stage call failed after all its attempts is reported to the identity
//   pass as failed, so it is not stamped as read and stays pending for the next read.
// - Lock order: the engine lock (taken only inside the engine-locked services and the
//   pipeline's lock handle), then the read's mutex. No lock is held across a wait.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/intake/prospects.hpp"
#include "kl/d2/read/batching.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/read/read_outcome.hpp"
#include "kl/d2/read/read_pipeline.hpp"
#include "kl/d2/read/read_state.hpp"
#include "kl/d2/read/recorded_answers.hpp"
#include "kl/d2/text/known_slugs.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

struct ClaimsReadContext;

/// Role repair's name lookup: the known slug a name resolves to, together with the slug
/// role repair writes for that marker, or none.
using RoleRepairLookup = std::function<std::optional<std::pair<std::string, std::string>>(std::string_view name)>;

/// The lookup the driver lends role repair over the fold's index: a name resolves as the
/// claims apply resolves it (`known_slug_for` over the live markers, each label naming
/// its marker too); a slug the index holds answers (that slug, its slug after the
/// index's merges), anything else none.
RoleRepairLookup role_repair_lookup(const MarkerIndex& index);

/// The state of one read, built once after role repair and shared by the driver and
/// every stage. `state`'s mutex guards `state`'s counters and every field below it that
/// is not marked read-only.
struct ReadContext {
  ReadContext() = default;
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  ReadState state;
  /// The fold's starting state; `start.index` is the read's marker index, which the
  /// stages extend as they apply.
  ReadStart start;
  /// Organisation alias to the slug of its marker, for the claims stage.
  core::OrderedTextMap<std::string> org_alias_map;
  /// The refs of the mails this read leaves unread: a stage call of their batch failed
  /// after all its attempts, or their batch abstained. The identity pass does not stamp
  /// them, so they stay pending until a later read gets through them or their identity
  /// abstention's retry counter settles.
  core::OrderedTextSet unread_refs;
  /// Commitment claim key to the intent id it was written under; the identity finish
  /// records their extraction.
  core::OrderedTextMap<std::string> written_commitments;
  /// (project slug, alias) for every project alias the claims applies added, in the
  /// order added: the backfill searches the read asks for.
  std::vector<std::pair<std::string, std::string>> aliases_added;
  /// Built by the claims stage on first need, under the engine lock, then kept.
  std::shared_ptr<const ClaimsReadContext> claims_context;

  /// Read-only once the set-up is done: artifact ref to its header addresses.
  AddressesByArtifact address_rows;
  /// Read-only once the set-up is done: the mails this read reads (`pending_read_mails`).
  /// What the ledger holds about them comes from an earlier read that did not finish;
  /// the claims context leaves it out, so its cards are those that read showed.
  core::OrderedTextSet reading;
  /// The answers recorded before the read began; the stage calls take theirs from it.
  std::shared_ptr<RecordedAnswers> recorded;

  /// The detailed ledger-write error a stage left; has a lock of its own.
  StageErrorSlot error_slot;
};

/// Everything the stages of one prospect work with; it lives for that prospect.
struct ProspectRead {
  std::shared_ptr<ReadContext> read;
  std::shared_ptr<engine::EngineLock> engine;
  ai::WorkerConfig worker;
  ReadProgress progress;
  ProspectRecord prospect;
  /// The first live marker that shares a handle with the prospect.
  std::optional<MarkerRecord> owner;
  /// The live markers at the prospect's start: the identity build's candidates.
  std::vector<MarkerRecord> known_markers;
  /// The tracked projects, as the claims prompt lists them.
  std::vector<KnownProject> projects;
  /// The prospect's batches, indexed as the pipeline indexes them.
  std::vector<ReadBatch> batches;
  /// When the prospect's stages began; the applies print the seconds since.
  std::chrono::steady_clock::time_point started{};

  std::size_t batch_count() const { return batches.size(); }
};

/// The three parts of one stage, each made for one prospect.
struct StageFactory {
  std::function<PipelineStage::Build(std::shared_ptr<ProspectRead>)> build;
  std::function<PipelineStage::Call(std::shared_ptr<ProspectRead>)> call;
  std::function<PipelineStage::Apply(std::shared_ptr<ProspectRead>)> apply;
};

/// What the driver hands to the identity pass.
struct ReadDriverOutcome {
  std::shared_ptr<ReadContext> read;
  /// What the identity finish gave.
  IdentityFinish minted;
  /// The unread refs of every prospect the read walked, in the order read.
  std::vector<std::string> covered_refs;
};

/// The covered refs the identity pass may stamp as read: those the read did not leave
/// unread (`ReadContext::unread_refs`), in covered order.
std::vector<std::string> refs_to_stamp(const ReadDriverOutcome& outcome);

/// With the read's mutex held: a stage call of the batch failed after all its attempts.
/// Counts the failed call, keeps the batch's refs unread and keeps the prospect's
/// identity abstentions open. The driver calls it for every call that ends in a failure
/// text; an apply calls it only for a failure it finds inside an answer.
void note_failed_call(ReadContext& read, const ReadBatch& batch);

/// A failed read: a ledger write error (of a service, or the one a stage left in the
/// error slot), or an engine fault carrying the pipeline's message.
struct ReadError {
  std::variant<core::GateError, engine::EngineError> error;

  std::string display() const;
};

template <class T>
using ReadResult = std::expected<T, core::GateError>;

/// The services of the staged read. Engine-locked services take the engine lock
/// themselves and release it before they return.
struct ReadOperations {
  std::function<ReadResult<ReadPreparation>(engine::EngineLock&, const ai::WorkerConfig&)> read_prepare_mail;
  std::function<ReadResult<ReadStart>(engine::EngineLock&, const ai::WorkerConfig&, const std::vector<ProspectRecord>&,
                                      const std::vector<ArtifactRecord>&)>
      engine_locked_identity_fold;
  /// Awaited; it must return the task of a free coroutine function (see `PipelineStage`).
  std::function<boost::asio::awaitable<ReadResult<void>>(std::shared_ptr<engine::EngineLock>, ai::WorkerConfig,
                                                         const ReadStart&, RoleRepairLookup)>
      role_repair;
  std::function<AddressesByArtifact(engine::EngineLock&)> read_address_rows;
  /// The refs of the given artifacts still to be read. Defaults to the ledger's answer.
  std::function<core::OrderedTextSet(engine::EngineLock&, const std::vector<ArtifactRecord>&)> pending_read_mails;
  /// One prospect's unread mails, in ref order, cut into batches.
  std::function<std::vector<ReadBatch>(engine::EngineLock&,
                                       const std::vector<std::reference_wrapper<const ArtifactRecord>>&)>
      read_batches;
  std::function<ReadResult<void>(engine::EngineLock&, ReadContext&, std::vector<ReadBatch>&, const ai::WorkerConfig&)>
      engine_locked_header_marker;
  /// With the read's mutex held: the live markers, sorted by slug in UTF-16 order.
  /// Defaults to the index's live markers.
  std::function<std::vector<MarkerRecord>(const ReadStart&)> identity_records;
  /// Defaults to the first record that shares a handle with the prospect.
  std::function<std::optional<MarkerRecord>(const ProspectRecord&, const std::vector<MarkerRecord>&)>
      find_marker_by_handle;
  /// With the read's mutex held: the tracked projects the claims prompt lists.
  std::function<std::vector<KnownProject>(engine::EngineLock&, const ReadStart&)> known_projects;
  StageFactory identity_stage;
  StageFactory claims_stage;
  StageFactory joins_stage;
  /// Retracts the prospect's open identity abstentions: `intent_id` "d2-identity-" +
  /// `slug_keep_case` of its key, `subject` "identity:" + its key.
  std::function<ReadResult<void>(engine::EngineLock&, const ProspectRecord&, std::string_view intent_id,
                                 std::string_view subject)>
      engine_locked_identity_key;
  /// The identity finish over the read's index: mints, writes the pending merges and
  /// suggestions, records the written commitments' extraction.
  std::function<std::expected<IdentityFinish, ReadError>(engine::EngineLock&, const ai::WorkerConfig&, ReadContext&)>
      engine_locked_mint_markers;
  std::function<ReadResult<ReadOutcome>(engine::EngineLock&, const ai::WorkerConfig&, const ReadDriverOutcome&)>
      read_identity_pass;

  ReadOperations();
};

/// Under the engine lock: the refs of the given artifacts that the ledger's list of owed
/// mail holds (`unread_mails`: not bulk, not passed at the read's version, identity
/// abstention not settled), sorted in UTF-16 order.
core::OrderedTextSet ledger_pending_read_mails(engine::EngineLock& engine, const std::vector<ArtifactRecord>& artifacts);

/// Organisation alias to marker slug: every alias label of each organisation marker maps
/// to the slug its marker folds to, when the index holds that marker.
core::OrderedTextMap<std::string> org_alias_map(const MarkerIndex& index);

/// The first record one of whose handles is among the prospect's.
std::optional<MarkerRecord> first_marker_by_handle(const ProspectRecord& prospect,
                                                   const std::vector<MarkerRecord>& records);

/// The read: set-up, the prospects one after another, minting.
boost::asio::awaitable<std::expected<ReadDriverOutcome, ReadError>> read_driver(
    std::shared_ptr<const ReadOperations> operations, std::shared_ptr<engine::EngineLock> engine,
    ai::WorkerConfig worker, std::vector<ProspectRecord> prospects, std::vector<ArtifactRecord> artifacts,
    ReadProgress progress);

/// Prepare, drive, close with the identity pass; the error's text otherwise.
boost::asio::awaitable<std::expected<ReadOutcome, std::string>> start_read(
    std::shared_ptr<const ReadOperations> operations, std::shared_ptr<engine::EngineLock> engine,
    ai::WorkerConfig worker, ReadProgress progress);

/// `start_read` over the given services, in the form the follow-up pass calls.
StartReadOperation start_read_operation(std::shared_ptr<const ReadOperations> operations);

}  // namespace ovik_kl::d2
