#pragma once
// The builds of the three read stages (identity, claims, joins) and what the stages do
// when a batch cannot be read: what one batch asks the model for (`StageCall`), within
// the reading budget, with the KNOWN markers the prompt shows, and the abstentions and
// operator lines of a batch whose prompt does not fit or whose call failed.
//
// What must hold:
// - A build never asks the model: the prompt's size is estimated from its length in
//   UTF-16 code units (a quarter token per unit), and a prompt that leaves less than
//   the answer floor for the answer is never sent; it abstains as "over-size".
// - The prompt id of a call is also the intent id of every row and abstention written
//   from its answer.
// - A call that failed on a passing fault (its retries spent) writes nothing: its mails
//   stay pending, are never stamped as read, and a later read takes them again. Any
//   other failure abstains the prospect and every mail of the batch.
// - Builds and these functions run under the engine lock (the pipeline holds it);
//   inside, the read's mutex and a batch's mutex are taken for short sections, the
//   read's first where both are held. None takes the engine lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/ai/request.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/commitments/commitment_joins.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/read/read_pipeline.hpp"
#include "kl/d2/read/read_state.hpp"
#include "kl/d2/text/known_slugs.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The stage id of every model call of the read.
inline constexpr std::string_view kRecognizerId = "d2-s3-recognition-0001";
/// The "v" part of every read prompt id.
inline constexpr std::uint64_t kReadPromptVersion = 4;
/// The reading budget, in tokens.
inline constexpr double kContextCeiling = 183500;
inline constexpr std::uint64_t kAnswerFloor = 4096;
using ai::kAnswerCeiling;
inline constexpr double kTokensPerUnit = 0.25;
/// The joins stage asks for a fixed answer size; its prompt is held within the reading
/// budget by the standing rows it offers (`budget_joins_prompt`).
inline constexpr std::uint64_t kJoinsAnswerLimit = 4096;
/// The most KNOWN entries a prompt shows.
inline constexpr std::size_t kKnownCap = 40;
/// Model-call error texts in messages and abstentions, in UTF-16 code units.
inline constexpr std::size_t kErrorExcerptUnits = 160;
/// Answer text quoted in the messages of an unusable answer, in UTF-16 code units.
inline constexpr std::size_t kAnswerExcerptUnits = 100;

enum class ReadStageKind : std::uint8_t { identity, claims, joins };

/// "identity", "claims", "joins".
std::string_view read_stage_name(ReadStageKind stage);

/// What one build hands its call and, with the call's outcome, its apply.
struct StageCall {
  ReadStageKind stage = ReadStageKind::identity;
  /// The most answer tokens asked for.
  std::optional<std::uint64_t> answer_limit;
  std::string system;
  std::string user;
  /// Stage id `kRecognizerId`, the prompt id, the operation and the call options.
  ai::ModelCallRequest request;
  /// The prompt id, under which the apply writes.
  std::string intent_id;
  /// Identity and claims: the KNOWN entries the prompt showed.
  std::vector<KnownEntry> known;
  /// Joins: what the prompt showed and its answer is checked against.
  std::optional<JoinsInputs> joins;

  /// The worker's call: the texts, the answer limit and the request.
  ai::WorkerCall worker_call() const;
};

/// The stage's own `StageCall` inside a pipeline input, or null when the input holds
/// anything else (another stage's call included).
const StageCall* own_stage_call(const PipelineInput& input, ReadStageKind stage);

/// "d2-identity-v4-…", "d2-read-v4-…", "d2-joins-v4-…": the prefix, the version, then
/// `slug_keep_case` of the prospect ref and of the first ref, then `refs_fingerprint` of
/// the refs, joined by "-".
std::string stage_prompt_id(ReadStageKind stage, std::string_view prospect_ref, std::span<const std::string> refs);

/// "d2.read-identity", "d2.read-mail", "d2.read-joins".
std::string_view stage_operation(ReadStageKind stage);

/// {"prospect": the prospect ref, "batch": the mail count}.
boost::json::object stage_call_options(std::string_view prospect_ref, std::size_t mail_count);

/// The answer limit of a prompt, or none when it is too large: with E = a quarter of the
/// texts' UTF-16 length, none when E + 4096 > 183500, else floor(183500 - E) held to
/// 4096..8192.
std::optional<std::uint64_t> reading_budget(std::string_view system, std::string_view user);

/// A batch's canonical participant addresses.
using AddressSet = std::unordered_set<std::string, core::TextHash, std::equal_to<>>;

/// What the KNOWN selection gives one prompt.
struct KnownSelection {
  /// At most `kKnownCap`, best first.
  std::vector<KnownEntry> entries;
  /// Candidates that ranked but did not fit.
  std::size_t left_out = 0;
};

/// The KNOWN entries of a batch: markers owning one of the batch's addresses first,
/// then those whose name the batch's text carries or whose slug is in `slugs`; within a
/// rank by the refs they hold (more first), then by slug. A marker's organisation is
/// the label of the first organisation among `candidates` that contains it.
KnownSelection select_known_entries(std::span<const MarkerRecord> candidates, const AddressSet& addresses,
                                    std::string_view text, const core::OrderedTextSet& slugs);
/// The same over pointers to the candidates (the read's index, under its mutex); with
/// `forms`, the names' person splits are taken from it and kept there; with
/// `organisations` (in the candidates' order), the organisations are looked for there
/// instead of among the candidates.
KnownSelection select_known_entries(std::span<const MarkerRecord* const> candidates, const AddressSet& addresses,
                                    std::string_view text, const core::OrderedTextSet& slugs,
                                    MarkerNameForms* forms = nullptr,
                                    std::optional<std::span<const MarkerRecord* const>> organisations = std::nullopt);

/// The capping line, without its line feed: "d2 read: KNOWN capped at 40 for batch
/// <first ref slug> — <n> candidates left out".
std::string known_cap_line(std::size_t left_out, const ReadBatch& batch);

/// Writes the capping line to standard error when `left_out` is above 0.
void report_known_cap(std::size_t left_out, const ReadBatch& batch);

/// Copies of the live markers of the index, sorted by slug in UTF-16 order: the KNOWN
/// candidates of the claims build and of the driver.
std::vector<MarkerRecord> live_marker_copies(const MarkerIndex& index);

/// The lookup the claims apply resolves names with: the live markers' slugs, the
/// merges, each live slug's and alias label's `marker_slug` to the slugs carrying it,
/// and their handles.
KnownView known_index(const MarkerIndex& index);

/// The tracked projects as the claims prompt lists them: unmerged projects with status
/// tracked, by slug in UTF-16 order; aliases their texts, card the description.
std::vector<KnownProject> known_projects(const ProjectRecords& projects);

/// The owner's YOU line from the owner's marker.
std::optional<OwnerLine> owner_line(const std::optional<MarkerRecord>& owner);

/// The error's display text cut to its first `units` UTF-16 code units; a surrogate
/// pair cut in half ends in U+FFFD.
std::string error_excerpt(const ai::AiError& error, std::size_t units = kErrorExcerptUnits);

/// Sets the unread flag and keeps the batch's mails unread (not stamped, so pending
/// again), then records one "unclassifiable-form" recognition abstention, with its retry
/// counter, under `intent_id` for "identity:" + the prospect ref and one for
/// "identity:" + each ref of the batch, in order, detail `reason_text`. The first write
/// error stops it. Takes the read's mutex itself: call it without holding it.
std::expected<void, core::GateError> write_batch_abstentions(core::KlRuntime& runtime, ProspectRead& read,
                                                             const ReadBatch& batch, std::string_view intent_id,
                                                             std::string_view reason_text);

/// A batch whose prompt does not fit: lowers the mails still to read by its mail count
/// (and tells the progress hook), sets the unread flag, keeps its mails unread and
/// records the same abstentions with reason "over-size" and the stage's prompt-too-large
/// detail. Identity and claims only. Takes the read's mutex itself.
std::expected<void, core::GateError> prompt_too_large(core::KlRuntime& runtime, ProspectRead& read,
                                                      const ReadBatch& batch, ReadStageKind stage,
                                                      std::string_view intent_id);

/// A batch whose call failed on a passing fault after its retries: counts it as failed
/// (`note_failed_call`: its mails stay pending and are not stamped as read) and writes
/// "d2 read/<stage>: batch <first ref slug> failed after retries; <n> mails stay
/// pending: <error excerpt>" to standard error. Writes nothing to the ledger. Takes the
/// read's mutex itself.
void report_failed_batch(ProspectRead& read, ReadStageKind stage, const ReadBatch& batch, const ai::AiError& error);

/// A batch whose call failed for good: writes "d2 read/<stage>: batch <first ref slug>
/// unread; <n> mails abstain: <detail>" to standard error and abstains the batch
/// (`write_batch_abstentions`) with "the read timed out: …" for a time-out, else "model
/// refused the read: …". Takes the read's mutex itself.
std::expected<void, core::GateError> abstain_unread_batch(core::KlRuntime& runtime, ProspectRead& read,
                                                          ReadStageKind stage, const ReadBatch& batch,
                                                          std::string_view intent_id, const ai::AiError& error);

/// The detail of a failure that abstains: "timed out: " + the error text for a
/// time-out or abort, else the error text; cut to 160 UTF-16 code units.
std::string unread_detail(const ai::AiError& error);

/// The identity cards of a batch's KNOWN entries: slug -> card text.
using IdentityCardsView = std::function<core::OrderedTextMap<std::string>(
    core::KlRuntime& runtime, ProspectRead& read, const ReadBatch& batch, std::span<const KnownEntry> known)>;
/// How many messages the owner sent each KNOWN identity: slug -> count (absent: none).
using SentCountsView = std::function<core::OrderedTextMap<std::uint64_t>(
    core::KlRuntime& runtime, ProspectRead& read, const ReadBatch& batch, std::span<const KnownEntry> known)>;
/// The standing commitments the joins build offers a batch. `mail_order` is the read's
/// mails in batch order, made once and never changed, whose tail the build's queries
/// name as the later mails.
using JoinsStandingView = std::function<StandingView(core::KlRuntime& runtime, ProspectRead& read,
                                                     const ReadBatch& batch,
                                                     std::shared_ptr<const std::vector<std::string>> mail_order)>;

/// The read views the builds are given. The program's are those of `read_stage_views()`
/// (the identity cards over the read's claims context, the owner's sent mail of the
/// read's address rows, the ledger's standing commitments); an empty view gives nothing
/// (no card, no sent count, no standing commitment).
struct ReadStageViews {
  IdentityCardsView identity_cards;
  SentCountsView sent_counts;
  JoinsStandingView standing_view;
};

/// Per KNOWN entry, how often the owner's mail named its contact as a recipient
/// (`Contact::mails_from_owner`); entries whose contact has none, or that have no
/// contact, are absent.
core::OrderedTextMap<std::uint64_t> owner_sent_counts(const ContactMap& contacts, std::span<const KnownEntry> known);

/// The program's read views.
ReadStageViews read_stage_views();

/// The builds, under the engine lock: the batch's `StageCall` (as a pipeline input), no
/// input (nothing to ask), or the text of a write error that is also left in the read's
/// error slot.
std::expected<std::optional<PipelineInput>, std::string> identity_stage_build(core::KlRuntime& runtime,
                                                                              ProspectRead& read, std::size_t batch);
std::expected<std::optional<PipelineInput>, std::string> claims_stage_build(core::KlRuntime& runtime,
                                                                            ProspectRead& read, std::size_t batch,
                                                                            const ReadStageViews& views);
std::expected<std::optional<PipelineInput>, std::string> joins_stage_build(core::KlRuntime& runtime,
                                                                           ProspectRead& read, std::size_t batch,
                                                                           const ReadStageViews& views);

/// The builds as the pipeline takes them, each over one prospect's read.
PipelineStage::Build make_identity_build(std::shared_ptr<ProspectRead> read);
PipelineStage::Build make_claims_build(std::shared_ptr<ProspectRead> read, ReadStageViews views = read_stage_views());
PipelineStage::Build make_joins_build(std::shared_ptr<ProspectRead> read, ReadStageViews views = read_stage_views());

}  // namespace ovik_kl::d2
