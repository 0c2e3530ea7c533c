/*
 * Builds the marker state that one prospect's read starts from, and at the end of that read writes
 * what it decided about identities. Both halves work on one `MarkerIndex`: the fold fills it from
 * the ledger, the read changes it, and the finish mints it, merges in it and mints again. Merges
 * take one path in both, where `fold_marker_groups` proposes pairs, `write_pending_merges` records
 * them and lets the kept marker absorb the other, and the caller must then store the returned map
 * in `index.merges`. The `engine_locked_` wrappers supply the lock and the gate batch that the
 * plain functions do not take themselves.
 */
#include "kl/d2/read/marker_fold.hpp"

#include <optional>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/commitments/commitment_set.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_rulings.hpp"
#include "kl/d2/intake/triage.hpp"
#include "kl/d2/read/recorded_answers.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The name under which `weak_project_words` counts a project as one user of a word. Records whose
// labels give the same match key count as one project. A label without a match key falls back to
// its raw text plus the aliases, so label `P` with aliases `a` and `b` gives `P|a|b`, and such
// projects do not all collapse into one empty key.
std::string project_key(const ProjectRecord& project) {
  std::string key = project_match_key(project.label);
  if (!key.empty()) return key;
  key = project.label;
  for (const ProjectAlias& alias : project.aliases) {
    key += '|';
    key += alias.text;
  }
  return key;
}

// Flattens a marker into the plain texts the fold rules compare. The result is a copy, so
// `fold_identities` can consume it while the index keeps its record.
IdentityFoldRecord fold_record(const MarkerRecord& record) {
  IdentityFoldRecord fold;
  fold.slug = record.slug;
  fold.label = record.label;
  fold.entity_kind = std::string(entity_kind_text(record.entity_kind));
  fold.handles = record.handles.texts();
  fold.aliases = first_texts(record.aliases.entries());
  fold.refs = record.refs.texts();
  return fold;
}

// Drops the success value of the write, so that callers have only the error to pass on.
std::expected<void, core::GateError> record_suggestion(core::KlRuntime& runtime,
                                                       const IdentitySuggestionRequest& request) {
  auto written = record_identity_suggestion(runtime, request);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

// Empty fields keep their line feed: name `A`, no org, role or status, and handles `x` and `y`
// give `A`, three empty lines, `x`, `y`.
std::string prospect_text(const ProspectRecord& prospect) {
  std::string text = prospect.name + "\n" + prospect.org + "\n" + prospect.role + "\n" + prospect.status;
  if (!prospect.handles.empty()) {
    for (const std::string& handle : prospect.handles) {
      text += '\n';
      text += handle;
    }
  }
  return text;
}

core::OrderedTextSet weak_project_words(const ProjectRecords& current_projects,
                                        const core::OrderedTextMap<std::string>& mail_texts) {
  // Word to the keys of the projects using it, over labels and aliases alike. It is also the
  // filter for the mail count below, where words of no project are ignored.
  core::OrderedTextMap<core::OrderedTextSet> users;
  for (const auto& [slug, project] : current_projects.entries()) {
    const std::string key = project_key(project);
    std::vector<std::string_view> names{project.label};
    for (const ProjectAlias& alias : project.aliases) names.push_back(alias.text);
    for (std::string_view name : names) {
      // A project word is significant by the rule that picks the tokens indexing a name.
      for (const std::string& word : marker_index_tokens(lower_alnum_words(name))) users.slot(word).insert(key);
    }
  }
  core::OrderedTextSet weak;
  for (const auto& [word, keys] : users.entries()) {
    // The set holds project keys, not slugs, so two records of the same project do not make their
    // shared words weak.
    if (keys.size() >= 2) weak.insert(word);
  }
  // With few mails a quarter is only one or two of them, so frequency is not judged below 12 and
  // only the shared words are returned.
  if (mail_texts.size() < 12) return weak;
  core::TextMap<std::size_t> mails_with;
  for (const auto& [ref, text] : mail_texts.entries()) {
    // Made afresh for each mail, so a word repeated five times in one mail still adds one to its
    // count.
    core::OrderedTextSet seen;
    for (const std::string& word : lower_alnum_words(text)) {
      if (users.contains(word) && seen.insert(word)) ++mails_with[word];
    }
  }
  // The comparison below is strict: with 12 mails the quarter is 3.0, so a word in 3 mails stays
  // usable and one in 4 becomes weak.
  const double quarter = static_cast<double>(mail_texts.size()) / 4.0;
  for (const auto& [word, keys] : users.entries()) {
    auto found = mails_with.find(word);
    if (found != mails_with.end() && static_cast<double>(found->second) > quarter) weak.insert(word);
  }
  return weak;
}

std::vector<PendingMerge> fold_marker_groups(const MarkerIndex& index, const VocabFold& merges) {
  std::vector<IdentityFoldRecord> records;
  for (const MarkerRecord* record : live_marker_records(index.markers, merges)) records.push_back(fold_record(*record));
  std::vector<PendingMerge> pending;
  for (IdentityFoldGroup& group : fold_identities(std::move(records))) {
    // Looked up before the group's slugs are moved out below; after the move `master_slug` no
    // longer holds the key to search for.
    const MarkerRecord* master = index.markers.find(group.master_slug);
    PendingMerge merge;
    merge.keep = std::move(group.master_slug);
    merge.fold = std::move(group.synonym_slug);
    merge.rationale = std::move(group.rationale);
    // A master missing from the index still yields a pending merge, with its citation left at the
    // defaults; `write_pending_merges` then skips it, as it requires both slugs in the index.
    if (master != nullptr) {
      merge.cited_ref = master->cited_ref;
      merge.cited_quote = master->cited_quote;
    }
    merge.evidence = merge_evidence_of(group.evidence);
    merge.rule = merge_rule_of(group.rule);
    pending.push_back(std::move(merge));
  }
  return pending;
}

std::expected<VocabFold, core::GateError> write_pending_merges(core::KlRuntime& runtime, MarkerIndex& index,
                                                               const std::vector<PendingMerge>& pending) {
  for (const PendingMerge& merge : pending) {
    // This check also guarantees that the `find` calls below return a record, which is why they
    // are dereferenced without a test.
    if (merge.keep == merge.fold || !index.markers.contains(merge.keep) || !index.markers.contains(merge.fold)) {
      continue;
    }
    auto outcome = record_identity_merge(
        runtime, IdentityMergeRequest{merge.fold, merge.keep, merge.rationale, merge.rule, merge.evidence});
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    switch (outcome->kind) {
      case IdentityMergeOutcome::Kind::written: {
        // Taken by copy, so that the absorb does not read from a record inside the map it is
        // changing. The synonym's own record stays in the index; it is the merge map that marks it
        // as folded.
        const MarkerRecord fold = *index.markers.find(merge.fold);
        absorb_marker_record(*index.markers.find(merge.keep), fold);
        // The kept marker now differs from what was last written for it, so it is noted for a
        // later mint.
        note_marker_changed(index, merge.keep);
        break;
      }
      case IdentityMergeOutcome::Kind::voided: {
        IdentitySuggestionRequest request{merge.keep,
                                          merge.fold,
                                          index.markers.find(merge.keep)->label,
                                          index.markers.find(merge.fold)->label,
                                          std::string(merge_rule_text(merge.rule)),
                                          merge.rationale,
                                          merge.cited_ref,
                                          merge.cited_quote};
        if (auto written = record_suggestion(runtime, request); !written) return std::unexpected(written.error());
        break;
      }
      // Neither outcome changes the index: nothing is absorbed and no marker is noted as changed.
      case IdentityMergeOutcome::Kind::already_merged:
      case IdentityMergeOutcome::Kind::not_merged:
        break;
    }
  }
  // Read from the log rather than patched from `pending`, since some of those pairs may have been
  // skipped, voided or not merged. `index.merges` itself is not touched here.
  return load_identity_merges(*runtime.log);
}

std::expected<ReadStart, core::GateError> identity_marker_fold(core::KlRuntime& runtime,
                                                               std::string_view worker_provider,
                                                               const std::vector<ProspectRecord>& prospects,
                                                               const std::vector<ArtifactRecord>& artifacts,
                                                               const OwnerSeed& seed) {
  const fsl::FslIndex& index = runtime.log->index();
  // Taken before this function writes anything. It is the upper bound of the rows skipped when a
  // cut-off read is taken up, so rows appended by the steps below are still loaded.
  const std::uint64_t fold_rows_before = runtime.log->count();
  ReadStart start;

  const CommitmentSet commitments = build_commitments(*runtime.log);
  for (const auto& [id, commitment] : commitments.entries()) {
    for (const std::string& ref : commitment.refs) start.commitments_by_mail.put(ref, id);
  }
  for (const ArtifactRecord& artifact : artifacts)
    start.source_texts.insert_or_assign(artifact.key, artifact.raw_content);
  for (const ProspectRecord& prospect : prospects)
    start.source_texts.insert_or_assign(prospect.key, prospect_text(prospect));
  // The bulk set must be complete before the mail loop, which leaves those mails out of both the
  // shown texts and the address evidence. Their raw content stays in `source_texts`.
  const core::OrderedTextMap<TriageSummary> triage_summaries = triage_by_artifact(index);
  for (const auto& [ref, triage] : triage_summaries.entries()) {
    if (triage.bulk) start.bulk_mails.insert(ref);
  }
  std::vector<EvidenceMail> evidence_mails;
  for (const ArtifactRecord& artifact : artifacts) {
    if (start.bulk_mails.contains(artifact.key)) continue;
    start.mail_texts.put(artifact.key, read_mail_text(artifact.raw_content));
    evidence_mails.emplace_back(artifact.key, artifact.raw_content);
  }

  ProjectRecords projects = project_markers_by_slug(index);
  for (auto& [slug, project] : projects.entries()) {
    if (project.merged_into ||
        (project.status != ProjectStatus::tracked && project.status != ProjectStatus::proposed)) {
      continue;
    }
    start.current_projects.put(slug, std::move(project));
  }
  // Needs both the current projects and the mail texts, so it comes after the two loops that fill
  // them.
  start.weak_project_words = weak_project_words(start.current_projects, start.mail_texts);

  start.address_evidence = identity_address_evidence(evidence_mails);
  // Runs before the marker rows are loaded, so that the index starts from the repaired identities.
  auto repaired = identity_address_repair(runtime, start.address_evidence);
  if (!repaired) return std::unexpected(std::move(repaired.error()));
  start.address_repair = std::move(*repaired);

  MarkerIndex& markers = start.index;
  // A read that was cut off after its stages began left the markers of what it had read
  // by then; the read taking it up starts from the markers that read started from (its
  // own fold's rows included, and what this fold wrote so far), so that its prompts are
  // those the answers on the ledger were given to.
  const std::optional<std::uint64_t> cut_read = unfinished_read_stages(index);
  // Zero stands for no cut-off read.
  markers.cut_read_from = cut_read.value_or(0);
  for (const fsl::SharedRow& row : rows_of_schema(index, kIdentityMarkerKind)) {
    const std::uint64_t seq = fsl::row_seq(*row);
    // Both ends are inclusive. With `cut_read` 100 and 140 rows before the fold, rows 100 to 140
    // are skipped, while 99 and 141 are loaded.
    if (cut_read && seq >= *cut_read && seq <= fold_rows_before) continue;
    if (std::optional<MarkerRecord> record = marker_record_from_row(*row)) {
      // Copied out first, because the record is moved away in the same call that uses the slug as
      // key. A later row of the same slug replaces the earlier one.
      std::string slug = record->slug;
      markers.markers.put(std::move(slug), std::move(*record));
    }
  }
  // Taken from the records as loaded, before the absorbing below. Computed afterwards, they would
  // already include what a master took in and hide that it differs from its row.
  for (const auto& [slug, record] : markers.markers.entries())
    markers.fingerprints.put(slug, marker_fingerprint(record));

  markers.merges = load_identity_merges(*runtime.log);
  for (const auto& [synonym, master] : markers.merges.entries()) {
    const MarkerRecord* synonym_record = markers.markers.find(synonym);
    MarkerRecord* master_record = markers.markers.find(master);
    // A merge naming a marker that was not loaded has nothing to absorb, but stays in the merge
    // map.
    if (synonym_record == nullptr || master_record == nullptr) continue;
    const MarkerRecord copy = *synonym_record;
    absorb_marker_record(*master_record, copy);
    note_marker_changed(markers, master);
  }

  // A copy, because the seed also receives the index as mutable; the merges it reads stay fixed
  // whatever it does to `markers.merges`.
  const VocabFold loaded_merges = markers.merges;
  auto seeded = seed ? seed(runtime, worker_provider, prospects, start.source_texts, markers, loaded_merges)
                     : owner_seed(runtime, worker_provider, prospects, start.source_texts, markers, loaded_merges);
  if (!seeded) return std::unexpected(std::move(seeded.error()));
  // Minting comes before the merges, so that newly seeded markers are written before a merge row
  // can name them.
  if (auto minted = mint_identity_markers(runtime, markers, worker_provider); !minted) {
    return std::unexpected(std::move(minted.error()));
  }
  // No mint follows in this function, so what the kept markers absorb here stays noted in the
  // index until a later one.
  auto merges = write_pending_merges(runtime, markers, fold_marker_groups(markers, markers.merges));
  if (!merges) return std::unexpected(std::move(merges.error()));
  markers.merges = std::move(*merges);
  return start;
}

KnownView marker_known_view(const MarkerIndex& index) {
  KnownView view;
  view.merges = index.merges;
  for (const MarkerRecord* record : live_marker_records(index.markers, index.merges)) {
    view.known.insert(record->slug);
    // Each slot is a set, so two live markers that share an alias are both listed under it instead
    // of the later one hiding the first.
    view.alias_index.slot(marker_slug(record->slug)).insert(record->slug);
    for (const auto& alias : record->aliases.entries())
      view.alias_index.slot(marker_slug(alias.first)).insert(record->slug);
    view.address_owners.push_back(AddressOwner{record->slug, record->handles});
  }
  return view;
}

std::expected<IdentityFinish, IdentityFinishError> identity_finish(core::KlRuntime& runtime,
                                                                   IdentityFinishRequest& request) {
  if (request.index == nullptr) throw InternalFault("the identity finish is given the read's marker index");
  MarkerIndex& index = *request.index;
  auto gate_error = [](core::GateError error) { return std::unexpected(IdentityFinishError{std::move(error)}); };
  if (auto minted = mint_identity_markers(runtime, index, request.worker_provider); !minted) {
    return gate_error(std::move(minted.error()));
  }
  // Pairs found by the fixed rules go first, then those the read itself collected. Both must be
  // computed against the merges in force before this step.
  std::vector<PendingMerge> pending = fold_marker_groups(index, index.merges);
  pending.insert(pending.end(), index.pending_merges.begin(), index.pending_merges.end());
  auto merges = write_pending_merges(runtime, index, pending);
  if (!merges) return gate_error(std::move(merges.error()));
  index.merges = std::move(*merges);
  // The second mint writes the markers that grew by absorbing a synonym in the merges just
  // recorded; the first ran too early to include that.
  if (auto minted = mint_identity_markers(runtime, index, request.worker_provider); !minted) {
    return gate_error(std::move(minted.error()));
  }
  if (request.record_extraction) {
    for (const auto& [claim_key, intent_id] : request.written_commitments.entries()) {
      if (auto recorded = request.record_extraction(runtime, claim_key, intent_id, request.worker_provider);
          !recorded) {
        return std::unexpected(IdentityFinishError{std::move(recorded.error())});
      }
    }
  }
  for (const PendingSuggestion& suggestion : index.pending_suggestions) {
    // Checked against the refreshed merges, because the pair may have been joined meanwhile, even
    // indirectly. If B and C were both merged into A, a suggestion to join B and C resolves to A
    // on both sides and is dropped.
    if (vocab_canonical(index.merges, suggestion.keep) == vocab_canonical(index.merges, suggestion.fold)) continue;
    if (auto written = record_suggestion(runtime, suggestion); !written) {
      return gate_error(std::move(written.error()));
    }
  }
  IdentityFinish finish;
  // Built last, so that the view leaves out markers folded by this finish. `marker_slugs` below
  // still lists them, as it is taken from the whole index.
  finish.known = marker_known_view(index);
  finish.marker_slugs = first_texts(index.markers.entries());
  return finish;
}

std::expected<ReadStart, core::GateError> engine_locked_identity_marker_fold(
    engine::EngineLock& engine, std::string_view worker_provider, const std::vector<ProspectRecord>& prospects,
    const std::vector<ArtifactRecord>& artifacts, const OwnerSeed& seed) {
  // Starts empty so that a closure that never ran can be told from one that ran and returned an
  // error.
  std::optional<std::expected<ReadStart, core::GateError>> result;
  // Each of these steps writes its markers as one gate batch: one write, one data sync.
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    result.emplace(core::gate_batched(
        *runtime.log, [&] { return identity_marker_fold(runtime, worker_provider, prospects, artifacts, seed); }));
  });
  if (!result) throw InternalFault("the engine lock runs its closure once");
  return std::move(*result);
}

std::expected<IdentityFinish, IdentityFinishError> engine_locked_identity_finish(engine::EngineLock& engine,
                                                                                 IdentityFinishRequest& request) {
  std::optional<std::expected<IdentityFinish, IdentityFinishError>> result;
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    // The extra closure converts a failure of the batch itself into `IdentityFinishError`. The
    // marker fold above needs none, since its error type already is `GateError`.
    result.emplace(core::gate_batched(
        *runtime.log, [&] { return identity_finish(runtime, request); },
        [](core::GateError error) -> std::expected<IdentityFinish, IdentityFinishError> {
          return std::unexpected(IdentityFinishError{std::move(error)});
        }));
  });
  if (!result) throw InternalFault("the engine lock runs its closure once");
  return std::move(*result);
}

}  // namespace ovik_kl::d2
