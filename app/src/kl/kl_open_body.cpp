/*
 * Turns one open request into an engine, or into an error that says whether another attempt is
 * worthwhile. The steps run from a check that reads only the request to the opening of the ledger,
 * and the first failure ends the body, so a later step works only on a folder the earlier ones
 * accepted.
 */
#include "app/src/kl/kl_open_body.hpp"

#include "app/src/context/availability.hpp"
#include "app/src/kl/kl_folder.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/world/world_json.hpp"
#include "kl/core/trace.hpp"

namespace zelto::kl {

std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlAttemptError> kl_open_body(KlOpenRequest request) {
  if (request.context && !request.context->is_own()) {
    return std::unexpected(KlAttemptError{"Zelto cannot open the simulated context " +
                                              context::context_display_text(*request.context) +
                                              ": this build has no simulated moments.",
                                          false});
  }
  const world::LedgerWorldCheck world = world::check_ledger_world(request.folder);
  if (world.outcome == world::LedgerWorldCheck::Outcome::refused) {
    return std::unexpected(KlAttemptError{world.text, false});
  }
  // A refusal is final, but a failed check carries its own flag: with `transient` true the caller
  // may try again.
  if (world.outcome == world::LedgerWorldCheck::Outcome::failed) {
    return std::unexpected(KlAttemptError{world.text, world.transient});
  }
  if (auto seeded = seed_kl_fixture(request.folder, request.layer.file_ops); !seeded) {
    return std::unexpected(KlAttemptError{std::move(seeded.error()), false});
  }
  // The request belongs to this body, so the model handle can be moved out of it; the folder stays
  // because the error text needs it.
  auto opened = open_knowledge_layer(request.folder, std::move(request.model), request.layer);
  if (!opened) return std::unexpected(kl_open_error_text(opened.error(), request.folder));
  const auto log = ovik_kl::tracing_logger(kKlLogTarget);
  for (const std::string& note : kl_backlog_notes(**opened)) log->info("knowledge layer: {}", note);
  return std::move(*opened);
}

}  // namespace zelto::kl
