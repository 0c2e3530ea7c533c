#pragma once
// The joined picture of the ledger that a claims read shows the model through its
// identity cards: which markers are one identity and what it is called, who owns which
// mail address, which identities are the owner's, under which project each claim and
// each mail is filed, who works on which project, and which commitments are still live
// between whom. It is a value computed in one pass over the index for one read; a row
// appended afterwards does not change a context already built, and nothing here writes.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One live commitment, shared by every table that lists it.
using SharedCommitment = std::shared_ptr<const Commitment>;

/// The lookup tables of one claims read. Every map is insertion-ordered; where a table
/// says "first wins" a later insert for a known key changes nothing, "last wins" replaces
/// the value where the key first stood.
struct ClaimsReadContext {
  /// Identity slug → its final master, exactly the ledger's identity merge map.
  VocabFold merges;
  /// `marker_slug` of a canonical handle address that is no marker's slug → the
  /// identity (master) of the first marker in slug order that lists it (first wins).
  VocabFold handle_slug_owner;
  /// Identity slug → the label of the identity's own marker (non-empty labels only).
  core::OrderedTextMap<std::string> labels;
  /// Canonical address → identity slug of the last marker in slug order that lists it.
  core::OrderedTextMap<std::string> address_owner;
  /// The identities that hold one of the owner's prospect handles.
  core::OrderedTextSet owner_identities;
  /// Project slug → label (first wins).
  core::OrderedTextMap<std::string> project_labels;
  /// Claim key → the project of the claim's winning link (slug and label).
  core::OrderedTextMap<CommitmentProject> claim_projects;
  /// Thread key → the refs of its mails ordered by send time text.
  core::OrderedTextMap<std::vector<std::string>> thread_refs;
  /// Artifact ref → thread key (last wins).
  core::OrderedTextMap<std::string> ref_thread;
  /// Artifact ref → the project most of the mail's filed claims are filed under.
  core::OrderedTextMap<std::string> ref_project;
  /// Identity slug → the subject's current facts.
  core::OrderedTextMap<std::vector<ClaimEntry>> subject_facts;
  /// Project slug → the person identities that hold or are the subject of its claims.
  core::OrderedTextMap<std::vector<std::string>> project_people;
  /// Identity slug → the live (proposed or open) commitments it is committer or
  /// counterpart of; one listing per commitment even when both are the same identity.
  core::OrderedTextMap<std::vector<SharedCommitment>> party_commitments;
  /// Project slug → its live commitments (a commitment with an empty project slug is
  /// listed under "").
  core::OrderedTextMap<std::vector<SharedCommitment>> project_commitments;

  /// The slug's master in `merges`, then that result's owner in `handle_slug_owner`.
  std::string resolve(std::string_view slug) const;
};

/// Project slug → the label a claims read shows for it.
using ProjectLabelOf = std::function<std::string(std::string_view project_slug)>;

/// The label function of a claims read: an answer already given for the slug; else the
/// name the stage's own project list gives it; else the non-empty `label` of the newest
/// row under "d2:record:" + slug; else the slug. Every answer is remembered for the life
/// of the function. The index must outlive it.
ProjectLabelOf project_label_lookup(const core::fsl::FslIndex& index, core::OrderedTextMap<std::string> stage_projects);

/// Builds the context from the runtime's ledger, leaving out the claims whose `cited_ref`
/// is one of `mails_read` (the mails of the read it is built for: what stands about them
/// is an unfinished earlier reading, which a read that starts afresh never saw). Never
/// fails on data; an identity-marker row without a text `_key` (which the write gate
/// rules out) is an internal fault.
ClaimsReadContext build_claims_read_context(const core::KlRuntime& runtime, const ProjectLabelOf& project_label,
                                            const core::OrderedTextSet& mails_read = core::OrderedTextSet());

/// The current facts of one subject: its claims folded as the record fold folds the
/// claims gathered for it as their subject, with the supersession rulings applied.
std::vector<ClaimEntry> subject_current_facts(std::span<const core::fsl::SharedRow> claims, std::string_view subject,
                                              const SupersessionMap& supersessions);

}  // namespace ovik_kl::d2
