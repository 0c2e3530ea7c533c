#pragma once
// Upkeep of the derived project links after every ingest, under one hold of the engine
// lock and over one link index that every pass keeps current: term links are retired,
// subject-line name matches are taken off record facts, and thread links are folded —
// retracted where a thread is mixed or the claim is a record fact, written for the
// unlinked claims of a thread that files under one live project.
//
// What must hold:
// - A derived link goes with the link it came from: a pair link names its source under
//   basis "source", a thread link under basis "from". The dependents of a link (its pair
//   links; its thread links, each with their pair links) are taken before anything is
//   retracted, and only those two levels are followed.
// - A retracted link leaves the index at once; a link already retracted writes nothing
//   and counts nothing, so a re-run after a failure finds only the work left undone.
// - Dependents are looked up by basis key, built once per pass, so a pass stays linear
//   in the links.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/claim_evidence.hpp"
#include "kl/d2/follow_up/thread_claim_groups.hpp"
#include "kl/d2/projects/claim_project_links.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kTermRetiredReason = "term-retired";
inline constexpr std::string_view kMixedThreadReason = "mixed-thread";
inline constexpr std::string_view kRecordFactReason = "record-fact";

/// The derived links of an index by the key they were derived from.
struct LinkDependents {
  /// Basis "source" → the "pair/v1" links naming it, in index order.
  core::TextMap<std::vector<ClaimProjectLink>> pairs_by_source;
  /// Basis "from" → the "thread/v1" links naming it, in index order.
  core::TextMap<std::vector<ClaimProjectLink>> threads_by_from;
};

LinkDependents link_dependents(const ProjectLinkIndex& index);

/// Copies of the links derived from the link under `link_key`: its pair links, then each
/// of its thread links followed directly by that thread link's pair links.
std::vector<ClaimProjectLink> dependent_links(const LinkDependents& dependents, std::string_view link_key);

/// Retracts the link, then its dependents, each with the reason and no `retracted_by`;
/// every retraction that wrote a row is counted and leaves the index. Without
/// `dependents` they are looked up over the whole index. The first error stops the walk.
std::expected<std::uint64_t, core::GateError> retract_link_with_dependents(
    core::KlRuntime& runtime, std::string_view intent_id, ProjectLinkIndex& index, const ClaimProjectLink& link,
    std::string_view reason, const LinkDependents* dependents = nullptr);

/// Every "term/v1" link, with its dependents, retracted with reason "term-retired".
std::expected<std::uint64_t, core::GateError> retire_term_links(core::KlRuntime& runtime, std::string_view intent_id,
                                                                ProjectLinkIndex& index);

/// The "name-match/v1" links whose basis "field" is "subject_line", taken off the record
/// facts with reason "record-fact"; logs "d2 name sweep: <n> subject-line links retracted
/// from record facts" when any was. The record facts are those of the caller's claim
/// evidence context; without one it is gathered here.
std::expected<std::uint64_t, core::GateError> name_sweep_record_facts(core::KlRuntime& runtime,
                                                                      std::string_view intent_id,
                                                                      ProjectLinkIndex& index,
                                                                      const ClaimEvidenceContext* evidence = nullptr);

/// The "thread/v1" links of every thread whose qualifying links name more than one
/// project, with their dependents, retracted with reason "mixed-thread".
std::expected<std::uint64_t, core::GateError> retract_mixed_thread_links(
    core::KlRuntime& runtime, std::string_view intent_id, ProjectLinkIndex& index, const ThreadClaimGroups& groups,
    const LinkDependents* dependents = nullptr);

/// The thread fold; gives the number of thread links written.
std::expected<std::uint64_t, core::GateError> fold_thread_links(core::KlRuntime& runtime, std::string_view intent_id,
                                                                ProjectLinkIndex& index);

}  // namespace ovik_kl::d2
