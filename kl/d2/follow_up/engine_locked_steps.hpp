#pragma once
// The read driver's short ledger steps. Each takes the engine lock, does one piece of
// ledger work on the runtime, releases the lock and hands back that work's result
// unchanged; model calls and every other slow part of the read run outside them. What
// must hold:
// - Lock order: the engine lock, then the read's mutex (only the header step takes the
//   read's mutex); no step takes the engine lock while it holds the read's mutex.
// - A step never looks at the engine's stopped flag (its caller does); after `stop` the
//   write gate refuses appends, and a writing step hands that refusal back.
// - An internal fault inside a step leaves the lock usable for the next one.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/read/read_state.hpp"

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

/// Canonical address → the slugs of the live markers that hold it, in slug order.
using MarkersByAddress = core::OrderedTextMap<std::vector<std::string>>;

/// The live markers of the index by the addresses they hold.
MarkersByAddress markers_by_address(const MarkerIndex& index);

/// Under the engine lock and then the read's mutex: places every header pair of each
/// batch mail on the read's marker index (`identity_header_marker`, grounded in the
/// mail's source text), adds to the batch's header marker slugs every live marker that
/// held one of the batch's header addresses when the step began, then writes the changed
/// markers. The first write error ends the step.
std::expected<void, core::GateError> engine_locked_header_marker(engine::EngineLock& engine, ReadContext& read,
                                                                 std::vector<ReadBatch>& batches,
                                                                 const ai::WorkerConfig& worker);

/// Retracts the mail's open recognition abstentions on "identity:" + ref, under intent
/// "d2-identity-" + `slug_keep_case` of the ref: how many it retracted, or the error.
std::expected<std::size_t, core::GateError> engine_locked_clear_identity_abstentions(engine::EngineLock& engine,
                                                                                     std::string_view ref);

/// The organisations the live member-of claims name, each with its members.
OrgMembers read_org_members(engine::EngineLock& engine);

/// Every artifact's header addresses, from all "artifact-addresses" rows.
AddressesByArtifact read_address_rows(engine::EngineLock& engine);

/// A tracked project with the (value, asserted_at) texts of the live claims linked to it.
struct ProjectValues {
  ProjectRecord project;
  std::vector<std::pair<std::string, std::string>> values;
};

/// The tracked, unmerged projects in slug order, each with its linked claims' values in
/// the order of the live claims; empty (no claim read) when no project is tracked.
std::vector<ProjectValues> read_project_values(engine::EngineLock& engine);

}  // namespace ovik_kl::d2
