#pragma once
// The disk work of opening a knowledge layer, as one blocking body: the checks that must
// pass before the ledger is touched, the open itself, and the notes on work the engine
// still owes.

#include <expected>
#include <filesystem>
#include <memory>

#include "app/src/kl/open_layer.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::kl {

struct KlOpenRequest {
  std::filesystem::path folder;
  /// The context the program runs in; none is the user's own data.
  std::shared_ptr<const world::ContextState> context;
  /// None opens the engine keyless.
  std::shared_ptr<ovik_kl::ai::ModelClient> model;
  KlLayerOptions layer;
};

/// Blocking. In check order, each failure ending the body:
/// 1. a simulated context: "Zelto cannot open the simulated context <name>: this build
///    has no simulated moments.", not retried; nothing on disk is touched;
/// 2. `check_ledger_world` on the folder: its text, retried as the check says;
/// 3. `seed_kl_fixture`: its text, not retried;
/// 4. `open_knowledge_layer`: `kl_open_error_text` of its failure.
/// Then each backlog note is logged ("knowledge layer: " + note) and the engine returned.
std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlAttemptError> kl_open_body(KlOpenRequest request);

}  // namespace zelto::kl
