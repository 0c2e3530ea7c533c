/*
 * Keeps the links between claims and projects consistent, in the ledger and in the index held in
 * memory. A withdrawn link takes along the links derived from it, which are found in a table built
 * before the first retraction. While a pass runs, emptied lists stay in the index; they are
 * removed when it ends. The thread fold joins these parts: it withdraws thread links from mixed
 * threads and from record facts, and only then gives the bare claims of a single-project thread a
 * link copied from the thread's earliest linked claim.
 */
#include "kl/d2/follow_up/project_link_upkeep.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "kl/core/boot.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/link_pick.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;

// Marks a link derived from another link in the same thread; its basis holds the source's key
// under `from`.
constexpr std::string_view kThreadRule = "thread/v1";

std::optional<std::string> basis_text(const ClaimProjectLink& link, std::string_view field) {
  js::ValueView named = link.basis.if_contains(field);
  if (named == nullptr || !named->is_string()) return std::nullopt;
  return std::string(named->get_string());
}

/// Takes the link out of its claim's list. A claim left without links keeps an empty
/// list until the pass ends (`compact`), so no removal renumbers the whole map.
void drop_from_index(ProjectLinkIndex& index, const ClaimProjectLink& link) {
  // `link` must not refer to an element of this very list: erasing shifts the elements while
  // `link.key` is still being compared. The passes below hand in copies for this reason.
  std::vector<ClaimProjectLink>* links = index.links.find(link.claim_ref);
  if (links != nullptr &&
      std::erase_if(*links, [&](const ClaimProjectLink& held) { return held.key == link.key; }) > 0) {
    return;
  }
  names_matching_text(index, link.key);
}

/// Drops the claims left without links; the others keep their order.
void compact(ProjectLinkIndex& index) {
  const auto& entries = index.links.entries();
  // With no empty list the map is left as it is. Otherwise it is rebuilt, so that `a: [1], b: [],
  // c: [2]` becomes `a, c`, and pointers to the old lists no longer hold.
  if (std::none_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.second.empty(); })) return;
  core::OrderedTextMap<std::vector<ClaimProjectLink>> kept;
  for (auto& [claim, links] : index.links.entries()) {
    if (!links.empty()) kept.put(claim, std::move(links));
  }
  index.links = std::move(kept);
}

/// Compacts the index when a pass ends, whichever way it ends.
class CompactOnExit {
 public:
  explicit CompactOnExit(ProjectLinkIndex& index) : index_(index) {}
  // Running in the destructor covers the early error returns too. The index must outlive this
  // object.
  ~CompactOnExit() { compact(index_); }
  CompactOnExit(const CompactOnExit&) = delete;
  CompactOnExit& operator=(const CompactOnExit&) = delete;

 private:
  ProjectLinkIndex& index_;
};

std::vector<ClaimProjectLink> links_of_claim(const ProjectLinkIndex& index, std::string_view claim) {
  // A copy, because callers retract while they loop, and a retraction erases from the live list.
  return map_get_cloned_list(index.links, claim);
}

bool has_any_link(const ProjectLinkIndex& index, std::string_view claim) {
  const std::vector<ClaimProjectLink>* links = index.links.find(claim);
  // An emptied list stays in the map until compaction, so finding the claim is not enough.
  return links != nullptr && !links->empty();
}

std::expected<std::uint64_t, core::GateError> retract_one(core::KlRuntime& runtime, std::string_view intent_id,
                                                          ProjectLinkIndex& index, const ClaimProjectLink& link,
                                                          std::string_view reason) {
  auto retracted = retract_claim_project_link(runtime, intent_id, link, reason, std::nullopt);
  if (!retracted) return std::unexpected(std::move(retracted.error()));
  // The index and the count change only when a retraction took place; after an error the index
  // still holds the link.
  if (!*retracted) return 0;
  drop_from_index(index, link);
  return 1;
}

std::expected<std::uint64_t, core::GateError> retract_with_dependents(core::KlRuntime& runtime,
                                                                      std::string_view intent_id,
                                                                      ProjectLinkIndex& index,
                                                                      const ClaimProjectLink& link,
                                                                      std::string_view reason,
                                                                      const LinkDependents& dependents) {
  // The source goes first, then its derived links, all with the same reason. An error stops the
  // run part-way: links already withdrawn are gone from the index, but their count is not
  // returned.
  const std::vector<ClaimProjectLink> derived = dependent_links(dependents, link.key);
  std::uint64_t count = 0;
  auto counted = retract_one(runtime, intent_id, index, link, reason);
  if (!counted) return counted;
  count += *counted;
  for (const ClaimProjectLink& dependent : derived) {
    counted = retract_one(runtime, intent_id, index, dependent, reason);
    if (!counted) return counted;
    count += *counted;
  }
  return count;
}

/// The thread's distinct projects over the qualifying links of its items.
core::OrderedTextSet thread_projects(const ProjectLinkIndex& index, const std::vector<ThreadClaimItem>& items,
                                     const core::OrderedTextSet& live) {
  core::OrderedTextSet projects;
  for (const ThreadClaimItem& item : items) {
    if (const std::vector<ClaimProjectLink>* links = index.links.find(item.claim_key)) {
      for (const ClaimProjectLink& link : *links) {
        // Slugs are kept as a set, so links to `a`, `a` and `b` make 2 projects. A link that fails
        // the test does not make a thread mixed.
        if (passes_link_test(link, live)) projects.insert(link.project_slug);
      }
    }
  }
  return projects;
}

std::expected<std::uint64_t, core::GateError> retract_thread_links_of(core::KlRuntime& runtime,
                                                                      std::string_view intent_id,
                                                                      ProjectLinkIndex& index,
                                                                      std::string_view claim, std::string_view reason,
                                                                      const LinkDependents& dependents) {
  std::uint64_t count = 0;
  for (const ClaimProjectLink& link : links_of_claim(index, claim)) {
    // Links of other rules are passed over here, though a pair link still goes when its source is
    // one of these thread links.
    if (link.rule != kThreadRule) continue;
    auto counted = retract_with_dependents(runtime, intent_id, index, link, reason, dependents);
    if (!counted) return counted;
    count += *counted;
  }
  return count;
}

std::shared_ptr<spdlog::logger> project_links_log() { return tracing_logger("ovik_kl::d2::project_links"); }

}  // namespace

// Holds copies, not pointers, so the table stays usable while retractions empty the index. It is a
// snapshot: a link added later is not in it, and neither is a link whose basis lacks a text
// source.
LinkDependents link_dependents(const ProjectLinkIndex& index) {
  LinkDependents dependents;
  for (const auto& [claim, links] : index.links.entries()) {
    for (const ClaimProjectLink& link : links) {
      if (link.rule == kPairRule) {
        if (std::optional<std::string> source = basis_text(link, "source")) {
          dependents.pairs_by_source[*source].push_back(link);
        }
      } else if (link.rule == kThreadRule) {
        if (std::optional<std::string> from = basis_text(link, "from")) dependents.threads_by_from[*from].push_back(link);
      }
    }
  }
  return dependents;
}

// Covers two levels: the link's own pair links, then each thread link taken from it, followed by
// that one's pair links. If pair P and thread link T come from the link, and pair Q comes from T,
// the result is P, T, Q. It goes no deeper, so links that name each other cannot make it loop.
std::vector<ClaimProjectLink> dependent_links(const LinkDependents& dependents, std::string_view link_key) {
  std::vector<ClaimProjectLink> derived;
  auto pairs_of = [&](std::string_view key) {
    if (auto found = dependents.pairs_by_source.find(key); found != dependents.pairs_by_source.end()) {
      derived.insert(derived.end(), found->second.begin(), found->second.end());
    }
  };
  pairs_of(link_key);
  if (auto found = dependents.threads_by_from.find(link_key); found != dependents.threads_by_from.end()) {
    for (const ClaimProjectLink& thread : found->second) {
      derived.push_back(thread);
      pairs_of(thread.key);
    }
  }
  return derived;
}

std::expected<std::uint64_t, core::GateError> retract_link_with_dependents(
    core::KlRuntime& runtime, std::string_view intent_id, ProjectLinkIndex& index, const ClaimProjectLink& link,
    std::string_view reason, const LinkDependents* dependents) {
  // With a table given, compaction is left to the caller, whose pass may still be running. Without
  // one, this call is a whole pass: it builds the table and compacts at the end.
  if (dependents != nullptr) return retract_with_dependents(runtime, intent_id, index, link, reason, *dependents);
  CompactOnExit compacted(index);
  const LinkDependents built = link_dependents(index);
  return retract_with_dependents(runtime, intent_id, index, link, reason, built);
}

std::expected<std::uint64_t, core::GateError> retire_term_links(core::KlRuntime& runtime, std::string_view intent_id,
                                                                ProjectLinkIndex& index) {
  CompactOnExit compacted(index);
  const LinkDependents dependents = link_dependents(index);
  std::vector<ClaimProjectLink> terms;
  for (const auto& [claim, links] : index.links.entries()) {
    for (const ClaimProjectLink& link : links) {
      // Gathered first, as copies, since the retractions below erase from the lists this loop
      // walks.
      if (link.rule == "term/v1") terms.push_back(link);
    }
  }
  std::uint64_t count = 0;
  for (const ClaimProjectLink& link : terms) {
    auto counted = retract_with_dependents(runtime, intent_id, index, link, kTermRetiredReason, dependents);
    if (!counted) return counted;
    count += *counted;
  }
  return count;
}

std::expected<std::uint64_t, core::GateError> name_sweep_record_facts(core::KlRuntime& runtime,
                                                                      std::string_view intent_id,
                                                                      ProjectLinkIndex& index,
                                                                      const ClaimEvidenceContext* evidence) {
  CompactOnExit compacted(index);
  std::optional<ClaimEvidenceContext> own;
  if (evidence == nullptr) evidence = &own.emplace(claim_evidence_context(runtime));
  const LinkDependents dependents = link_dependents(index);
  std::uint64_t count = 0;
  for (const std::string& claim : evidence->record_fact_claims.texts()) {
    for (const ClaimProjectLink& link : links_of_claim(index, claim)) {
      if (link.rule != "name-match/v1") continue;
      js::ValueView field = link.basis.if_contains("field");
      // Only name links drawn from the subject line go; one whose basis lacks the field, or has
      // null there, stays.
      if (field == nullptr || field->is_null() || js::js_to_string(*field) != "subject_line") continue;
      auto counted = retract_with_dependents(runtime, intent_id, index, link, kRecordFactReason, dependents);
      if (!counted) return counted;
      count += *counted;
    }
  }
  if (count != 0) {
    tracing_logger("ovik_kl::d2::backfill")
        ->info("d2 name sweep: {} subject-line links retracted from record facts", count);
  }
  return count;
}

std::expected<std::uint64_t, core::GateError> retract_mixed_thread_links(core::KlRuntime& runtime,
                                                                         std::string_view intent_id,
                                                                         ProjectLinkIndex& index,
                                                                         const ThreadClaimGroups& groups,
                                                                         const LinkDependents* dependents) {
  std::optional<LinkDependents> built;
  std::optional<CompactOnExit> compacted;
  // Both optionals stay empty when the caller gives a table. They are declared outside this block
  // so that a table built here lives, and the compaction waits, until the function returns.
  if (dependents == nullptr) {
    compacted.emplace(index);
    dependents = &built.emplace(link_dependents(index));
  }
  std::uint64_t count = 0;
  for (const auto& [thread, items] : groups.threads.entries()) {
    // One project or none is not mixed. With qualifying links to `a` and `b`, the thread links of
    // every claim in the thread go, whichever project they point to, because the thread no longer
    // settles which one is meant.
    if (thread_projects(index, items, groups.live_projects).size() <= 1) continue;
    for (const ThreadClaimItem& item : items) {
      auto counted =
          retract_thread_links_of(runtime, intent_id, index, item.claim_key, kMixedThreadReason, *dependents);
      if (!counted) return counted;
      count += *counted;
    }
  }
  return count;
}

std::expected<std::uint64_t, core::GateError> fold_thread_links(core::KlRuntime& runtime, std::string_view intent_id,
                                                                ProjectLinkIndex& index) {
  // One compaction serves all three steps; handing the table on below keeps the mixed-thread step
  // from compacting by itself.
  CompactOnExit compacted(index);
  const ThreadClaimGroups groups = thread_claim_groups(runtime);
  const LinkDependents dependents = link_dependents(index);

  auto mixed = retract_mixed_thread_links(runtime, intent_id, index, groups, &dependents);
  if (!mixed) return mixed;
  if (*mixed != 0) project_links_log()->info("d2 thread fold: {} thread links retracted from mixed threads", *mixed);

  std::uint64_t facts = 0;
  for (const auto& [thread, items] : groups.threads.entries()) {
    for (const ThreadClaimItem& item : items) {
      if (!item.record_fact) continue;
      auto counted =
          retract_thread_links_of(runtime, intent_id, index, item.claim_key, kRecordFactReason, dependents);
      if (!counted) return counted;
      facts += *counted;
    }
  }
  if (facts != 0) project_links_log()->info("d2 thread fold: {} thread links retracted from record facts", facts);

  // Comes after both retractions, so that a thread link dropped there cannot serve as the anchor,
  // and a claim left bare by them can be linked anew.
  std::uint64_t written = 0;
  for (const auto& [thread, items] : groups.threads.entries()) {
    std::vector<const ThreadClaimItem*> linked;
    for (const ThreadClaimItem& item : items) {
      const std::vector<ClaimProjectLink>* links = index.links.find(item.claim_key);
      if (links != nullptr && std::any_of(links->begin(), links->end(), [&](const ClaimProjectLink& link) {
            return passes_link_test(link, groups.live_projects);
          })) {
        linked.push_back(&item);
      }
    }
    if (linked.empty()) continue;
    // The projects are counted again from the index as it now stands; a thread that still has two
    // gets no new link.
    if (thread_projects(index, items, groups.live_projects).size() >= 2) continue;
    // The earliest assertion comes first and the claim key decides between equal times, so the
    // choice does not hang on the order of the items.
    std::stable_sort(linked.begin(), linked.end(), [](const ThreadClaimItem* a, const ThreadClaimItem* b) {
      if (auto order = js::js_compare_strings(a->asserted_at, b->asserted_at); order != 0) return order < 0;
      return js::js_less(a->claim_key, b->claim_key);
    });
    std::vector<ClaimProjectLink> qualifying =
        links_of_allowed_projects(*index.links.find(linked.front()->claim_key), groups.live_projects);
    // Links of which either has no rank keep their order: an insertion sort stays
    // well-defined under that partial order.
    for (std::size_t i = 1; i < qualifying.size(); ++i) {
      for (std::size_t j = i; j > 0; --j) {
        std::optional<int> rank = link_rule_rank(qualifying[j]);
        std::optional<int> before = link_rule_rank(qualifying[j - 1]);
        // A lower rank moves forward and equal ranks keep their order. Ranks 3, 1, none, 0 become
        // 1, 3, none, 0, since nothing passes a link without a rank, and the anchor is the link of
        // rank 1.
        if (!rank || !before || *rank >= *before) break;
        std::swap(qualifying[j], qualifying[j - 1]);
      }
    }
    const ClaimProjectLink anchor = qualifying.front();
    for (const ThreadClaimItem& item : items) {
      // Any link blocks the copy, even one that fails the link test. In a thread with a linked
      // claim, a bare claim and a record fact, only the bare claim is given a link.
      if (item.record_fact || has_any_link(index, item.claim_key)) continue;
      ClaimProjectLink link;
      link.claim_ref = item.claim_key;
      link.project_slug = anchor.project_slug;
      link.rule = std::string(kThreadRule);
      link.evidence_kind = "thread";
      link.cited_ref = anchor.cited_ref;
      link.cited_quote = anchor.cited_quote;
      link.cited_span = anchor.cited_span;
      link.rationale = anchor.rationale;
      // `link_dependents` reads this key in a later pass, so withdrawing the anchor also withdraws
      // this link.
      link.basis = boost::json::object{{"from", anchor.key}};
      auto applied = apply_claim_project_link(runtime, intent_id, link, &index, false);
      if (!applied) return std::unexpected(std::move(applied.error()));
      // Other outcomes are neither errors nor counted. An error above ends the fold without a
      // count, and threads not yet reached get no links.
      if (*applied == LinkOutcome::linked) ++written;
    }
  }
  return written;
}

}  // namespace ovik_kl::d2
