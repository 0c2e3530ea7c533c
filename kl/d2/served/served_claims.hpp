#pragma once
// The second half of the served projection: the lists of claims, claim tensions, subject
// records and subject articles, ground edges, commitments, projects, project
// suggestions, claim-project verdicts and backfill runs. They are built over the same
// surface snapshot as the documents and people, beside them, and take from that first
// half the identity merge map, the served identities and the contacts projection, so
// both halves agree on who is merged into whom and who the owner is.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/identity/marker_readers.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/identity/served_records.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/served/claim_record_memo.hpp"
#include "kl/d2/served/projection_memo.hpp"
#include "kl/d2/served/shared_records.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

struct ServedView;
struct SurfaceClaim;
struct SurfaceEdge;
struct SurfaceRecord;

/// What the projection keeps of the relatedness row it chose for one endpoint pair.
struct SurfacePairEntry {
  /// The row's `_key`.
  std::string id;
  std::string rationale;
  double weight = 0;

  bool operator==(const SurfacePairEntry&) const = default;
};

/// What the documents-and-people half hands on. Every member is borrowed for the call.
struct ServedContext {
  /// The view's identity merge map: synonym slug → final master slug.
  const SlugMap& identity_merges;
  /// The served identities, in their served order.
  std::span<const SurfaceIdentityMarker> identities;
  /// The contacts projection, by identity slug (its correspondence carries the
  /// correspondent flag that lets a ground edge touch a contact).
  const MarkerContacts& contacts;
  /// The owner's identity slugs, in UTF-16 order.
  std::span<const std::string> owner_slugs;
};

/// The table's rows in the order their keys first appeared.
std::vector<core::fsl::SharedRow> surface_rows(const SurfaceRows& table);
/// The table's rows by `_key` in UTF-16 order (stable).
std::vector<core::fsl::SharedRow> surface_rows_by_key(const SurfaceRows& table);

/// One edge per pair key, in the order of `keys` (each a key of `pairs`): the from-marker
/// is the text before the key's first space, the to-marker the text after it up to the
/// next space or the end; a key without a space is all from-marker.
std::vector<SurfaceEdge> surface_edge_from_key(std::span<const std::string> keys,
                                               const core::OrderedTextMap<SurfacePairEntry>& pairs);

/// Whether the row's `status` is the JSON string "open".
bool status_is_open(core::fsl::RowView row);

/// What every list of this half shares: the live claims in key order, the projects and
/// the claims' links to them, and the term table of the live claims (every filed term
/// weighed).
struct ServedClaimsBase {
  std::vector<core::fsl::SharedRow> live_claims;
  ProjectRecords projects;
  ServedProjectLinks<ClaimProjectLink> links;
  OrderedTextSet live_projects;
  std::shared_ptr<const TermTable> terms;
  /// Where each chunk of the claims' records starts in `live_claims`, then the end.
  std::vector<std::size_t> chunk_starts;
  /// With a memo: for each chunk, the memo's chunk of the same rows, if it has one (the
  /// records' build moves its rows into the memo's next chunks).
  std::vector<ClaimRecordMemo::Chunk*> kept_chunks;
  /// With a memo: each chunk's share of the term table.
  std::vector<std::shared_ptr<const TermShares>> term_shares;
  /// With a memo: whether no project marker or link changed since its last build.
  bool projects_stand = false;
  /// With a memo: the terms whose weight changed since its last build (see
  /// `ClaimTermTally::reweighed`).
  const TextSet* reweighed = nullptr;
};

/// The base of the state; it needs nothing of the first half, so it may be made beside
/// it. The options' memo, when given, keeps the claims' key order and the term table,
/// and the base is then to be used by `serve_claim_records` with the same memo before
/// another build uses it.
ServedClaimsBase served_claims_base(const SurfaceState& state, const ProjectionOptions& options);
/// The base made in two steps, as `served_claims_base` makes it: first the live claims,
/// the projects and the claims' links to them (all the commitments and the subjects
/// read), then the chunks of the claims' records and the term table.
void fill_served_claims(const SurfaceState& state, const ProjectionOptions& options, ServedClaimsBase& base);
/// The two halves of `fill_served_claims`: the projects and the claims' links to them
/// (all the subjects read), and the live claims.
void fill_served_projects(const SurfaceState& state, ServedClaimsBase& base);
/// The records of the projects the base holds live, in slug order: the programs the view
/// serves, before their counts.
std::vector<ProjectRecord> live_project_records(const ServedClaimsBase& base);
void fill_live_claims(const SurfaceState& state, const ProjectionOptions& options, ServedClaimsBase& base);
void finish_served_claims_base(const SurfaceState& state, const ProjectionOptions& options, ServedClaimsBase& base);

/// Fills `claims`, `tensions`, `records`, `subjectArticles`, `edges`, `commitments`,
/// `projects`, `projectSuggestions`, `verdicts` and `backfillRuns` of the view, replacing
/// whatever they held. Reads the state under its caller's read lock and, for the
/// dispatch traces and the commitment act references, the runtime's ledger; writes
/// nothing but the options' memo. The claims, the commitments and the other lists are
/// built side by side on the options' threads. Only a row whose `_key` is not a text
/// stops it (an internal fault).
void serve_claims_and_subjects(const SurfaceState& state, core::KlRuntime& runtime, const ServedContext& context,
                               ServedView& view, const ProjectionOptions& options = {});

/// The view's `commitments`, from the base's first step: assembled group by group on the
/// options' threads, and with the options' memo only the groups whose claims or context
/// changed since its last build. Of the context only the merges and the owner are read.
std::vector<Commitment> serve_commitments(const SurfaceState& state, core::KlRuntime& runtime,
                                          const ServedContext& context, const ServedClaimsBase& base,
                                          const ProjectionOptions& options);

/// The view's `tensions`, `records`, `subjectArticles`, `edges`, `projects`,
/// `projectSuggestions`, `verdicts` and `backfillRuns`, from the base's first step:
/// `serve_subjects` of every part, then `serve_project_lists`.
void serve_subjects_and_projects(const SurfaceState& state, const ServedContext& context,
                                 const ServedClaimsBase& base, ServedView& view, unsigned threads);

/// The view's `tensions`, `records` and `subjectArticles` when `parts` has the subjects,
/// and its `edges` when it has the network; the records, which the edges' ends are moved
/// by and the reached claims are chosen by, are made for any of these and the reached
/// claims. Reads of the base only its projects and links.
void serve_subjects(const SurfaceState& state, const ServedContext& context, const ServedClaimsBase& base,
                    ServedView& view, ServedParts parts);

/// The view's `projects`, `projectSuggestions`, `verdicts` and `backfillRuns`, from the
/// base's live claims and projects.
void serve_project_lists(const SurfaceState& state, const ServedClaimsBase& base, ServedView& view,
                         unsigned threads);

/// How far a reader of the subject records reaches a claim. It looks a claim up only by
/// the id a record's claim names (`claim_ref`), and reads the others only for a
/// subject's title: the subject label (not empty, not the slug) of the labelled claim
/// whose id sorts first among the subject's. So of a claim no record names it needs only
/// the id, subject and label, only when the label could title the subject, and only once
/// for a subject all of whose labelled claims carry the same label: whichever sorts
/// first, the title is that label.
enum class ClaimReach : unsigned char {
  /// Never read.
  none,
  /// Read for its subject's title: a labelled claim no record names, of a subject whose
  /// labelled claims carry different labels, or the first one of its subject.
  titles,
  /// A record names it: read whole.
  named,
};

/// What the reach reads of one claim: its id, subject slug and subject label.
struct ReachedClaimSubject {
  std::string_view id;
  std::string subject_slug;
  std::string subject_label;
};

/// The reach of each of `count` claims in their list order, `claim(i)` reading the i-th
/// (called side by side on the given threads, twice for a labelled claim no record
/// names). Reaching the reached claims again, in their order, reaches them alike.
std::vector<ClaimReach> claims_reached(std::span<const SurfaceRecord> records, std::size_t count,
                                       const std::function<ReachedClaimSubject(std::size_t)>& claim,
                                       unsigned threads);

/// The view's `claims`: one record per live claim of the base, in its order. With the
/// options' memo, the chunks of records an earlier build made from the same rows are
/// shared when nothing they read has changed since (see `ClaimRecordMemo`), and the memo
/// keeps this build's chunks in their place. With `reach` (one per live claim, no memo),
/// only the claims it reaches get their record, in the same order.
SharedRecords<SurfaceClaim> serve_claim_records(const SurfaceState& state, core::KlRuntime& runtime,
                                                const ServedClaimsBase& base, const ProjectionOptions& options,
                                                std::span<const ClaimReach> reach = {});

/// The view's `claims` that the records reach (`claims_reached`), each whole: the
/// records of `serve_claim_records` for those claims only. The base is finished; no memo.
SharedRecords<SurfaceClaim> serve_reached_claim_records(const SurfaceState& state, core::KlRuntime& runtime,
                                                        const ServedClaimsBase& base,
                                                        std::span<const SurfaceRecord> records,
                                                        const ProjectionOptions& options);

}  // namespace ovik_kl::d2
