#pragma once
// The starting state of one prospect's read, and the identity finish at its end.
//
// Before the stages run, `identity_marker_fold` loads every identity marker of the
// ledger into a marker index, lets the standing merges' masters take in their synonyms,
// gathers the texts quotes are grounded in, the address evidence of the mails (and
// repairs identities that a shared routing address joined), the project words too weak
// to point at a project and the commitments by mail; then it seeds the owner's
// markers, mints what changed and merges what the fold rules join. The identity finish
// mints again and turns the read's pending merges and suggestions into rows.
//
// Both run under the engine lock; every row they write stays on the ledger even when a
// later step fails, and the first failed write ends the step with its error.
//
// A read that takes up one that was cut off after its stages began does not load the
// marker rows that read wrote from then on (`unfinished_read_stages`): it starts from the
// markers the cut-off read started from, so that it builds the prompts whose answers
// are on the ledger, and its mint does not write such a row again where it comes to the
// same marker at the same step (`MarkerIndex::cut_read_from`).

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/address_evidence.hpp"
#include "kl/d2/identity/address_repair.hpp"
#include "kl/d2/identity/header_markers.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/intake/prospects.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/read_preparation.hpp"
#include "kl/d2/text/known_slugs.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

/// The read's starting state for one prospect.
struct ReadStart {
  /// Mail ref -> the id of the (last) commitment resting on it.
  core::OrderedTextMap<std::string> commitments_by_mail;
  /// Ref -> the text quotes citing it are grounded in: each artifact's raw content, then
  /// each prospect's prospect text (which replaces an artifact's under the same key).
  MarkerSourceTexts source_texts;
  /// The artifacts triage marked bulk.
  core::OrderedTextSet bulk_mails;
  /// Artifact key -> the text the read shows, for every artifact that is not bulk.
  core::OrderedTextMap<std::string> mail_texts;
  /// Unmerged projects whose status is tracked or proposed, in the records' order.
  ProjectRecords current_projects;
  core::OrderedTextSet weak_project_words;
  IdentityAddressEvidence address_evidence;
  /// What the address repair touched (empty when it had nothing to do).
  AddressRepair address_repair;
  MarkerIndex index;
};

/// The owner's markers seeded into the index before the first mint: (runtime, worker
/// provider, prospects, source texts, index, merges) -> ok or the first write error.
/// The program always seeds with `owner_seed`; tests may pass another.
using OwnerSeed = std::function<std::expected<void, core::GateError>(
    core::KlRuntime&, std::string_view, std::span<const ProspectRecord>, const MarkerSourceTexts&, MarkerIndex&,
    const VocabFold&)>;

/// The prospect's name, org, role and status joined with line feeds, then its handles
/// on further lines.
std::string prospect_text(const ProspectRecord& prospect);

/// Words too weak to point at one project: significant words that two projects share,
/// and (with 12 mails or more) project words found in more than a quarter of the mails.
core::OrderedTextSet weak_project_words(const ProjectRecords& current_projects,
                                        const core::OrderedTextMap<std::string>& mail_texts);

/// The live markers folded by the fixed identity rules, each joined pair a pending merge
/// (keep = the master) cited by the master's evidence.
std::vector<PendingMerge> fold_marker_groups(const MarkerIndex& index, const VocabFold& merges);

/// Records every pending merge whose two slugs are distinct markers of the index; a
/// merge the owner voided before becomes a suggestion instead. Returns the merge map
/// read afresh.
std::expected<VocabFold, core::GateError> write_pending_merges(core::KlRuntime& runtime, MarkerIndex& index,
                                                               const std::vector<PendingMerge>& pending);

/// The read's starting state. The caller holds the engine lock. An empty `seed` seeds
/// with `owner_seed`.
std::expected<ReadStart, core::GateError> identity_marker_fold(core::KlRuntime& runtime,
                                                               std::string_view worker_provider,
                                                               const std::vector<ProspectRecord>& prospects,
                                                               const std::vector<ArtifactRecord>& artifacts,
                                                               const OwnerSeed& seed = {});

/// The known-marker lookup over the live markers: their slugs, the merges, the
/// `marker_slug` of each slug and alias label to the slugs carrying it, and each live
/// marker's handles.
KnownView marker_known_view(const MarkerIndex& index);

/// Records the extraction of one written commitment claim: (runtime, claim key, intent
/// id, worker provider) -> ok or the error text.
using ExtractionRecorder = std::function<std::expected<void, std::string>(core::KlRuntime&, std::string_view,
                                                                          std::string_view, std::string_view)>;

struct IdentityFinishRequest {
  /// The read's index with its merges and pending merges and suggestions; the finish
  /// mints it, replaces its merges and leaves it for the caller.
  MarkerIndex* index = nullptr;
  std::string worker_provider;
  /// Claim key -> the intent id it was written under.
  core::OrderedTextMap<std::string> written_commitments;
  /// Empty: no extraction is recorded.
  ExtractionRecorder record_extraction;
};

struct IdentityFinish {
  KnownView known;
  /// Every marker slug of the index, in its order.
  std::vector<std::string> marker_slugs;
};

/// A failed write, or the extraction recorder's error text.
struct IdentityFinishError {
  std::variant<core::GateError, std::string> error;
};

/// The identity finish. The caller holds the engine lock.
std::expected<IdentityFinish, IdentityFinishError> identity_finish(core::KlRuntime& runtime,
                                                                   IdentityFinishRequest& request);

/// `identity_marker_fold` under one hold of the engine lock.
std::expected<ReadStart, core::GateError> engine_locked_identity_marker_fold(
    engine::EngineLock& engine, std::string_view worker_provider, const std::vector<ProspectRecord>& prospects,
    const std::vector<ArtifactRecord>& artifacts, const OwnerSeed& seed = {});

/// `identity_finish` under one hold of the engine lock.
std::expected<IdentityFinish, IdentityFinishError> engine_locked_identity_finish(engine::EngineLock& engine,
                                                                                 IdentityFinishRequest& request);

}  // namespace ovik_kl::d2
