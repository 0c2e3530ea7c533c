/*
 * Runs short pieces of ledger work under the engine lock: one step that writes identity markers
 * from mail headers, one that retracts abstentions, and three that read rows into plain values.
 * The public steps pass a closure to `under_engine_lock`, which carries its result out of the
 * lock. The header step also locks the read's state and works in two passes over the batches, the
 * second relying on a snapshot taken before the first.
 */
#include "kl/d2/follow_up/engine_locked_steps.hpp"

#include <optional>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/identity/header_markers.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_listing.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::d2 {
namespace fsl = core::fsl;

namespace {

// Runs the work under one hold of the engine lock and hands back its result.
template <class Work>
auto under_engine_lock(engine::EngineLock& engine, Work&& work) -> decltype(work(std::declval<core::KlRuntime&>())) {
  // The optional tells "never ran" apart from every result the work can give: an error from the
  // gate still fills it and reaches the caller as a value, while an empty one raises the fault
  // below.
  std::optional<decltype(work(std::declval<core::KlRuntime&>()))> result;
  engine.engine_lock_run([&](core::KlRuntime& runtime) { result.emplace(work(runtime)); });
  if (!result) throw InternalFault("the engine lock runs its closure exactly once");
  return std::move(*result);
}

// The text a mail's header pairs are grounded in: its raw content; none for a mail the
// read's start does not hold.
const HeldText* source_text(const ReadStart& start, std::string_view ref) {
  // The pointer refers into the read's own map, so it is good only while that entry stays in
  // place; the header step uses it under the read's mutex.
  auto found = start.source_texts.find(ref);
  return found == start.source_texts.end() ? nullptr : &found->second;
}

}  // namespace

MarkersByAddress markers_by_address(const MarkerIndex& index) {
  MarkersByAddress owners;
  for (const MarkerRecord* marker : live_marker_records(index.markers, index.merges)) {
    // An address can have several owners: if markers "ana" and "ben" both hold it, its list is
    // ["ana", "ben"].
    for (const std::string& handle : marker->handles.texts()) owners.slot(handle).push_back(marker->slug);
  }
  return owners;
}

std::expected<void, core::GateError> engine_locked_header_marker(engine::EngineLock& engine, ReadContext& read,
                                                                 std::vector<ReadBatch>& batches,
                                                                 const ai::WorkerConfig& worker) {
  // The markers of every header go to the ledger as one gate batch: one write, one sync.
  return under_engine_lock(engine, [&](core::KlRuntime& runtime) {
    return core::gate_batched(*runtime.log, [&]() -> std::expected<void, core::GateError> {
      // Held until this closure returns, so both passes and the minting see one state of the
      // index; the engine lock outlasts it.
      auto held = read.state.lock();
      MarkerIndex& index = read.start.index;
      // Must come before the first pass, which hands the index on to be changed. The map holds
      // copies of the slugs, so those changes do not reach it.
      const MarkersByAddress known = markers_by_address(index);
      for (ReadBatch& batch : batches) {
        for (const std::string& ref : batch.refs) {
          const HeldText* text = source_text(read.start, ref);
          if (text == nullptr) continue;
          const HeaderItem item{ref, *text};
          // An error leaves the closure at once, so neither the second pass nor the minting runs.
          if (auto placed = identity_header_marker(runtime, worker.name, item, index, index.merges,
                                                   batch.header_marker_slugs, read.start.address_evidence);
              !placed) {
            return placed;
          }
        }
      }
      // A header address that standing markers hold names them even where the pair could
      // not be placed (a shared address, a pair too short to ground).
      for (ReadBatch& batch : batches) {
        for (const std::string& ref : batch.refs) {
          const HeldText* text = source_text(read.start, ref);
          if (text == nullptr) continue;
          for (const HeaderPair& pair : header_pairs(ref, *text)) {
            if (const std::vector<std::string>* slugs = known.find(pair.entry.address)) {
              for (const std::string& slug : *slugs) batch.header_marker_slugs.insert(slug);
            }
          }
        }
      }
      // Minting comes last so that one call covers the placements of every batch.
      return mint_identity_markers(runtime, index, worker.name);
    });
  });
}

std::expected<std::size_t, core::GateError> engine_locked_clear_identity_abstentions(engine::EngineLock& engine,
                                                                                     std::string_view ref) {
  return under_engine_lock(engine, [&](core::KlRuntime& runtime) {
    // The intent takes the slugged ref, but the "identity:" key keeps the ref exactly as given.
    return retract_abstentions(runtime, "d2-identity-" + slug_keep_case(ref), AbstentionStage::recognition,
                               "identity:" + std::string(ref), std::nullopt);
  });
}

OrgMembers read_org_members(engine::EngineLock& engine) {
  return under_engine_lock(engine, [](core::KlRuntime& runtime) { return organisation_members(runtime); });
}

AddressesByArtifact read_address_rows(engine::EngineLock& engine) {
  return under_engine_lock(engine, [](core::KlRuntime& runtime) {
    // The map is built before the lock is released, so the caller needs no lock to use it.
    return addresses_by_artifact(fsl::rows_of_schema(runtime.log->index(), "artifact-addresses"));
  });
}

std::vector<ProjectValues> read_project_values(engine::EngineLock& engine) {
  return under_engine_lock(engine, [](core::KlRuntime& runtime) {
    std::vector<ProjectValues> projects;
    // The records are moved out of the temporary list, in its order.
    for (ProjectRecord& project : sorted_projects(runtime.log->index())) {
      projects.push_back(ProjectValues{std::move(project), {}});
    }
    if (projects.empty()) return projects;
    core::TextMap<std::size_t> position;
    // Slugs are read from the moved-to records, and indexes stay right because the vector no
    // longer grows: "alpha", "beta" give 0, 1.
    for (std::size_t i = 0; i < projects.size(); ++i) position.emplace(projects[i].project.slug, i);

    const ProjectLinkIndex links = build_project_link_index(runtime.log->index());
    for (const fsl::SharedRow& claim : live_entity_claims(runtime)) {
      const std::vector<ClaimProjectLink>* linked = links.links.find(fsl::row_key(*claim));
      if (linked == nullptr) continue;
      for (const ClaimProjectLink& link : *linked) {
        auto found = position.find(link.project_slug);
        // A link may name a project that is not listed. A claim linked to "alpha" and an unlisted
        // "gamma" adds one pair, to "alpha"; linked to two listed projects, it adds its pair to
        // both.
        if (found == position.end()) continue;
        projects[found->second].values.emplace_back(fsl::row_field_text(*claim, "value"),
                                                    fsl::row_field_text(*claim, "asserted_at"));
      }
    }
    return projects;
  });
}

}  // namespace ovik_kl::d2
