/*
 * Readies the ledger for a read of mail and cuts mail into batches.
 * `engine_locked_read_prepare_mail` takes the engine lock and runs `prepare_read_mail` inside one
 * gate batch; that registers schemas, lists prospects and artifacts, writes the per-mail rows and
 * settles the notices, ending at the first error. Batching is a separate step that only reads:
 * both `thread_batches` overloads reduce their input to pointers, which `batches_of` groups, sorts
 * and cuts by the envelope rows in the index. The steps share state through the runtime's ledger,
 * so the functions without the `engine_locked_` prefix rely on a lock their caller holds.
 */
#include "kl/d2/read/read_preparation.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "kl/ai/worker.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/identity_schemas.hpp"
#include "kl/d2/intake/addresses.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/triage.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Drops the value of a call and keeps its error, so that calls with different value types can all
// be tested and passed on in the same way.
template <class T>
std::expected<void, core::GateError> step(std::expected<T, core::GateError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}

// The field as `row_field_text` reads it, viewed in the stored row when it is a text.
HeldText held_field_text(const fsl::SharedRow& row, std::string_view field) {
  js::ValueView value = row->if_contains(field);
  if (value != nullptr && value->is_string()) return HeldText(row, value->get_string());
  return HeldText(fsl::row_field_text(*row, field));
}

std::vector<MailArtifact> mail_artifacts(std::span<const ArtifactRecord> artifacts) {
  std::vector<MailArtifact> mails;
  mails.reserve(artifacts.size());
  for (const ArtifactRecord& artifact : artifacts)
    mails.push_back(MailArtifact{artifact.key, artifact.prospect_ref, artifact.raw_content});
  return mails;
}

// True at the first handle that `canonical_address` accepts, false when there are no prospects or
// handles. `seen` holds views into the handle strings, so `prospects` must stay unchanged during
// the loop; it spares a second parse of a handle that several prospects share.
bool owner_has_address(const std::vector<ProspectRecord>& prospects) {
  std::unordered_set<std::string_view> seen;
  for (const ProspectRecord& prospect : prospects)
    for (const std::string& handle : prospect.handles)
      if (seen.insert(handle).second && canonical_address(handle)) return true;
  return false;
}

// The notice stands exactly while there is mail and no owner address: the owner learns
// why the Network is empty, and it goes away on the first preparation that can tell.
std::expected<void, core::GateError> keep_owner_notice(core::KlRuntime& runtime, std::string_view worker_provider,
                                                       bool has_mail, bool has_address) {
  // Without mail the notice is withdrawn even if no address is known. With 3 mails and no address
  // it is recorded; with 3 mails and an address, or with 0 mails, it is retracted.
  if (!has_mail || has_address) {
    return step(retract_abstentions(runtime, kRecognitionIntent, AbstentionStage::recognition, kOwnerNoticeSubject,
                                    std::nullopt));
  }
  Abstention notice{.stage = AbstentionStage::recognition,
                    .reason = AbstentionReason::no_grounded_facts,
                    .subject = std::string(kOwnerNoticeSubject),
                    .detail = std::string(kOwnerNoticeDetail),
                    .worker_provider = std::string(worker_provider),
                    .count = std::nullopt};
  return step(record_abstention(runtime, kRecognitionIntent, notice, false));
}

// A group's mails and the groups themselves order by send-time text, then key; a mail
// without an envelope or send time sorts as the empty text, that is first.
struct Placed {
  // Borrowed from the caller's records, which must outlive the sorting and cutting.
  const ArtifactRecord* mail;
  std::string sort_text;
};

bool placed_before(const Placed& a, const Placed& b) {
  // Times are compared as text and never parsed, so "10" sorts before "9"; the order is
  // chronological only if the send times share one sortable format. Equal texts, including two
  // empty ones, fall through to the key.
  const auto by_time = js::js_compare_strings(a.sort_text, b.sort_text);
  if (by_time != 0) return by_time < 0;
  return js::js_less(a.mail->key, b.mail->key);
}

std::vector<ThreadBatch> batches_of(const fsl::FslIndex& index, std::span<const ArtifactRecord* const> mails) {
  // A NUL before the key keeps a thread-less mail apart from every real thread key.
  core::OrderedTextMap<std::vector<Placed>> groups;
  for (const ArtifactRecord* mail : mails) {
    std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(index, mail->key);
    std::string group_key;
    // An empty thread key counts as none; otherwise all mails with an empty key would land in one
    // group and be read as one thread.
    if (envelope && envelope->thread_key && !envelope->thread_key->empty()) {
      group_key = *envelope->thread_key;
    } else {
      group_key.push_back('\0');
      group_key += mail->key;
    }
    std::string sort_text = envelope && envelope->sent_at ? *envelope->sent_at : std::string();
    groups.slot(group_key).push_back(Placed{mail, std::move(sort_text)});
  }
  // Sorting pointers leaves the groups where they are. They point into `groups`, so nothing may be
  // added to it from here on.
  std::vector<std::vector<Placed>*> ordered;
  ordered.reserve(groups.size());
  for (auto& [key, group] : groups.entries()) {
    // Must come before the sort of the groups, which takes `front()` as a group's earliest mail. A
    // group comes into being together with its first mail, so `front()` always exists.
    std::ranges::stable_sort(group, placed_before);
    ordered.push_back(&group);
  }
  std::ranges::stable_sort(ordered, [](const std::vector<Placed>* a, const std::vector<Placed>* b) {
    return placed_before(a->front(), b->front());
  });
  std::vector<ThreadBatch> batches;
  for (const std::vector<Placed>* group : ordered) {
    // A group of 9 mails gives the ranges 0 to 4, 4 to 8 and 8 to 9, so batches of 4, 4 and 1.
    // Each group starts a fresh batch, even when the one before it is not full.
    for (std::size_t start = 0; start < group->size(); start += kThreadBatchSize) {
      ThreadBatch& batch = batches.emplace_back();
      const std::size_t end = std::min(group->size(), start + kThreadBatchSize);
      // Copies the records, so the batches do not depend on the caller's list afterwards.
      for (std::size_t i = start; i < end; ++i) batch.push_back(*(*group)[i].mail);
    }
  }
  return batches;
}

}  // namespace

std::vector<ArtifactRecord> artifact_rows(const fsl::FslLog& log) {
  std::vector<ArtifactRecord> records;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(log.index(), "artifact")) {
    records.push_back(ArtifactRecord{
        .key = std::string(fsl::row_key(*row)),
        .prospect_ref = fsl::row_field_text(*row, "prospect_ref"),
        .raw_content = held_field_text(row, "raw_content"),
    });
  }
  return records;
}

std::expected<std::size_t, core::GateError> release_identity_claims_abstentions(core::KlRuntime& runtime) {
  // The subjects are gathered in full before the first retraction, so the loop over the index does
  // not run while rows are being written.
  std::vector<std::string> subjects;
  for (const fsl::SharedRow& row :
       fsl::drop_retracted_rows(fsl::current_rows_of_schema(runtime.log->index(), "abstention"))) {
    const std::string_view intent = fsl::row_intent_id(*row);
    if (intent.size() <= 26 || !intent.starts_with(kIdentityClaimsPendingPrefix)) continue;
    std::string subject = fsl::row_field_text(*row, "subject");
    if (!subject.empty()) subjects.push_back(std::move(subject));
  }
  // Sorting puts equal subjects side by side, which `std::unique` needs to drop every repeat. It
  // also makes the order of the retractions independent of the order of the rows.
  std::ranges::stable_sort(subjects, js::js_less);
  subjects.erase(std::unique(subjects.begin(), subjects.end()), subjects.end());
  std::size_t retracted = 0;
  for (const std::string& subject : subjects) {
    auto count = retract_abstentions(runtime, kIdentityClaimsReleasedIntent, AbstentionStage::recognition, subject,
                                     std::nullopt);
    // An error gives up the count so far and leaves the remaining subjects untouched.
    if (!count) return std::unexpected(std::move(count.error()));
    retracted += *count;
  }
  return retracted;
}

std::expected<ReadPreparation, core::GateError> prepare_read_mail(core::KlRuntime& runtime,
                                                                  std::string_view worker_provider) {
  // The schemas are registered before any row is written below; a failed registration ends the
  // preparation before the mail is even listed.
  if (auto done = step(register_ground_schemas(runtime)); !done) return std::unexpected(std::move(done.error()));
  if (auto done = step(register_recognition_schemas(runtime)); !done) return std::unexpected(std::move(done.error()));
  if (auto done = ensure_identity_merge_schema(runtime); !done) return std::unexpected(std::move(done.error()));
  if (auto done = ensure_identity_suggestion_schema(runtime); !done) return std::unexpected(std::move(done.error()));
  if (auto done = step(register_project_schemas(runtime)); !done) return std::unexpected(std::move(done.error()));

  // Both lists are taken once, here, and serve the row writers, the notice and the returned result
  // alike.
  ReadPreparation prepared{.prospects = prospect_rows(*runtime.log), .artifacts = artifact_rows(*runtime.log)};
  const std::vector<MailArtifact> mails = mail_artifacts(prepared.artifacts);
  if (auto done = step(write_address_rows(runtime, mails, nullptr)); !done)
    return std::unexpected(std::move(done.error()));
  // The triage writer takes no owner handles: its verdict rests on the caller's class and
  // the mail's own header lines. The owner handles decide only the notice below.
  if (auto done = step(write_triage_rows(runtime, mails, nullptr)); !done)
    return std::unexpected(std::move(done.error()));
  if (auto done = step(release_identity_claims_abstentions(runtime)); !done)
    return std::unexpected(std::move(done.error()));
  if (auto done = keep_owner_notice(runtime, worker_provider, !prepared.artifacts.empty(),
                                    owner_has_address(prepared.prospects));
      !done)
    return std::unexpected(std::move(done.error()));
  return prepared;
}

std::expected<ReadPreparation, core::GateError> engine_locked_read_prepare_mail(engine::EngineLock& engine,
                                                                                const ai::WorkerConfig& worker) {
  // Carries the result out of the closure, which itself returns nothing. The outer optional tells
  // a closure that never ran from one that ran and failed.
  std::optional<std::expected<ReadPreparation, core::GateError>> outcome;
  // What the preparation writes goes to the ledger as one gate batch.
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    outcome.emplace(core::gate_batched(*runtime.log, [&] { return prepare_read_mail(runtime, worker.name); }));
  });
  if (!outcome) throw InternalFault("the engine lock runs its closure exactly once");
  return std::move(*outcome);
}

std::vector<ThreadBatch> thread_batches(const fsl::FslIndex& index, std::span<const ArtifactRecord> artifacts) {
  std::vector<const ArtifactRecord*> mails;
  mails.reserve(artifacts.size());
  for (const ArtifactRecord& artifact : artifacts) mails.push_back(&artifact);
  return batches_of(index, mails);
}

std::vector<ThreadBatch> thread_batches(const fsl::FslIndex& index,
                                        std::span<const std::reference_wrapper<const ArtifactRecord>> artifacts) {
  std::vector<const ArtifactRecord*> mails;
  mails.reserve(artifacts.size());
  // `artifact` binds to the record behind the wrapper, so the address taken is that of the
  // caller's record and not of the wrapper.
  for (const ArtifactRecord& artifact : artifacts) mails.push_back(&artifact);
  return batches_of(index, mails);
}

std::vector<ReadBatch> engine_locked_thread_batches(
    engine::EngineLock& engine, std::span<const std::reference_wrapper<const ArtifactRecord>> artifacts,
    const ReadBatchMaker& make_batch) {
  std::vector<ReadBatch> batches;
  // Cutting and `make_batch` share this one hold, so every batch record is made from the same
  // ledger state that decided the grouping.
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    for (const ThreadBatch& mails : thread_batches(runtime.log->index(), artifacts))
      batches.push_back(make_batch(runtime, mails));
  });
  return batches;
}

}  // namespace ovik_kl::d2
